#include "server/downloads/ranges.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ParseByteRanges, AcceptedForms) {
  struct Case {
    std::string value;
    std::uint64_t size;
    Ranges want;
  };
  const Case cases[] = {
      {"bytes=0-0", 10, {{0, 0}}},
      {"bytes=0-9", 10, {{0, 9}}},
      {"bytes=5-100", 10, {{5, 9}}},               // end clamped to the file
      {"bytes=3-", 10, {{3, 9}}},
      {"bytes=-3", 10, {{7, 9}}},
      {"bytes=-10", 10, {{0, 9}}},                 // suffix as long as the file
      {"bytes=9-9", 10, {{9, 9}}},
      {"bytes=+2-+4", 10, {{2, 4}}},               // one leading plus is a number
      {"bytes= 1-2 ,\t4-5 ", 10, {{1, 2}, {4, 5}}},  // pieces are trimmed
      {"bytes=0-1,0-1", 10, {{0, 1}}},             // exact duplicate dropped
      {"bytes=0-1,1-2", 10, {{0, 1}, {1, 2}}},     // overlap kept
      {"bytes=5-6,0-1,5-6,-2", 10, {{5, 6}, {0, 1}, {8, 9}}},  // header order, not sorted
      {"bytes=0-18446744073709551615", 10, {{0, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parse_byte_ranges(c.value, c.size);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseByteRanges, InvalidForms) {
  const std::string cases[] = {
      "bytes=10-",       // start at the end
      "bytes=10-20",
      "bytes=5-4",       // end before start
      "bytes=-0",
      "bytes=-11",       // suffix longer than the file
      "bytes=-",
      "bytes=",
      "bytes=abc",
      "bytes=0-1,",      // trailing comma
      "bytes=,0-1",
      "bytes=0 - 5",     // no white space inside a piece
      "bytes=1",
      "bytes=0x1-2",
      "bytes=++1-2",
      "bytes=+-1",
      "bytes=-+",
      "bytes=0-18446744073709551616",  // overflow
      "Bytes=0-1",
      "bytes =0-1",
      "items=0-1",
      "bytes0-1",
      "",
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parse_byte_ranges(value, 10).has_value());
  }
}

TEST(ParseByteRanges, EmptyFileSatisfiesNothing) {
  for (const char* value : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parse_byte_ranges(value, 0).has_value());
  }
}

TEST(ParseByteRanges, AtMostThirtyTwoDistinctRanges) {
  std::string value = "bytes=";
  for (int i = 0; i < 32; ++i) value += std::to_string(i) + "-" + std::to_string(i) + ",";
  value += "0-0";  // a duplicate does not count towards the limit
  auto got = parse_byte_ranges(value, 100);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 32u);
  EXPECT_EQ(got->back(), (ByteRange{31, 31}));

  value += ",32-32";
  EXPECT_FALSE(parse_byte_ranges(value, 100).has_value());
}

}  // namespace
}  // namespace tovu::server
