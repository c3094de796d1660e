// The access log as the running server writes it: one line per request (none for asset fetches),
// the default and a custom format, the log file, and secrets kept out of it.

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// Local time, RFC 3339 with whole seconds.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// The access lines written so far: stdout without the announce line.
std::vector<std::string> access_lines(const std::string& out) {
  std::vector<std::string> lines = split_lines(out);
  if (!lines.empty() && lines.front().starts_with("Listening on")) lines.erase(lines.begin());
  return lines;
}

// Waits until |marker| (a path nobody else requests) shows up in the log text read by |read|.
template <typename Read>
std::string wait_for_marker(const Read& read, const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  for (;;) {
    std::string text = read();
    if (text.find(marker) != std::string::npos) return text;
    if (std::chrono::steady_clock::now() >= deadline) return text;
    std::this_thread::sleep_for(10ms);
  }
}

std::string escape_regex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(AccessLog, DefaultFormatOneLinePerRequestButNoneForAssets) {
  Server server({.one_worker = true});
  struct Case {
    std::string method;
    std::string path;
    std::string logged;  // between the quotes; empty: no line expected
    int status;
  };
  const Case cases[] = {
      {"GET", "/a", "GET /a", 404},
      {"GET", "/__tovu__/health", "GET /__tovu__/health", 200},
      {"HEAD", "/__tovu__/health", "HEAD /__tovu__/health", 200},
      {"GET", "/__tovu_v0.47.0__/index.js", "", 200},
      {"GET", "/__tovu_v0.47.0__/nope.js", "", 404},
      {"POST", "/x?y=1", "POST /x?y=1", 405},
      {"GET", "/a/../b", "GET /a/../b", 400},
      {"GET", "/%C3%A9t%C3%A9?q=%C3%A9", "GET /été?q=é", 404},  // decoded when that gives UTF-8
      {"GET", "/%ff", "GET /%ff", 400},                          // else as received
      {"GET", "/say%22hi%22", R"(GET /say\"hi\")", 404},          // quotes escaped
      {"GET", "/tab%09x", R"(GET /tab\x09x)", 404},              // control characters escaped
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(http_method(c.method, server.url(c.path)).status, c.status);
    if (!c.logged.empty()) {
      expected.push_back("^" + kTime + " INFO - 127\\.0\\.0\\.1 \"" + escape_regex(c.logged) +
                         "\" " + std::to_string(c.status) + "$");
    }
  }
  http_method("GET", server.url("/end-marker"));
  expected.push_back("^" + kTime + R"( INFO - 127\.0\.0\.1 "GET /end-marker" 404$)");

  const auto lines = access_lines(wait_for_marker([&] { return server.out(); }, "/end-marker"));
  ASSERT_EQ(lines.size(), expected.size()) << server.out();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])))
        << lines[i] << "\n  vs " << expected[i];
  }
  EXPECT_EQ(server.err(), "");
}

TEST(AccessLog, CustomFormatWithRequestHeaders) {
  const std::string format =
      R"($remote_addr "$http_user_agent" $request_method $request_uri $status)";
  Server server({.args = {"--log-format", format}, .one_worker = true});
  struct Case {
    std::optional<std::string> user_agent;
    std::string logged_agent;
  };
  const Case cases[] = {
      {"e2e-agent/1.0 (x; y)", "e2e-agent/1.0 (x; y)"},
      {std::nullopt, "-"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"caf\xC3\xA9", "-"},  // not visible ASCII: not recorded
  };
  for (const auto& c : cases) http_method("GET", server.url("/ua"), c.user_agent);
  http_method("GET", server.url("/end-marker"));

  const auto lines = access_lines(wait_for_marker([&] { return server.out(); }, "/end-marker"));
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << server.out();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i], "127.0.0.1 \"" + cases[i].logged_agent + "\" GET /ua 404");
  }
}

TEST(AccessLog, LogFileIsAppendedTo) {
  TempDir dir;
  const fs::path log = dir.path() / "access.log";
  write_file(log, "an earlier line\n");
  Server server({.args = {"--log-file", log.string(), "--log-format", "$request $status"}, .one_worker = true});
  http_method("GET", server.url("/first"));
  http_method("GET", server.url("/second"));
  wait_for_marker([&] { return read_file(log); }, "/second");
  EXPECT_EQ(server.stop(), 0);

  EXPECT_EQ(read_file(log), "an earlier line\nGET /first 404\nGET /second 404\n");
  EXPECT_EQ(server.out(), "Listening on " + server.url("/") + "\n");
  EXPECT_EQ(server.err(), "");
}

TEST(AccessLog, EmptyFormatWritesNothing) {
  Server server({.args = {"--log-format", ""}});
  EXPECT_EQ(http_method("GET", server.url("/a")).status, 404);
  EXPECT_EQ(http_method("GET", server.url("/__tovu__/health")).status, 200);
  EXPECT_EQ(http_method("GET", server.url("/a/../b")).status, 400);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.out(), "Listening on " + server.url("/") + "\n");
  EXPECT_EQ(server.err(), "");
}

// A download token in the query is a credential: whoever reads the log must not be able to use it.
TEST(AccessLog, TokenValueNeverReachesTheLog) {
  const std::optional<std::string> formats[] = {std::nullopt, "$request_uri $status"};
  for (const auto& format : formats) {
    SCOPED_TRACE(format.value_or("default format"));
    ServerConfig config{.one_worker = true};
    if (format) config.args = {"--log-format", *format};
    Server server(config);
    const char* paths[] = {
        "/doc.txt?token=SECRETvalue1",
        "/doc.txt?a=1&token=SECRETvalue2&b=2",
        "/doc.txt?token=SECRET%76alue3",  // percent-encoded, decoded for the log
        "/doc.txt?token=SECRETvalue4&token=SECRETvalue5",
        // The name spelled with escapes, "=" included: decoded, the log would show the token.
        "/doc.txt?x=1&token%3dSECRETvalue6",
        "/doc.txt?%74oken%3DSECRETvalue7",
    };
    for (const char* path : paths) http_method("GET", server.url(path));
    http_method("GET", server.url("/end-marker"));

    const std::string out = wait_for_marker([&] { return server.out(); }, "/end-marker");
    const auto lines = access_lines(out);
    ASSERT_EQ(lines.size(), std::size(paths) + 1) << out;
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    for (size_t i = 0; i < std::size(paths); ++i) {
      EXPECT_NE(lines[i].find("/doc.txt?"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("token="), std::string::npos) << lines[i];
    }
    // Other query values stay readable.
    EXPECT_NE(lines[1].find("a=1"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("b=2"), std::string::npos) << lines[1];
  }
}

}  // namespace
}  // namespace tovu::e2e
