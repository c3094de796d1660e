/*
 * Parses trusted proxy ranges and matches textual addresses against them, all as byte arrays in
 * network order. IPv4 and IPv4-mapped IPv6 addresses both become four leading bytes with v6 false,
 * so one range form serves both. forwarded_client uses contains to walk X-Forwarded-For hops from
 * the end.
 */
#include "util/trusted_proxies.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tovu {

namespace {

// The twelve leading bytes that mark an IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The address in |text|, IPv4-mapped IPv6 addresses as IPv4. Pure text parsing.
std::optional<TrustedProxies::Range> parse_address(std::string_view text) {
  // inet_pton needs a NUL-terminated string, so only text that fits the buffer with its terminator
  // is copied.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  TrustedProxies::Range address;
  if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
    address.prefix = 32;
    return address;
  }
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    std::memset(address.bytes.data() + 4, 0, 12);
    address.prefix = 32;
    return address;
  }
  address.v6 = true;
  address.prefix = 128;
  return address;
}

bool matches(const TrustedProxies::Range& range, const TrustedProxies::Range& address) {
  if (range.v6 != address.v6) return false;
  const unsigned whole = range.prefix / 8;
  if (std::memcmp(range.bytes.data(), address.bytes.data(), whole) != 0) return false;
  const unsigned bits = range.prefix % 8;
  // Also keeps a /128 or /32 prefix from reading the byte past the whole ones.
  if (bits == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
  return (range.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

std::optional<TrustedProxies::Range> parse_range(std::string_view text) {
  const auto slash = text.find('/');
  auto range = parse_address(text.substr(0, slash));
  // Without a slash the range is the single address, its prefix 32 or 128.
  if (!range || slash == std::string_view::npos) return range;
  // A mapped address with a prefix is ambiguous; write the IPv4 range instead.
  if (!range->v6 && text.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix > range->prefix) {
    return std::nullopt;
  }
  range->prefix = prefix;
  // No bit may be set past the prefix.
  TrustedProxies::Range masked = *range;
  for (unsigned i = prefix; i < (range->v6 ? 128u : 32u); ++i) masked.bytes[i / 8] &= ~(0x80 >> (i % 8));
  if (masked.bytes != range->bytes) return std::nullopt;
  return range;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// One bad value fails the whole parse; invalid then names every bad value as written, untrimmed,
// in input order.
std::optional<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& values, std::string& invalid) {
  TrustedProxies proxies;
  invalid.clear();
  for (const auto& value : values) {
    if (auto range = parse_range(trim(value))) {
      proxies.ranges_.push_back(*range);
    } else {
      if (!invalid.empty()) invalid += ',';
      invalid += value;
    }
  }
  if (!invalid.empty()) return std::nullopt;
  return proxies;
}

bool TrustedProxies::contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  const auto parsed = parse_address(address);
  if (!parsed) return false;
  for (const auto& range : ranges_) {
    if (matches(range, *parsed)) return true;
  }
  return false;
}

std::string forwarded_client(const TrustedProxies& proxies, const std::vector<std::string_view>& values,
                             std::string_view peer) {
  if (!proxies.contains(peer)) return std::string(peer);
  std::string_view client = peer;
  for (auto value = values.rbegin(); value != values.rend(); ++value) {
    std::string_view rest = *value;
    while (!rest.empty()) {
      const auto comma = rest.rfind(',');
      const std::string_view hop = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (hop.empty()) continue;  // "a,,b" and trailing commas: no hop
      // The hop is returned as written, trimmed; parsing only checks it.
      if (!parse_address(hop)) return std::string(client);
      client = hop;
      if (!proxies.contains(hop)) return std::string(client);
    }
  }
  return std::string(client);
}

}  // namespace tovu
