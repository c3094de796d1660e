#include "main/http_fields.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovu {
namespace {

TEST(SafeHeaderText, FindsABreakingByteAnywhere) {
  // Every position of a text longer than the eight bytes tested at once, among bytes just above the
  // breaking ones and non-ASCII ones.
  const std::string base = "\x0e\x0f\t\xc3\xbc \x80\xff text/plain; charset=utf-8 \x0b\x0c";
  EXPECT_TRUE(safe_header_text(base));
  for (const char bad : {'\r', '\n', '\0'}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = bad;
      EXPECT_FALSE(safe_header_text(text)) << "byte " << int(bad) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tovu
