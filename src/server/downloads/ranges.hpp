#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovu::server {

// An inclusive byte range of a file: start <= end < size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

inline constexpr std::size_t kMaxRanges = 32;

// Parses a Range value ("bytes=0-99,200-,-50") against a file of |size| bytes: 1 to kMaxRanges
// ranges in header order without exact duplicates, ends clamped to the file. nullopt when the
// value is malformed or any range cannot be satisfied.
std::optional<std::vector<ByteRange>> parse_byte_ranges(std::string_view value, std::uint64_t size);
// The same into |ranges|, whose storage is reused; false where the above gives nullopt.
bool parse_byte_ranges_into(std::string_view value, std::uint64_t size, std::vector<ByteRange>& ranges);

}  // namespace tovu::server
