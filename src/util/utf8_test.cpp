#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace tovu {
namespace {

TEST(Utf8, AcceptsOnlyStrictUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // é
      {"\xE4\xBD\xA0", true},              // 你
      {"\xF0\x9F\x98\x80", true},          // emoji
      {"\xFF", false},                     // never valid
      {"\xC3", false},                     // truncated
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xE0\x80\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"a\xE4\xBD", false},                // truncated at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace tovu
