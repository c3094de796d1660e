/*
 * Table-driven check of wants_error_page: each case is a request and whether a refusal of it
 * should get the page; the case name goes into any failure message.
 */
#include "server/core/error_page.hpp"

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

TEST(WantsErrorPage, OnlyBrowsersNavigating) {
  // Asks for HTML first, as a browser does when following a link.
  const Headers browser = {{"accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  const Headers fetch = {{"accept", "*/*"}};
  struct Case {
    const char* what;
    const char* method;
    const char* agent;  // lower-cased, as dispatch reads it
    const Headers* headers;
    bool noscript;
    bool page;
  };
  // The lynx case asks for HTML yet expects false, so the agent alone must refuse the page there.
  const Case cases[] = {
      {"browser GET", "GET", "mozilla/5.0", &browser, false, true},
      {"browser HEAD", "HEAD", "mozilla/5.0", &browser, false, true},
      {"browser ?noscript", "GET", "mozilla/5.0", &browser, true, false},
      {"page's own fetch", "GET", "mozilla/5.0", &fetch, false, false},
      {"browser PUT", "PUT", "mozilla/5.0", &browser, false, false},
      {"browser PROPFIND", "PROPFIND", "mozilla/5.0", &browser, false, false},
      {"curl", "GET", "curl/8.5.0", &fetch, false, false},
      {"text browser asking for HTML", "GET", "lynx/2.9", &browser, false, false},
      {"no accept header", "GET", "", nullptr, false, false},
  };
  // Stands in for the cases whose headers pointer is null.
  const Headers none;
  for (const auto& c : cases) {
    EXPECT_EQ(wants_error_page(c.method, c.agent, c.headers ? *c.headers : none, c.noscript), c.page) << c.what;
  }
}

}  // namespace
}  // namespace tovu::server
