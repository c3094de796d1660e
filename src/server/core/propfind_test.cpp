// Folder PROPFIND answers: whole when they fit in one piece, streamed from the open folder when
// not, with the same bytes either way.

#include "server/core/propfind.hpp"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/core/file_server.hpp"
#include "server/writing/webdav.hpp"

namespace tovu::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const auth::PathPermTree kReadAll{auth::Permission::ReadOnly, {}};

class Propfind : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovu-propfind-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    settings_.serve_path = root_;
    settings_.log_format = {};
  }
  void TearDown() override { fs::remove_all(root_); }

  void make_files(const fs::path& dir, int count) {
    fs::create_directories(root_ / dir);
    for (int i = 0; i < count; ++i) {
      std::ofstream(root_ / dir / ("file & <" + std::to_string(i) + ">.txt")) << std::string(i % 7, 'x');
    }
  }

  Response propfind(std::string target, std::string depth = "1") {
    // Kept: a streamed body refers to the server, as it does while the server runs.
    if (!server_) server_ = std::make_unique<FileServer>(settings_, running_, pool_);
    FileServer& server = *server_;
    Request req;
    req.method = "PROPFIND";
    req.target = std::move(target);
    req.headers.emplace_back("depth", std::move(depth));
    asio::io_context io;
    auto result = asio::co_spawn(io, server.handle_request(req, ""), asio::use_future);
    io.run();
    return result.get();
  }

  // The body, pulled from a stream in reads of |step| bytes.
  std::string drain(Response& r, std::size_t step) {
    if (const auto* text = std::get_if<std::string>(&r.body)) return *text;
    auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&r.body);
    if (!stream || !*stream) return "<no body>";
    asio::io_context io;
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::string> {
          std::string out;
          std::string buffer(step, '\0');
          while (const std::size_t n = co_await (*stream)->read_some(buffer)) out.append(buffer, 0, n);
          co_return out;
        },
        asio::use_future);
    io.run();
    return result.get();
  }

  // What the answer must hold: every entry read_entries gives, in its order.
  std::string expected(const fs::path& dir, bool depth_one) {
    EntryRules rules{root_, false, nullptr};
    rules.count_folder_entries = false;
    ItemResult self = path_item_of(root_ / dir, root_, rules);
    std::string content = to_dav_xml(*self.item, "/");
    if (depth_one) {
      std::error_code error;
      for (const PathItem& item : read_entries(root_ / dir, root_, kReadAll, rules, error)) {
        if (!item.name.empty()) content += to_dav_xml(item, "/");
      }
    }
    return multistatus_body(content);
  }

  fs::path root_;
  args::Settings settings_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  asio::thread_pool pool_{1};
  std::unique_ptr<FileServer> server_;
};

TEST_F(Propfind, SmallFolderGoesOutWholeWithItsLength) {
  make_files("small", 3);
  fs::create_directory(root_ / "small" / "sub dir");
  Response r = propfind("/small/");
  EXPECT_EQ(r.status, 207u);
  ASSERT_TRUE(std::holds_alternative<std::string>(r.body));
  EXPECT_EQ(body_size(r.body), std::get<std::string>(r.body).size());
  EXPECT_EQ(drain(r, 1), expected("small", true));
}

TEST_F(Propfind, LongFolderStreamsTheSameBytes) {
  // Each element is a few hundred bytes: a few thousand entries take several pieces.
  make_files("long", 2000);
  fs::create_directory(root_ / "long" / "sub");
  std::ofstream(root_ / "long" / std::string("bad\xff name")) << "x";  // no href leads to it: left out
  const std::string want = expected("long", true);
  ASSERT_GT(want.size(), 4 * kPropfindPiece);
  for (const std::size_t step : {std::size_t{1000}, std::size_t{32 * 1024}, std::size_t{1 << 20}}) {
    SCOPED_TRACE(step);
    Response r = propfind("/long", "1");
    EXPECT_EQ(r.status, 207u);
    EXPECT_EQ(*r.header("content-type"), "application/xml; charset=utf-8");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<BodyStream>>(r.body));
    EXPECT_FALSE(body_size(r.body));  // framed by chunks or the end of the stream
    EXPECT_EQ(drain(r, step), want);
  }
  // Depth 0 never reads the folder.
  Response zero = propfind("/long", "0");
  EXPECT_EQ(drain(zero, 100), expected("long", false));
}

TEST_F(Propfind, PiecesStopSoonAfterTheirSize) {
  make_files("d", 50);
  EntryRules rules{root_, false, nullptr};
  rules.count_folder_entries = false;
  std::error_code error;
  EntryCursor cursor(root_ / "d", root_, kReadAll, rules, error);
  ASSERT_FALSE(error);
  std::string all;
  std::string piece;
  int pieces = 0;
  bool more = true;
  while (more) {
    piece.clear();
    more = append_dav_entries(piece, cursor, "/", 2000);
    // Never more than one element past the piece's size.
    if (more) {
      EXPECT_LT(piece.size(), 2000u + 400u);
    }
    all += piece;
    ++pieces;
  }
  EXPECT_GT(pieces, 5);
  std::string whole;
  for (const PathItem& item : read_entries(root_ / "d", root_, kReadAll, rules, error)) {
    whole += to_dav_xml(item, "/");
  }
  EXPECT_EQ(all, whole);
}

TEST_F(Propfind, CursorOnAMissingFolderGivesNothing) {
  std::error_code error;
  EntryRules rules{root_, false, nullptr};
  EntryCursor cursor(root_ / "missing", root_, kReadAll, rules, error);
  EXPECT_TRUE(error);
  PathItem item;
  EXPECT_FALSE(cursor.next(item));
}

}  // namespace
}  // namespace tovu::server
