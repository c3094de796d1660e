// Range and X-Update-Range values. Input: the file size in decimal on the first line, the header
// value after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "server/downloads/ranges.hpp"
#include "server/writing/upload.hpp"

namespace {

using tovu::fuzz::printable;
using tovu::server::ByteRange;

// Leading zeros are accepted ("007" gives 7). A twentieth digit is refused even when the value
// would fit.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;  // 19 digits never overflow
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The common forms only ("a-b", "a-", "-n", spaces and tabs around, no signs, at most 19 digits),
// read independently. nullopt also when the value is outside that subset.
std::optional<std::vector<ByteRange>> reference_ranges(std::string_view value, std::uint64_t size) {
  // The prefix is case-sensitive. A nullopt here sets no expectation and does not mean the value
  // is rejected.
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::vector<ByteRange> out;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = piece.substr(0, dash);
    const std::string_view b = piece.substr(dash + 1);
    ByteRange r;
    // The suffix form "-n" selects the last n bytes: with size 100, "-30" gives {70, 99}. n == 0
    // and n > size are refused, not clamped.
    if (a.empty()) {
      const auto n = plain_number(b);
      if (!n || *n == 0 || *n > size) return std::nullopt;
      r = {size - *n, size - 1};
    } else {
      const auto first = plain_number(a);
      // A start at or past the end of the file is refused. An end past the file is clamped: with
      // size 100, "90-200" gives {90, 99}.
      if (!first || *first >= size) return std::nullopt;
      std::uint64_t last = size - 1;
      if (!b.empty()) {
        const auto given = plain_number(b);
        if (!given || *given < *first) return std::nullopt;
        if (*given < last) last = *given;
      }
      r = {*first, last};
    }
    // Exact duplicates are dropped and the first one is kept, so "0-9,0-9" gives one range. Ranges
    // that overlap without being equal are all kept.
    bool seen = false;
    for (const ByteRange& earlier : out) seen = seen || earlier == r;
    if (!seen) out.push_back(r);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // The limit is checked after duplicates have been removed.
  if (out.size() > tovu::server::kMaxRanges) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu::server;
  std::string_view input = tovu::fuzz::as_text(data, size);
  // A first line without leading digits gives size 0, and then the reference refuses every value.
  const std::uint64_t file_size = tovu::fuzz::leading_number(tovu::fuzz::take_line(input));
  const std::string_view value = input;

  const auto ranges = parse_byte_ranges(value, file_size);
  if (ranges) {
    FUZZ_CHECK_MSG(!ranges->empty() && ranges->size() <= kMaxRanges, printable(value));
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& r = (*ranges)[i];
      FUZZ_CHECK_MSG(r.start <= r.end && r.end < file_size, printable(value));
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK_MSG(!((*ranges)[j] == r), printable(value));
    }
  }
  // The check runs one way only: a value the reference reads must give the same list, while the
  // real parser may accept forms the reference does not.
  if (const auto expected = reference_ranges(value, file_size)) {
    FUZZ_CHECK_MSG(ranges && *ranges == *expected, printable(value));
  }

  // PATCH: the offset always lies within the file, or just past it for "append".
  const Headers headers{{"x-update-range", std::string(value)}};
  const UpdateRange update = parse_update_range(headers, file_size);
  // With no header at all, the result must be Absent.
  FUZZ_CHECK(parse_update_range({}, file_size).kind == UpdateRange::Kind::Absent);
  if (value == "append") {
    FUZZ_CHECK(update.kind == UpdateRange::Kind::Offset && update.offset == file_size);
  } else if (update.kind == UpdateRange::Kind::Offset) {
    // An offset must be the start of the first range that parse_byte_ranges found.
    FUZZ_CHECK_MSG(ranges && update.offset == ranges->front().start && update.offset < file_size,
                   printable(value));
  } else {
    FUZZ_CHECK(update.kind == UpdateRange::Kind::Invalid);
    bool visible = true;
    for (const unsigned char c : value) visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    // Invalid is allowed for a parsable range only when the value contains a byte outside tab and
    // visible ASCII. A parsable value made only of those bytes must give Offset.
    FUZZ_CHECK_MSG(!ranges || !visible, printable(value));
  }
  return 0;
}
