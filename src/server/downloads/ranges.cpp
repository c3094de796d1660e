/*
 * Parses a Range header value such as "bytes=0-99,-10" against a file's size into inclusive byte
 * ranges. parse_byte_ranges_into splits the list on commas and trims each piece; parse_one turns a
 * piece into a range clamped to the file, or rejects it. One bad piece fails the whole header.
 * Equal ranges collapse into one, and more than kMaxRanges distinct ranges fail. parse_byte_ranges
 * returns the same result as an optional vector.
 */
#include "server/downloads/ranges.hpp"

#include <algorithm>

namespace tovu::server {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits with at most one leading "+"; nullopt on anything else or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // n * 10 + digit fits only while n is at most (UINT64_MAX - digit) / 10, so
    // 18446744073709551615 parses and 18446744073709551616 fails.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<ByteRange> parse_one(std::string_view piece, std::uint64_t size) {
  const auto dash = piece.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = piece.substr(0, dash);
  const std::string_view second = piece.substr(dash + 1);
  if (first.empty()) {
    // A suffix: the last n bytes, and never more than the file has.
    auto n = parse_u64(second);
    // With size 100, "-10" gives 90 to 99. A suffix of zero, or one longer than the file, fails
    // rather than being clamped; with size 0 every piece fails.
    if (!n || *n == 0 || *n > size) return std::nullopt;
    return ByteRange{size - *n, size - 1};
  }
  auto start = parse_u64(first);
  if (!start || *start >= size) return std::nullopt;
  if (second.empty()) return ByteRange{*start, size - 1};
  auto end = parse_u64(second);
  if (!end || *end < *start) return std::nullopt;
  // An end past the file is clamped: with size 100, "90-200" gives 90 to 99.
  return ByteRange{*start, std::min(*end, size - 1)};
}

}  // namespace

bool parse_byte_ranges_into(std::string_view value, std::uint64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  const auto eq = value.find('=');
  // The unit must be exactly "bytes", with no case change and no space before '='.
  if (eq == std::string_view::npos || value.substr(0, eq) != "bytes") return false;
  std::string_view rest = value.substr(eq + 1);
  while (true) {
    const auto comma = rest.find(',');
    auto range = parse_one(trim(rest.substr(0, comma)), size);
    if (!range) return false;
    // Only exactly equal ranges count as duplicates; overlapping ones are all kept.
    if (std::find(ranges.begin(), ranges.end(), *range) == ranges.end()) {
      if (ranges.size() == kMaxRanges) return false;
      ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (!parse_byte_ranges_into(value, size, ranges)) return std::nullopt;
  return ranges;
}

}  // namespace tovu::server
