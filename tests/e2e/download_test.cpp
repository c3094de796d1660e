// Downloads through the real binary: labels, ranges and multipart bodies, conditional requests,
// digests, and the modes that end in a download (single file, index pages, single-page fallback).

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// Draws each byte from a 64-bit Mersenne Twister seeded with |seed|, so the same seed always
// yields the same content and a failing range can be reproduced. The cast keeps only the low 8
// bits of each draw.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Sends a bodiless request with the given headers over the chosen protocol version and returns the
// answer.
HttpResponse request(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                     HttpVersion version = HttpVersion::Http11) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.version = version;
  return http(r);
}

// The headers of |r| without the ones that change from answer to answer.
std::vector<std::pair<std::string, std::string>> stable_headers(const HttpResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers) {
    // The date header differs between two answers even to the same request, so comparing it would
    // make HEAD and GET differ for no reason.
    if (name == "date") continue;
    // A multipart content type carries its boundary, so only the fact that it is multipart is
    // compared, not the boundary string.
    out.emplace_back(name, name == "content-type" && value.starts_with("multipart/") ? "multipart" : value);
  }
  return out;
}

// One part of a multipart/byteranges body: the values of its Content-Type and Content-Range lines
// and its raw bytes.
struct Part {
  std::string content_type;
  std::string content_range;
  std::string bytes;
};

// Reads a multipart/byteranges body back into its parts; fails the test on any framing error.
std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = 0;
  // Each pass expects a delimiter at |pos|. After it comes either "--\r\n", which must end the
  // body, or the CRLF and head of another part.
  while (true) {
    EXPECT_EQ(body.compare(pos, delimiter.size(), delimiter), 0) << "at " << pos;
    pos += delimiter.size();
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing line";
      return parts;
    }
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "part head without an end";
      return parts;
    }
    Part part;
    // pos + 2 skips the CRLF that ends the delimiter line. Each head line may keep its CR after
    // splitting, so the CR is stripped before matching.
    for (const auto& line : split_lines(body.substr(pos + 2, head_end - pos - 2))) {
      std::string l = line;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // 14 and 15 are the lengths of "Content-Type: " and "Content-Range: ".
      if (l.starts_with("Content-Type: ")) part.content_type = l.substr(14);
      if (l.starts_with("Content-Range: ")) part.content_range = l.substr(15);
    }
    // "bytes a-b/size": the part's length comes from its own range.
    const auto dash = part.content_range.find('-');
    const auto slash = part.content_range.find('/');
    // substr(6) skips "bytes ". For "bytes 7-7/1048576", dash is 7 and slash is 9, so start = "7",
    // end = "7", and the part is 7 - 7 + 1 = 1 byte long.
    const std::size_t start = std::stoull(part.content_range.substr(6, dash - 6));
    const std::size_t end = std::stoull(part.content_range.substr(dash + 1, slash - dash - 1));
    pos = head_end + 4;
    part.bytes = body.substr(pos, end - start + 1);
    pos += end - start + 1;
    // The CRLF after a part's bytes belongs to the next delimiter line.
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
    parts.push_back(std::move(part));
    // Running off the end before a closing "--" means the body is cut short; the parts read so far
    // are returned with a failure recorded.
    if (pos >= body.size()) {
      ADD_FAILURE() << "no closing line";
      return parts;
    }
  }
}

// One server with --allow-hash is shared by every test in the suite. The files are only read,
// never changed: random data, a short text, an empty file, and names with a space, a UTF-8 letter
// and a double quote.
class DownloadServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>(ServerConfig{{"--allow-hash"}});
    // 1 << 20 = 1048576 bytes, the total that every expected Content-Range ends with.
    data_ = random_bytes(1 << 20, 1);
    write_file(server_->root() / "data.bin", data_);
    write_file(server_->root() / "notes.txt", "0123456789");
    write_file(server_->root() / "empty.bin", "");
    write_file(server_->root() / "a b.txt", "spaced");
    write_file(server_->root() / "\xC3\xBC.txt", "umlaut");
    write_file(server_->root() / "dq\"uote.txt", "quoted");
    // Valid UTF-8 apart from the single 0xFF byte, which makes the file as a whole not UTF-8.
    write_file(server_->root() / "stray.txt", "café crème brûlée \xFF naïve");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::string url(const std::string& path) { return server_->url(path); }

  static inline std::unique_ptr<Server> server_;
  static inline std::string data_;
};

