// HTTP/1.1 request heads: finding the end of a head as it arrives in pieces, and parse_head.
// Input: the bytes of a connection, from its first byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "main/h1_parser.hpp"

namespace {

using namespace tovu::h1;
using tovu::fuzz::printable;

bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_field_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool same_info(const HeadInfo& a, const HeadInfo& b) {
  return a.http10 == b.http10 && a.keep_alive == b.keep_alive && a.expect_continue == b.expect_continue &&
         a.head_method == b.head_method && a.body == b.body && a.content_length == b.content_length;
}

// A small generator for the piece sizes, seeded from the input so a run is repeatable.
struct Splitter {
  std::uint32_t state;
  std::size_t next(std::size_t max) {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % max;
  }
};

void check_head(std::string_view head, const tovu::server::Request& request, const HeadInfo& info) {
  FUZZ_CHECK(!request.method.empty());
  for (const unsigned char c : request.method) FUZZ_CHECK(is_token_char(c));
  FUZZ_CHECK(info.head_method == (request.method == "HEAD"));
  FUZZ_CHECK(!request.target.empty());
  for (const unsigned char c : request.target) FUZZ_CHECK_MSG(c > 0x20 && c != 0x7F, printable(head));
  if (!request.scheme_authority.empty()) {
    FUZZ_CHECK(request.target.front() == '/');
    const std::string_view authority =
        std::string_view(request.scheme_authority).substr(request.scheme_authority.find("://") + 3);
    FUZZ_CHECK(!authority.empty());
    std::size_t hosts = 0;
    for (const auto& [name, value] : request.headers) {
      if (name == "host") {
        ++hosts;
        FUZZ_CHECK(value == authority);
      }
    }
    FUZZ_CHECK_MSG(hosts == 1, printable(head));
  }
  bool has_length = false;
  bool has_coding = false;
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(!name.empty());
    for (const unsigned char c : name) FUZZ_CHECK_MSG(is_token_char(c) && !(c >= 'A' && c <= 'Z'), printable(head));
    for (const unsigned char c : value) FUZZ_CHECK_MSG(is_field_byte(c), printable(head));
    if (!value.empty()) {
      FUZZ_CHECK(value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
    }
    has_length = has_length || name == "content-length";
    has_coding = has_coding || name == "transfer-encoding";
  }
  // One framing, never two: a body is chunked or has a length, and chunked needs HTTP/1.1.
  if (info.body == BodyKind::Chunked) FUZZ_CHECK_MSG(!info.http10 && !has_length && has_coding, printable(head));
  if (info.body == BodyKind::Length) FUZZ_CHECK(has_length && !has_coding && info.content_length > 0);
  if (info.body == BodyKind::None) FUZZ_CHECK_MSG(!has_coding && (!has_length || info.content_length == 0), printable(head));
  if (info.expect_continue) FUZZ_CHECK(!info.http10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovu::fuzz::as_text(data, size);
  const std::string_view stream = input.substr(leading_empty_lines(input));

  // Where the head ends does not depend on how its bytes arrived.
  std::size_t scanned = 0;
  const std::size_t end = find_head_end(stream, scanned);
  FUZZ_CHECK(end <= stream.size());
  if (end > 0) FUZZ_CHECK(stream[end - 1] == '\n');
  Splitter split{static_cast<std::uint32_t>(size)};
  std::size_t arrived = 0;
  std::size_t piecewise = 0;
  scanned = 0;
  while (arrived < stream.size() && piecewise == 0) {
    arrived = std::min(stream.size(), arrived + split.next(64));
    piecewise = find_head_end(stream.substr(0, arrived), scanned);
  }
  FUZZ_CHECK_MSG(piecewise == end, printable(stream));

  // A parse into a request that still holds an earlier one gives what a fresh request gets.
  const std::string_view head = stream.substr(0, end);
  static tovu::server::Request reused;
  HeadInfo reused_info;
  tovu::server::Request fresh;
  HeadInfo info;
  // Only whole heads are parsed, as the session does.
  const HeadError reused_error = end > 0 ? parse_head(head, reused, reused_info) : HeadError::BadRequest;
  const HeadError error = end > 0 ? parse_head(head, fresh, info) : HeadError::BadRequest;
  FUZZ_CHECK(error == reused_error);
  if (error == HeadError::None) {
    FUZZ_CHECK(fresh.method == reused.method && fresh.target == reused.target &&
               fresh.scheme_authority == reused.scheme_authority && fresh.headers == reused.headers);
    FUZZ_CHECK(same_info(info, reused_info));
    check_head(head, fresh, info);
  }

  // Any field value, given on its own line, is accepted exactly when every byte of it may be.
  std::string value;
  for (const char c : input) {
    if (c != '\r' && c != '\n') value += c;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  bool valid = true;
  for (const unsigned char c : value) valid = valid && is_field_byte(c);
  tovu::server::Request one;
  const HeadError one_error = parse_head("GET / HTTP/1.1\r\nHost: h\r\nx-field: " + value + "\r\n\r\n", one, info);
  FUZZ_CHECK_MSG((one_error == HeadError::None) == valid, printable(value));
  if (valid) FUZZ_CHECK(one.headers.size() == 2 && one.headers[1].second == value);

  // A transfer coding is honoured only when it is chunked alone, named once.
  if (error == HeadError::None && info.body == BodyKind::Chunked) {
    std::size_t chunked = 0;
    for (const auto& [name, v] : fresh.headers) {
      if (name != "transfer-encoding") continue;
      std::string_view list = v;
      while (true) {
        const std::size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
        if (!element.empty()) {
          FUZZ_CHECK_MSG(iequals(element, "chunked"), printable(head));
          ++chunked;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    FUZZ_CHECK_MSG(chunked == 1, printable(head));
  }
  return 0;
}
