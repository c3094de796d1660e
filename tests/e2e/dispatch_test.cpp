// What the dispatcher answers on its own, before any file handler: health, built-in assets,
// invalid paths, refused methods and permissions, CORS; and the HTTP/1.1 layer underneath.

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

constexpr const char* kHealthBody = R"({"status":"OK"})";
constexpr const char* kAssets = "/__tovu_v0.47.0__/";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

HttpResponse request(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  return http(r);
}

// One server with default settings for every test of the suite: none of them changes anything.
class DefaultServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>();
    write_file(server_->root() / "file.txt", "keep me");
    write_file(server_->root() / "empty.txt", "");
    fs::create_directory(server_->root() / "sub");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string url(const std::string& path) { return server_->url(path); }

  static inline std::unique_ptr<Server> server_;
};

TEST_F(DefaultServer, HealthAnswersJsonToGetAndHead) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/__tovu__/health", kHealthBody},
      {"GET", "/__tovu__/health?x=1&token=abc", kHealthBody},
      {"GET", "//__tovu__//health/", kHealthBody},
      {"HEAD", "/__tovu__/health", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse r = request(c.method, url(c.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("content-length"), "15");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(DefaultServer, BuiltinAssetsAreServedWithImmutableCaching) {
  struct Case {
    std::string name;
    std::string content_type;
  };
  const Case cases[] = {
      {"index.js", "application/javascript; charset=UTF-8"},
      {"index.css", "text/css; charset=UTF-8"},
      {"favicon.ico", "image/x-icon"},
  };
  for (const auto& c : cases) {
    const std::string expected = read_file(page_dir() / c.name);
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + c.name);
      const HttpResponse r = request(method, url(kAssets + c.name));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), c.content_type);
      EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
      EXPECT_EQ(r.header("cache-control"), kImmutable);
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(r.body, method == "GET" ? expected : "");
    }
  }
}