TEST_F(DownloadServer, RandomRangesAreByteExact) {
  // A fixed seed gives the same eight ranges on every run, for both protocol versions.
  std::mt19937_64 rng(2);
  for (auto version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    const HttpResponse whole = request("GET", url("/data.bin"), {}, version);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(sha256_hex(whole.body), sha256_hex(data_));

    for (int i = 0; i < 8; ++i) {
      // Both ends lie in [0, size - 1] and are ordered, and the range is inclusive, so start ==
      // end asks for exactly one byte.
      const std::size_t a = rng() % data_.size(), b = rng() % data_.size();
      const std::size_t start = std::min(a, b), end = std::max(a, b);
      const std::string range = std::to_string(start) + "-" + std::to_string(end);
      SCOPED_TRACE(range);
      const HttpResponse r = request("GET", url("/data.bin"), {"Range: bytes=" + range}, version);
      ASSERT_EQ(r.status, 206);
      EXPECT_EQ(r.header("content-range"), "bytes " + range + "/1048576");
      EXPECT_EQ(sha256_hex(r.body), sha256_hex(std::string_view(data_).substr(start, end - start + 1)));
    }
  }
}

TEST_F(DownloadServer, MultipartBodiesParseBack) {
  for (auto version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    const HttpResponse r =
        request("GET", url("/data.bin"), {"Range: bytes=0-1,1-2,-100,500000-600000,7-7"}, version);
    ASSERT_EQ(r.status, 206);
    const std::string type = r.header("content-type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));

    const std::vector<Part> parts = parse_multipart(r.body, type.substr(prefix.size()));
    // The suffix range "-100" is the last 100 bytes: 1048576 - 100 = 1048476 up to 1048575. The
    // overlapping 0-1 and 1-2 must come back as two parts, not merged, and in request order.
    const std::pair<std::size_t, std::size_t> want[] = {{0, 1}, {1, 2}, {1048476, 1048575}, {500000, 600000}, {7, 7}};
    ASSERT_EQ(parts.size(), std::size(want));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      const auto [start, end] = want[i];
      EXPECT_EQ(parts[i].content_type, "application/octet-stream");
      EXPECT_EQ(parts[i].content_range,
                "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/1048576");
      // Comparing with == inside EXPECT_TRUE means a failure does not print both strings of up to
      // 100001 bytes.
      EXPECT_TRUE(parts[i].bytes == data_.substr(start, end - start + 1));
    }
  }
}

TEST_F(DownloadServer, HeadMatchesGet) {
  const std::vector<std::vector<std::string>> header_sets = {
      {}, {"Range: bytes=3-5"}, {"Range: bytes=0-1,4-6"}, {"Range: bytes=20-"}};
  for (const auto& headers : header_sets) {
    SCOPED_TRACE(headers.empty() ? "no range" : headers[0]);
    const HttpResponse get = request("GET", url("/notes.txt"), headers);
    const HttpResponse head = request("HEAD", url("/notes.txt"), headers);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(stable_headers(head), stable_headers(get));
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  }
}

TEST_F(DownloadServer, LabelsAndDisposition) {
  const HttpResponse notes = http_get(url("/notes.txt"));
  EXPECT_EQ(notes.header("content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(notes.header("accept-ranges"), "bytes");
  EXPECT_EQ(notes.header("cache-control"), "no-cache");
  // The percent-encoded space becomes a plain space inside the quoted filename.
  EXPECT_EQ(http_get(url("/a%20b.txt")).header("content-disposition"), "inline; filename=\"a b.txt\"");
  EXPECT_EQ(http_get(url("/%C3%BC.txt")).header("content-disposition"),
            "inline; filename=\"\xC3\xBC.txt\"; filename*=UTF-8''%C3%BC.txt");
  // An empty file is still labelled with a UTF-8 charset, as application/octet-stream.
  EXPECT_EQ(http_get(url("/empty.bin")).header("content-type"), "application/octet-stream; charset=UTF-8");
  // A quote escaped, and the name once more in the form no client misreads.
  EXPECT_EQ(http_get(url("/dq%22uote.txt")).header("content-disposition"),
            "inline; filename=\"dq\\\"uote.txt\"; filename*=UTF-8''dq%22uote.txt");
  // Mostly UTF-8 with one stray byte is not UTF-8, and is not called so.
  EXPECT_EQ(http_get(url("/stray.txt")).header("content-type"), "text/plain");
}

TEST_F(DownloadServer, ConditionalRequests) {
  const HttpResponse first = http_get(url("/notes.txt"));
  const std::string etag = first.header("etag").value_or("?");
  const std::string date = first.header("last-modified").value_or("?");

  // A 304 keeps the tag and the caching rule a cache refreshes its copy with, over both protocols;
  // nothing about a body.
  for (const auto version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    for (const std::string& condition : {"If-None-Match: " + etag, "If-Modified-Since: " + date}) {
      SCOPED_TRACE(condition);
      const HttpResponse cached = request("GET", url("/notes.txt"), {condition}, version);
      EXPECT_EQ(cached.status, 304);
      EXPECT_EQ(cached.header("etag"), etag);
      EXPECT_EQ(cached.header("cache-control"), "no-cache");
      EXPECT_FALSE(cached.has_header("content-type"));
      EXPECT_FALSE(cached.has_header("content-length"));
      EXPECT_FALSE(cached.has_header("content-disposition"));
      EXPECT_TRUE(cached.body.empty());
    }
  }
  EXPECT_EQ(request("HEAD", url("/notes.txt"), {"If-Modified-Since: " + date}).status, 304);
  // "0-0" cannot be the current tag of a 10-byte file, so If-Match fails with 412.
  EXPECT_EQ(request("GET", url("/notes.txt"), {"If-Match: \"0-0\""}).status, 412);

  const HttpResponse ranged = request("GET", url("/notes.txt"), {"Range: bytes=0-1", "If-Range: " + etag});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "01");
  // If-Range with a tag that does not match makes the server ignore the Range and send the whole
  // file.
  EXPECT_EQ(request("GET", url("/notes.txt"), {"Range: bytes=0-1", "If-Range: \"0-0\""}).body, "0123456789");

  // A zero-length file has no byte to satisfy any range, so the answer is 416 with "*" in place of
  // a range.
  const HttpResponse refused = request("GET", url("/empty.bin"), {"Range: bytes=0-"});
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.header("content-range"), "bytes */0");
}

