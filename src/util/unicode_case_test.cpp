#include "util/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovu {
namespace {

TEST(UnicodeCase, LowerCases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World! 123", "hello, world! 123"},
      {"ÀÉÎÕÜÝÞ ß ÿ", "àéîõüýþ ß ÿ"},
      {"ĀĂĄ ǅ", "āăą ǆ"},                          // alternating pairs; a title-case letter
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"日本語.TXT", "日本語.txt"},                // uncased script untouched
      {"\u0130STANBUL", "i\u0307stanbul"},         // one character becomes two
      {std::string(40, 'A') + "\u0130\u0130\u0130", std::string(40, 'a') + "i\u0307i\u0307i\u0307"},
      {"\u212A\u2C62\u023A", "k\u026B\u2C65"},     // 3 bytes to 1 and to 2, 2 bytes to 3
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},  // four-byte characters

      // Sigma takes its final form only after a cased letter and before none.
      {"ΑΒΓ", "αβγ"},
      {"AΣ", "aς"},
      {"AΣB", "aσb"},
      {"Σ", "σ"},
      {"1Σ", "1σ"},
      {"A\u0301Σ", "a\u0301ς"},                    // a combining accent is skipped before
      {"ΑΣ'", "ας'"},                              // and an apostrophe after
      {"ΑΣ'Β", "ασ'β"},
      {"'Σ", "'σ"},
      {"AΣΣ", "aσς"},
      {"ΟΔΟΣ ΣΑΣ.", "οδος σας."},
      {"ÉΣ", "éς"},
      {"\u02B0Σ", "\u02B0σ"},                      // a modifier letter counts as ignorable, not cased
      {"AΣ\u02B0", "aς\u02B0"},
      {"AΣ\xFF", "aς\xFF"},                        // an invalid byte is no letter after
      {"A\xFFΣ", "a\xFFσ"},                        // nor before
      {"\xC3\xA9\xA9Σ", "\xC3\xA9\xA9σ"},          // a stray continuation byte before

      // Bytes that are not UTF-8 pass through unchanged.
      {"A\xFF" "B", "a\xFF" "b"},
      {"\x80\xBF", "\x80\xBF"},
      {"\xC0\xAF", "\xC0\xAF"},                    // overlong
      {"\xED\xA0\x80", "\xED\xA0\x80"},            // surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},    // beyond U+10FFFF
      {"\xC3\x80\xC3", "\xC3\xA0\xC3"},            // truncated at the end
      {"\xE2\x82" "A\xC3\x89", "\xE2\x82" "a\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_lower_unicode(c.in), c.out);
  }
}

}  // namespace
}  // namespace tovu
