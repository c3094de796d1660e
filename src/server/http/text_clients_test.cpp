/*
 * Table-driven checks of the accept-header test and the user-agent prefix list, each case named
 * through SCOPED_TRACE so a failure shows which one broke.
 */
#include "server/http/text_clients.hpp"

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

TEST(AsksForHtml, NamedWithAWeightAboveZero) {
  struct Case {
    const char* what;
    Headers headers;
    bool html;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"empty", {{"accept", ""}}, false},
      {"anything", {{"accept", "*/*"}}, false},
      {"any text", {{"accept", "text/*"}}, false},
      {"only xhtml", {{"accept", "application/xhtml+xml"}}, false},
      {"a longer type", {{"accept", "text/htmlx, text/plain"}}, false},
      {"firefox", {{"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}}, true},
      {"blanks and capitals", {{"accept", "image/png ,  Text/HTML ; Q=1"}}, true},
      {"weight zero", {{"accept", "text/html;q=0,*/*"}}, false},
      {"weight zero with decimals", {{"accept", "text/html; level=1; q=0.000"}}, false},
      {"weight zero with a dot", {{"accept", "text/html;q=0."}}, false},
      {"small weight", {{"accept", "text/html;q=0.001"}}, true},
      {"second line", {{"accept", "*/*"}, {"accept", "text/html"}}, true},
      {"other header", {{"accept-language", "text/html"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(asks_for_html(c.headers), c.html);
  }
}

TEST(IsTextModeAgent, PrefixesOfTheLowerCasedAgent) {
  for (const char* agent : {"lynx/2.9", "w3m/0.5", "links (2.2)", "elinks/0.13", "curl/7.88.1", "wget/1.21.3",
                            "httpie/3.2", "aria2/1.36", "rclone/v1.60.1", "rclone/", "lftp/4.9.2"}) {
    SCOPED_TRACE(agent);
    EXPECT_TRUE(is_text_mode_agent(agent));
  }
  // Only prefixes match: "links" lacks the space in "links ", "mozilla/5.0 curl/8" has curl
  // mid-string, and "curlish/1" lacks the slash.
  for (const char* agent : {"", "mozilla/5.0 curl/8", "links", "curlish/1", "python-urllib/3.11"}) {
    SCOPED_TRACE(agent);
    EXPECT_FALSE(is_text_mode_agent(agent));
  }
}

}  // namespace
}  // namespace tovu::server