TEST_F(DownloadServer, HashOfAnEmptyFile) {
  const HttpResponse r = http_get(url("/empty.bin?hash"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The served digest of the 1 MiB file must equal the one computed here over the same bytes.
  EXPECT_EQ(http_get(url("/data.bin?hash")).body, sha256_hex(data_));
}

TEST(DownloadModes, SingleFile) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "only me");
  // The served path is a file, not a folder, so the server runs in single-file mode.
  Server server(ServerConfig{{(dir.path() / "a.txt").string()}, {}, false});
  for (const char* path : {"/", "/a.txt"}) {
    SCOPED_TRACE(path);
    const HttpResponse r = http_get(server.url(path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "only me");
  }
  // In single-file mode DELETE returns the file's content, as a GET would.
  EXPECT_EQ(request("DELETE", server.url("/")).body, "only me");
  const HttpResponse options = request("OPTIONS", server.url("/"));
  EXPECT_EQ(options.status, 200);
  EXPECT_TRUE(options.body.empty());
  EXPECT_TRUE(options.has_header("etag"));
  // Apart from "/" and the file's own name, every path is 404.
  EXPECT_EQ(http_get(server.url("/b")).status, 404);
}

TEST(DownloadModes, SingleFileNamedWithQuotesAndABackslash) {
  // A file served on its own: its name goes out escaped in the quoted form and exact in the
  // extended one.
  TempDir dir;
  const fs::path file = dir.path() / "a \"b\" \\c.txt";
  write_file(file, "quoted");
  Server server(ServerConfig{{file.string()}, {}, false});
  // %20, %22 and %5C are the encoded space, double quote and backslash of the file's name.
  for (const char* path : {"/", "/a%20%22b%22%20%5Cc.txt"}) {
    SCOPED_TRACE(path);
    const HttpResponse r = http_get(server.url(path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "quoted");
    EXPECT_EQ(r.header("content-disposition"),
              "inline; filename=\"a \\\"b\\\" \\\\c.txt\"; filename*=UTF-8''a%20%22b%22%20%5Cc.txt");
  }
}

TEST(DownloadModes, IndexPagesAndSinglePageFallback) {
  Server index(ServerConfig{{"--render-index"}});
  write_file(index.root() / "index.html", "<p>home</p>");
  fs::create_directory(index.root() / "empty");
  const HttpResponse home = http_get(index.url("/"));
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>home</p>");
  EXPECT_EQ(home.header("content-type"), "text/html; charset=UTF-8");
  // A folder without index.html gets 404 under --render-index.
  EXPECT_EQ(http_get(index.url("/empty/")).status, 404);

  Server spa(ServerConfig{{"--render-spa"}});
  write_file(spa.root() / "index.html", "<p>app</p>");
  // A route with no file behind it gets the root index.html in single-page mode.
  EXPECT_EQ(http_get(spa.url("/some/route")).body, "<p>app</p>");
  // /missing.js is still answered with 404 rather than the page.
  EXPECT_EQ(http_get(spa.url("/missing.js")).status, 404);
}

}  // namespace
}  // namespace tovu::e2e
