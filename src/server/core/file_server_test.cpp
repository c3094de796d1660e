/*
 * Drives FileServer's download routes end to end through handle_request. Each test writes a small
 * tree under the system temp folder, adjusts settings_, and sends requests that run on a private
 * io_context, with blocking file work going to a one-thread pool. The server is built lazily from
 * the settings as they stand at the first request, so a test that changes settings_ afterwards
 * resets server_ first. Bodies are read back the same way whether they come as text or as a range
 * of an open file.
 */
#include "server/core/file_server.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace asio = boost::asio;

// The routes that end in a download, through the whole request handler.
class DownloadModes : public testing::Test {
 protected:
  // An empty request body: the first read returns 0 bytes, which ends it.
  struct NoBody final : BodyReader {
    asio::awaitable<std::size_t> read_some(std::span<char>) override { co_return 0; }
  };

  void SetUp() override {
    // The process id keeps parallel test runs in separate folders; TearDown removes the whole
    // tree.
    root_ = std::filesystem::temp_directory_path() / ("tovu_modes_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "site");
    std::filesystem::create_directories(root_ / "plain");
    std::filesystem::create_directories(root_ / "assets");
    write("a.txt", "hello");
    write("site/index.html", "<p>site</p>");
    write("index.html", "<p>root</p>");
    // FileServer's constructor reads this page and throws StartupError if it cannot, once
    // settings_.assets points here.
    write("assets/index.html", "__ASSETS_PREFIX__");
    write("assets/index.js", "// mine");
    settings_.serve_path = root_;
    settings_.log_format = {};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  Response request(const std::string& method, const std::string& target, Headers headers = {}) {
    // The running flag starts true, so the server behaves as started.
    if (!server_) server_ = std::make_unique<FileServer>(settings_, std::make_shared<std::atomic<bool>>(true), pool_);
    Request req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    NoBody body;
    req.body = &body;
    // restart() is needed because the previous run() left the context stopped. run() returns once
    // the coroutine ends, so |body| on this frame outlives every read, and fut.get() rethrows any
    // escaped exception.
    auto fut = asio::co_spawn(ctx_, server_->handle_request(req, ""), asio::use_future);
    ctx_.restart();
    ctx_.run();
    return fut.get();
  }

  // A FileBody yields only its |length| bytes from |offset|, so a range answer shows exactly the
  // bytes sent; a HEAD answer's monostate body gives "".
  static std::string text(const Response& r) {
    if (auto* t = std::get_if<std::string>(&r.body)) return *t;
    if (auto* f = std::get_if<FileBody>(&r.body)) {
      std::string out(f->length, '\0');
      EXPECT_EQ(::pread(f->file->fd(), out.data(), out.size(), static_cast<off_t>(f->offset)),
                static_cast<ssize_t>(out.size()));
      return out;
    }
    return {};
  }

  std::filesystem::path root_;
  args::Settings settings_;
  asio::io_context ctx_;
  asio::thread_pool pool_{1};
  std::unique_ptr<FileServer> server_;
};

TEST_F(DownloadModes, FilesAndDigests) {
  Response r = request("GET", "/a.txt");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(text(r), "hello");
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=UTF-8");
  // Digests stay refused (403) until allow_hash is set and the server rebuilt.
  EXPECT_EQ(request("GET", "/a.txt?hash").status, 403u);

  settings_.allow_hash = true;
  server_.reset();
  Response hash = request("GET", "/a.txt?hash");
  EXPECT_EQ(text(hash), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  Response head = request("HEAD", "/a.txt?hash");
  // HEAD reports the 64 hex characters of the digest without sending them.
  EXPECT_EQ(*head.header("content-length"), "64");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(head.body));
}

TEST_F(DownloadModes, SingleFileAnswersItsThreeUrlsWhateverTheMethod) {
  settings_.serve_path = root_ / "a.txt";
  settings_.path_is_file = true;
  for (const char* target : {"/", "/a.txt"}) {
    SCOPED_TRACE(target);
    Response r = request("GET", target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(text(r), "hello");
  }
  // In single-file mode even DELETE downloads the file, and OPTIONS answers like HEAD with its
  // 5-byte length.
  EXPECT_EQ(text(request("DELETE", "/")), "hello");
  Response options = request("OPTIONS", "/");
  EXPECT_EQ(*options.header("content-length"), "5");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(options.body));
  EXPECT_EQ(request("GET", "/b").status, 404u);

  settings_.uri_prefix = "/pub/";
  settings_.path_prefix = "pub";
  server_.reset();
  for (const char* target : {"/pub/", "/pub", "/pub/a.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(text(request("GET", target)), "hello");
  }
}

TEST_F(DownloadModes, RenderedDirectories) {
  settings_.render_index = true;
  // Bytes 3 to 5 of "<p>site</p>" are "sit", so the rendered index.html honours ranges.
  Response r = request("GET", "/site/", {{"range", "bytes=3-5"}});
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(text(r), "sit");
  EXPECT_NE(r.header("etag"), nullptr);
  // With no index.html and no try-index, a rendered directory is not found.
  EXPECT_EQ(request("GET", "/plain").status, 404u);
  EXPECT_EQ(request("GET", "/site?zip").status, 200u);  // the page wins over the query
}

TEST_F(DownloadModes, SinglePageFallback) {
  settings_.render_spa = true;
  Response route = request("GET", "/app/settings");
  EXPECT_EQ(route.status, 200u);
  EXPECT_EQ(text(route), "<p>root</p>");
  // Only extensionless routes fall back to the root page; "missing.js" has an extension.
  EXPECT_EQ(request("GET", "/app/missing.js").status, 404u);
  EXPECT_EQ(request("GET", "/app/..x").status, 404u);    // an extension after a leading dot
  EXPECT_EQ(request("GET", "/app/.config").status, 200u);  // a leading dot alone is no extension
}

TEST_F(DownloadModes, AssetsDirectory) {
  settings_.assets = root_ / "assets";
  const std::string prefix = "/" + std::string(FileServer::kAssetsPrefix);
  Response js = request("GET", prefix + "index.js");
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(text(js), "// mine");
  EXPECT_EQ(*js.header("content-type"), "text/javascript; charset=UTF-8");
  EXPECT_EQ(*js.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(*js.header("x-content-type-options"), "nosniff");
  EXPECT_NE(js.header("etag"), nullptr);

  // A missing asset, or a path beneath a file, is 404 without the year-long immutable caching.
  for (const char* name : {"nope.js", "index.js/x"}) {
    SCOPED_TRACE(name);
    Response missing = request("GET", prefix + name);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.header("cache-control"), nullptr);
  }
}

}  // namespace
}  // namespace tovu::server
