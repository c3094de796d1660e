#include "server/listings/natural_order.hpp"

#include <gtest/gtest.h>

#include "util/unicode_case.hpp"

namespace tovu::server {
namespace {

constexpr auto kLess = std::strong_ordering::less;
constexpr auto kEqual = std::strong_ordering::equal;
constexpr auto kGreater = std::strong_ordering::greater;

std::string_view name_of(std::strong_ordering o) { return o < 0 ? "less" : o > 0 ? "greater" : "equal"; }

TEST(NaturalCompare, OrdersPairs) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"file2", "file10", kLess},
      {"a1", "a01", kLess},
      {"Apple", "apple", kEqual},
      {"B.txt", "a.txt", kGreater},
      {"", "", kEqual},
      {"", "a", kLess},
      {"a", "", kGreater},
      {"abc", "abcd", kLess},
      // Runs of zeros: equal as numbers, more zeros only breaks a tie.
      {"0", "00", kLess},
      {"00", "1", kLess},
      {"000", "0001", kLess},
      {"x0", "x00y", kLess},
      // A pending tie-break loses to any later difference, and to a length difference.
      {"a01b", "a1c", kLess},
      {"a01", "a1b", kLess},
      {"a01b", "a1b", kGreater},
      // Only the first tie-break counts.
      {"a01b1", "a1b01", kGreater},
      {"a10b2", "a10b10", kLess},
      {"file-1", "file-01", kLess},
      // Numbers longer than any machine word.
      {"a12345678901234567890", "a12345678901234567891", kLess},
      {"a99999999999999999999", "a100000000000000000000", kLess},
      // Letters compare after lower-casing, also beyond ASCII.
      {"ÄBC", "äbc", kEqual},
      {"Zebra", "apple", kGreater},
      {"_a", "a", kLess},
      // Right after a number, a character above U+00FF sorts before one at or below it.
      {"x1é", "x1中", kGreater},
      {"x1中", "x1a", kLess},
      {"x1中", "x1é", kLess},
      {"x中", "xa", kGreater},
      // Equal characters clear the number state again.
      {"x1-中", "x1-a", kGreater},
      {"x1中", "x1文", kLess},
      // Names that share a start: a digit run that goes on past it is compared whole, a number
      // that ends it still counts, and characters that differ only in a later byte compare whole.
      {"img19", "img100", kLess},
      {"photo-2024-01-9", "photo-2024-01-10", kLess},
      {"a007b", "a07b", kGreater},
      {"x12é", "x12中", kGreater},
      {"aè", "aé", kLess},
      {"ä1", "ä01", kLess},
  };
  int bytewise = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(name_of(natural_compare(c.a, c.b)), name_of(c.expected));
    // The order is antisymmetric.
    EXPECT_EQ(name_of(natural_compare(c.b, c.a)), name_of(0 <=> c.expected));
    // Byte-order keys, where both names have one, give the same order.
    std::string key_a;
    std::string key_b;
    if (append_natural_key(key_a, to_lower_unicode(c.a)) && append_natural_key(key_b, to_lower_unicode(c.b))) {
      EXPECT_EQ(name_of(key_a <=> key_b), name_of(c.expected));
      ++bytewise;
    }
  }
  EXPECT_GE(bytewise, 30);  // most pairs of the table take the byte-order path too
}

TEST(NaturalCompare, NamesWithoutAByteOrderKey) {
  std::string key = "kept";
  // Right after a number a character beyond ASCII may sort against code point order.
  EXPECT_FALSE(append_natural_key(key, "x1中"));
  EXPECT_FALSE(append_natural_key(key, "x1é"));
  EXPECT_FALSE(append_natural_key(key, "bad\xff"));
  EXPECT_FALSE(append_natural_key(key, std::string_view("nul\0", 4)));
  EXPECT_EQ(key, "kept");
  EXPECT_TRUE(append_natural_key(key, "x1-中"));
  EXPECT_TRUE(append_natural_key(key, "中1"));
}

TEST(UnicodeLowerCase, FullMappingAndPassThrough) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"ABC-xyz_09", "abc-xyz_09"},
      {"ÄÖÜ", "äöü"},
      {"\u0130", "i\u0307"},               // one character becomes two
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},            // final sigma
      {"\u212A", "k"},                     // the Kelvin sign lower-cases to ASCII
      {"A\xff" "B", "a\xff" "b"},          // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower_unicode(c.in), c.out);
  }
}

}  // namespace
}  // namespace tovu::server