TEST_F(DefaultServer, UnknownAssetIsNotFoundWithTheSameCaching) {
  // index.html is the page template, not one of the served assets.
  for (const std::string name : {"nope.js", "index.html", "sub/index.js", "INDEX.JS"}) {
    SCOPED_TRACE(name);
    const HttpResponse r = http_get(url(kAssets + name));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
    EXPECT_FALSE(r.has_header("content-type"));
    EXPECT_EQ(r.header("cache-control"), kImmutable);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(DefaultServer, InvalidPathIsBadRequest) {
  const char* paths[] = {
      "/%2e%2e/x",     // decodes to ..
      "/a/../b",       // sent as is, not resolved by the client
      "/a/%2E%2E",     // upper-case escapes
      "/./a",          // "." as the first segment
      "/C:/x",         // drive name
      "/c:temp",       // drive prefix
      "/a/b:/c",       // a two-character drive segment anywhere
      "/%ff%fe",       // not UTF-8 once decoded
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const HttpResponse r = http_get(url(path));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid Path");
    EXPECT_FALSE(r.has_header("content-type"));
  }
}

TEST_F(DefaultServer, UnknownMethodsAreNotAllowed) {
  struct Case {
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"POST", "/"},
      {"POST", "/__tovu__/health"},  // the health endpoint is GET and HEAD only
      {"POST", std::string(kAssets) + "index.js"},
      {"mkcol", "/newdir"},  // method names are case-sensitive
      {"post", "/"},
      {"TRACE", "/"},
      {"FROB", "/file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse r = request(c.method, url(c.path));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("allow"));
  }
  EXPECT_FALSE(fs::exists(server_->root() / "newdir"));
}

// With uploads and deletion off (the default) nothing may change the tree.
TEST_F(DefaultServer, WritesAreForbiddenByDefault) {
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  const Case cases[] = {
      {"PUT", "/", 403},        {"PUT", "/sub", 403},       {"PUT", "/new.txt", 403},
      {"PUT", "/file.txt", 403}, {"PUT", "/empty.txt", 403}, {"DELETE", "/file.txt", 403},
      {"DELETE", "/sub", 403},  {"DELETE", "/", 403},       {"DELETE", "/missing", 403},
      {"MKCOL", "/newdir", 403}, {"COPY", "/file.txt", 403}, {"MOVE", "/file.txt", 403},
      {"PATCH", "/file.txt", 403},
      {"PATCH", "/missing", 404},  // a missing target is reported before the permission
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest r;
    r.method = c.method;
    r.url = url(c.path);
    if (c.method == "PUT" || c.method == "PATCH") r.body = "overwritten";
    if (c.method == "COPY" || c.method == "MOVE") r.headers = {"Destination: " + url("/moved.txt")};
    if (c.method == "PATCH") r.headers = {"X-Update-Range: append"};
    const HttpResponse response = http(r);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.status == 403 ? "Forbidden" : "Not Found");
    if (c.status == 403) {
      EXPECT_FALSE(response.has_header("content-type"));
    }
  }
  EXPECT_EQ(read_file(server_->root() / "file.txt"), "keep me");
  EXPECT_EQ(read_file(server_->root() / "empty.txt"), "");
  EXPECT_TRUE(fs::is_directory(server_->root() / "sub"));
  for (const char* name : {"new.txt", "newdir", "moved.txt", "missing"}) {
    EXPECT_FALSE(fs::exists(server_->root() / name)) << name;
  }
}

// A client that waits for "100 Continue" before sending the body must not wait forever: the
// refusal can be given from the head alone.
TEST_F(DefaultServer, ExpectContinueUploadIsAnsweredWithoutStalling) {
  RawConnection conn(server_->port());
  conn.send(
      "PUT /up.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  HttpResponse r = conn.read_response();
  if (r.status == 100) {
    conn.send("hello");
    r = conn.read_response();
  }
  EXPECT_EQ(r.status, 403);

  // The same through curl, which sends "Expect: 100-continue" and holds the body back.
  HttpRequest put;
  put.method = "PUT";
  put.url = url("/up.txt");
  put.body = std::string(64 * 1024, 'x');
  put.headers = {"Expect: 100-continue"};
  EXPECT_EQ(http(put).status, 403);
  EXPECT_FALSE(fs::exists(server_->root() / "up.txt"));
}

TEST_F(DefaultServer, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection conn(server_->port());
  // All at once, in one write; the HEAD answer must carry no body or the rest would be misread.
  conn.send(
      "GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n"
      "HEAD /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /a/../b HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /__tovu__/health HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      // Unread bodies are skipped, chunked ones with their extensions and trailers.
      "POST /__tovu__/health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /__tovu_v0.47.0__/index.css HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /__tovu_v0.47.0__/nope HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET HTTP://t:1/__tovu__/health HTTP/1.1\r\n\r\n");  // the absolute form
  struct Expected {
    long status;
    bool head;
    std::string body;
  };
  const Expected expected[] = {
      {200, false, kHealthBody},
      {200, true, ""},
      {400, false, "Invalid Path"},
      {405, false, ""},
      {405, false, ""},
      {200, false, read_file(page_dir() / "index.css")},
      {404, false, "Not Found"},
      {200, false, kHealthBody},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const HttpResponse r = conn.read_response(expected[i].head);
    EXPECT_EQ(r.status, expected[i].status);
    EXPECT_EQ(r.body, expected[i].body);
  }
}

TEST_F(DefaultServer, RequestHeadsInPiecesAndBrokenHeads) {
  {
    // A head that trickles in across many reads, the second request of a connection split mid-line.
    RawConnection conn(server_->port());
    const std::string heads = "GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n"
                              "GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n";
    for (std::size_t at = 0; at < heads.size(); at += 7) {
      conn.send(std::string_view(heads).substr(at, 7));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 2; ++i) {
      const HttpResponse r = conn.read_response();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, kHealthBody);
    }
  }
  {
    // An unread chunked body that arrives in pieces, split inside a chunk, is skipped all the same.
    RawConnection conn(server_->port());
    conn.send("POST /__tovu__/health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn.send("456789abcdef\r\n0\r\n\r\nGET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(conn.read_response().status, 405);
    const HttpResponse r = conn.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealthBody);
  }
  const struct {
    std::string head;
    long status;
  } broken[] = {
      {"GET /__tovu__/health HTTP/1.1\r\nHost t\r\n\r\n", 400},  // a field without ":"
      {"GET /__tovu__/health HTTP/9.1\r\nHost: t\r\n\r\n", 505},  // no such version
      {"GET /__tovu__/health HTTP/1.1\r\nX: " + std::string(65 * 1024, 'a') + "\r\n\r\n", 431},  // over 64 KiB
      {"GET /__tovu__/health HTTP/1.1\r\nX: y\r\n\r\n", 400},        // no host
      {"GET __tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n", 400},      // not a path
      // Two framings at once: a proxy in front could take the body for another request.
      {"POST /__tovu__/health HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST /__tovu__/health HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const auto& [head, status] : broken) {
    SCOPED_TRACE(head.substr(0, 40));
    RawConnection conn(server_->port());
    conn.send(head);
    EXPECT_EQ(conn.read_response().status, status);
    EXPECT_TRUE(conn.wait_closed());
  }
  // A head cut short by the client's close gets no answer and harms nobody.
  {
    RawConnection conn(server_->port());
    conn.send("GET /__tovu__/health HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(http_get(server_->url("/__tovu__/health")).status, 200);
}

TEST_F(DefaultServer, LargeRequestHeadsAreAccepted) {
  // Just under 64 KiB of request head, once as many headers and once as one long header.
  std::string many;
  for (int i = 0; i < 63; ++i) {
    many += "X-Fill-" + std::to_string(100 + i) + ": " + std::string(1000, 'a') + "\r\n";
  }
  const std::string one = "Cookie: " + std::string(60 * 1024, 'c') + "\r\n";
  for (const auto& fill : {many, one}) {
    SCOPED_TRACE(fill.size());
    RawConnection conn(server_->port());
    const std::string head = "GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n" + fill + "\r\n";
    ASSERT_LT(head.size(), 64u * 1024);
    conn.send(head);
    const HttpResponse r = conn.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kHealthBody);
  }
}

TEST_F(DefaultServer, NoCorsHeadersUnlessEnabled) {
  const HttpResponse r = http_get(url("/__tovu__/health"));
  EXPECT_EQ(r.status, 200);
  for (const auto& [name, value] : r.headers) {
    EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }
}

TEST(PathPrefix, OnlyPathsUnderThePrefixAreServed) {
  Server server({.args = {"--path-prefix", "pub"}});
  const std::string favicon = read_file(page_dir() / "favicon.ico");
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/pub/__tovu__/health", 200, kHealthBody},
      {"/pub//__tovu__/health", 200, kHealthBody},
      {"/pub/__tovu_v0.47.0__/favicon.ico", 200, favicon},
      {"/__tovu__/health", 400, "Invalid Path"},
      {"/__tovu_v0.47.0__/favicon.ico", 400, "Invalid Path"},
      {"/", 400, "Invalid Path"},
      {"/other", 400, "Invalid Path"},
      {"/pubx/__tovu__/health", 400, "Invalid Path"},
      {"/PUB/__tovu__/health", 400, "Invalid Path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = http_get(server.url(c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Cors, HeadersOnEveryAnswerWhenEnabled) {
  Server server({.args = {"--enable-cors"}});
  const std::pair<std::string, std::string> cors[] = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-credentials", "true"},
      {"access-control-allow-methods", "*"},
      {"access-control-allow-headers", "Authorization,*"},
      {"access-control-expose-headers", "Authorization,*"},
  };
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  const Case cases[] = {
      {"GET", "/__tovu__/health", 200},
      {"GET", std::string(kAssets) + "index.js", 200},
      {"GET", std::string(kAssets) + "nope.js", 404},
      {"GET", "/a/../b", 400},
      {"PUT", "/", 403},
      {"POST", "/", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse r = request(c.method, server.url(c.path));
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : cors) {
      EXPECT_EQ(r.header(name), value) << name;
      EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                              [&](const auto& h) { return h.first == name; }),
                1)
          << name;
    }
  }
}

// Header names go out in lower case, the CORS ones included.
TEST(Wire, ResponseHeaderNamesAreLowerCase) {
  Server server({.args = {"--enable-cors"}});
  RawConnection conn(server.port());
  conn.send(
      "GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /__tovu_v0.47.0__/index.js HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /__tovu_v0.47.0__/nope.js HTTP/1.1\r\nHost: t\r\n\r\n"
      "DELETE /x HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const HttpResponse r = conn.read_response();
    EXPECT_FALSE(r.raw_names.empty());
    for (const auto& name : r.raw_names) {
      const bool upper = std::any_of(name.begin(), name.end(),
                                     [](unsigned char ch) { return std::isupper(ch); });
      EXPECT_FALSE(upper) << name;
    }
  }
}

}  // namespace
}  // namespace tovu::e2e
