/*
 * Reads a PROXY protocol header from the start of a buffer, with no I/O. parse_proxy_header first
 * checks which signature the bytes agree with so far: a partial signature gives NeedMore, and a
 * mismatch with both gives NotProxy. Once a signature is whole, parse_v1 splits the text line into
 * fields and checks addresses and ports. parse_v2 instead reads the fixed binary head, checks
 * version, command and declared length, then takes the source from the body. Done carries the
 * header's byte count so the caller can skip it, and a source only for a proxied IP connection.
 */
#include "main/proxy_protocol.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tovu {

namespace {

using Status = ProxyHeader::Status;

constexpr std::string_view kV1Signature = "PROXY ";
// The length is given so the view spans the whole literal instead of stopping at its embedded NUL.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV1Max = 107;
constexpr std::size_t kV2Fixed = 16;

// A rejected header carries neither length nor source.
ProxyHeader invalid() { return {Status::Invalid, 0, std::nullopt}; }

// Whether |bytes| and |signature| agree as far as both go.
bool agrees(std::string_view bytes, std::string_view signature) {
  // Comparing only the common prefix lets a short read such as "PRO" count as agreeing, so the
  // caller waits for more instead of calling it NotProxy.
  const std::size_t n = std::min(bytes.size(), signature.size());
  return bytes.substr(0, n) == signature.substr(0, n);
}

// Returns nullopt when inet_ntop fails.
std::optional<std::string> address_text(int family, const void* raw) {
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(family, raw, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// from_chars into unsigned rejects a sign or empty text, and the end check rejects trailing bytes:
// "8080x" and "65536" fail.
bool is_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leading zeros are not allowed by the format; "0" is.
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535 &&
         (text.size() == 1 || text.front() != '0');
}

// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n", or "PROXY UNKNOWN ...\r\n".
ProxyHeader parse_v1(std::string_view bytes) {
  // The CRLF is looked for only within the first kV1Max bytes, so a longer line is never accepted.
  const auto end = bytes.substr(0, kV1Max).find("\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= kV1Max) return invalid();
    // Only the header's own characters may come before its end.
    for (char c : bytes) {
      if (c == '\n' || c == '\0') return invalid();
    }
    return {Status::NeedMore, 0, std::nullopt};
  }
  // Counts the CRLF: "PROXY UNKNOWN\r\n" has end 13, length 15.
  const std::size_t length = end + 2;
  std::string_view line = bytes.substr(kV1Signature.size(), end - kV1Signature.size());
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  while (!line.empty()) {
    const auto space = line.find(' ');
    // A space at the front means an empty field, as from a double space; a seventh field is
    // rejected.
    if (space == 0 || count == fields.size()) return invalid();
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
    if (line.empty()) return invalid();  // a trailing space
  }
  // UNKNOWN accepts any further fields and names no source.
  if (count >= 1 && fields[0] == "UNKNOWN") return {Status::Done, length, std::nullopt};
  if (count != 5) return invalid();
  const int family = fields[0] == "TCP4" ? AF_INET : fields[0] == "TCP6" ? AF_INET6 : -1;
  if (family < 0) return invalid();
  unsigned char src[16], dst[16];
  // Copied because inet_pton needs NUL-terminated text.
  const std::string src_text(fields[1]), dst_text(fields[2]);
  if (::inet_pton(family, src_text.c_str(), src) != 1 || ::inet_pton(family, dst_text.c_str(), dst) != 1) {
    return invalid();
  }
  if (!is_port(fields[3]) || !is_port(fields[4])) return invalid();
  // The source is inet_ntop's spelling of the parsed address, not the balancer's.
  return {Status::Done, length, address_text(family, src)};
}

ProxyHeader parse_v2(std::string_view bytes) {
  if (bytes.size() < kV2Fixed) return {Status::NeedMore, 0, std::nullopt};
  const auto version_command = static_cast<unsigned char>(bytes[12]);
  const auto family_protocol = static_cast<unsigned char>(bytes[13]);
  // Bytes 14 and 15 hold a big-endian count of bytes after the fixed head: 0x00 0x0C gives 12, so
  // a length of 28.
  const std::size_t rest = static_cast<std::size_t>(static_cast<unsigned char>(bytes[14])) << 8 |
                           static_cast<unsigned char>(bytes[15]);
  if (version_command >> 4 != 2) return invalid();
  const unsigned command = version_command & 0x0F;
  if (command > 1) return invalid();
  const std::size_t length = kV2Fixed + rest;
  // Checked before waiting for the body, so an oversized declared length is refused without
  // buffering it.
  if (length > kMaxProxyHeader) return invalid();
  if (bytes.size() < length) return {Status::NeedMore, 0, std::nullopt};
  // LOCAL: the balancer's own connection (a health check); the peer is who it says it is.
  if (command == 0) return {Status::Done, length, std::nullopt};
  const unsigned char* body = reinterpret_cast<const unsigned char*>(bytes.data()) + kV2Fixed;
  switch (family_protocol >> 4) {
    case 1:  // IPv4: source, destination, source port, destination port
      // Two 4-byte addresses and two 2-byte ports make 12; the source comes first.
      if (rest < 12) return invalid();
      return {Status::Done, length, address_text(AF_INET, body)};
    case 2:  // IPv6
      if (rest < 36) return invalid();
      return {Status::Done, length, address_text(AF_INET6, body)};
    case 0:  // UNSPEC
    case 3:  // UNIX: no address to log
      return {Status::Done, length, std::nullopt};
    default:
      return invalid();
  }
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  // Nothing read yet cannot be judged either way.
  if (bytes.empty()) return {Status::NeedMore, 0, std::nullopt};
  if (agrees(bytes, kV2Signature)) {
    return bytes.size() < kV2Signature.size() ? ProxyHeader{Status::NeedMore, 0, std::nullopt} : parse_v2(bytes);
  }
  if (agrees(bytes, kV1Signature)) {
    return bytes.size() < kV1Signature.size() ? ProxyHeader{Status::NeedMore, 0, std::nullopt} : parse_v1(bytes);
  }
  return {Status::NotProxy, 0, std::nullopt};
}

}  // namespace tovu
