/*
 * Tests the upload side in two layers: table checks of the pure range parser and mode choice, then
 * real uploads into a temporary folder. Those uploads run as coroutines on a private io_context,
 * with a one-thread pool for the blocking calls. Each upload is fed by a ScriptedBody that can
 * break off after its last byte. A test then checks file contents, permissions and, through
 * tree(), that no work file is left behind. The deletion, folder-making and copying calls are
 * driven directly without a coroutine.
 */
#include "server/writing/upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Each row is a header value, the file size, and the expected kind and offset. "bytes=-10" on 100
// bytes is the last ten bytes, so the offset is 90. "bytes=100-" on 100 bytes and "bytes=0-" on an
// empty file are refused because their start is not inside the file, while "append" on an empty
// file gives 0.
TEST(UpdateRange, FormsAgainstAHundredByteFile) {
  using Kind = UpdateRange::Kind;
  struct Case {
    std::optional<std::string> value;
    std::uint64_t size;
    Kind kind;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {std::nullopt, 100, Kind::Absent, 0},
      {"append", 100, Kind::Offset, 100},
      {"append", 0, Kind::Offset, 0},
      {"bytes=10-", 100, Kind::Offset, 10},
      {"bytes=10-20", 100, Kind::Offset, 10},
      {"bytes=-10", 100, Kind::Offset, 90},
      {"bytes=50-60,0-5", 100, Kind::Offset, 50},  // the first range counts
      {"bytes=99-", 100, Kind::Offset, 99},
      // Only "append" may write past the end; a range must start inside the file.
      {"bytes=100-", 100, Kind::Invalid, 0},
      {"bytes=0-", 0, Kind::Invalid, 0},
      {"Append", 100, Kind::Invalid, 0},
      {" append", 100, Kind::Invalid, 0},
      {"append\x7f", 100, Kind::Invalid, 0},
      {"bytes=1\xc3\xa9-", 100, Kind::Invalid, 0},
      {"", 100, Kind::Invalid, 0},
      {"10-", 100, Kind::Invalid, 0},
  };
  // The trace prints the header value on failure; the offset is only compared for Offset rows,
  // since other kinds leave it 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    Headers headers;
    if (c.value) headers.emplace_back("x-update-range", *c.value);
    const UpdateRange got = parse_update_range(headers, c.size);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == Kind::Offset) {
      EXPECT_EQ(got.offset, c.offset);
    }
  }
  // No offset means a PUT (Create); an offset equal to the size appends; a smaller one writes over
  // existing bytes.
  EXPECT_EQ(upload_mode(std::nullopt, 5), UploadMode::Create);
  EXPECT_EQ(upload_mode(5, 5), UploadMode::Append);
  EXPECT_EQ(upload_mode(2, 5), UploadMode::WriteAt);
}

// A request body handed out in pieces of up to |piece| bytes, of |size| bytes of a repeating
// pattern; with |fail| it breaks off there like a client that goes away.
class ScriptedBody final : public BodyReader {
 public:
  // The default piece of 100,000 bytes makes a 3 MiB body arrive in 32 reads; a piece of 1 gives
  // one byte per read.
  ScriptedBody(std::string content, bool fail = false, std::size_t piece = 100'000)
      : content_(std::move(content)), fail_(fail), piece_(piece) {}
  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    // A failing body throws only after all of |content| has been handed out, so the whole content
    // has reached the server before the break.
    if (pos_ == content_.size()) {
      if (fail_) throw std::system_error(std::make_error_code(std::errc::connection_reset));
      co_return 0;
    }
    // Each read gives the smallest of the caller's buffer, the piece size and what is left, so the
    // last piece may be short.
    const std::size_t n = std::min({out.size(), piece_, content_.size() - pos_});
    std::memcpy(out.data(), content_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string content_;
  bool fail_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

class Upload : public testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the process id so that separate test processes do not share it;
    // removing it first clears anything left by an earlier run with the same id.
    dir_ = fs::temp_directory_path() / ("tovu_upload_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs an upload of |body| to |path|; the status, or 0 when it failed.
  unsigned run(const fs::path& path, std::optional<std::uint64_t> offset, ScriptedBody body) {
    // The current size is passed to upload as the PATCH code needs it, and is 0 for a target that
    // is not there.
    std::error_code size_error;
    const auto size = fs::exists(path) ? fs::file_size(path, size_error) : 0;
    const RootDir root(dir_, false);
    const std::string rel = path.lexically_relative(dir_).string();
    // upload runs as a coroutine on ctx_ and hands its blocking work to pool_. The future carries
    // either its Response or the exception it threw.
    auto fut = asio::co_spawn(ctx_, upload(pool_, root, rel, offset, body, size), asio::use_future);
    // An io_context whose run() has already returned stays stopped until restarted, so each upload
    // after the first needs this before run().
    ctx_.restart();
    ctx_.run();
    try {
      // get() rethrows what upload threw; its message is kept in error_ so tests can check that it
      // names the path.
      return fut.get().status;
    } catch (const std::exception& e) {
      error_ = e.what();
      return 0;
    }
  }

  // Everything left in |dir_| (relative names), so stray work files show up.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      names.push_back(entry.path().lexically_relative(dir_).string());
    }
    // Directory iteration order is unspecified, so the names are sorted before being compared with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string error_;
  asio::io_context ctx_;
  // One thread is enough for the blocking file calls, and it keeps their order fixed.
  asio::thread_pool pool_{1};
};

TEST_F(Upload, PutCreatesParentsAndReplacesWholeFiles) {
  // 3 << 20 is 3,145,728 bytes, which spans many 100,000-byte pieces.
  const std::string big(3 << 20, 'b');  // several pieces, written off the request's thread
  EXPECT_EQ(run(dir_ / "a/b/c.txt", std::nullopt, ScriptedBody(big)), 201u);
  EXPECT_TRUE(read(dir_ / "a/b/c.txt") == big);

  write(dir_ / "old.txt", "the old content, longer than the new");
  ::chmod((dir_ / "old.txt").c_str(), 0751);
  // The 0751 mode set just before must survive the replacement, although the PUT writes a new
  // file.
  EXPECT_EQ(run(dir_ / "old.txt", std::nullopt, ScriptedBody("new")), 201u);
  EXPECT_EQ(read(dir_ / "old.txt"), "new");
  // Overwriting keeps the file's permissions.
  EXPECT_EQ(fs::status(dir_ / "old.txt").permissions(), static_cast<fs::perms>(0751));

  EXPECT_EQ(run(dir_ / "empty.txt", std::nullopt, ScriptedBody("")), 201u);
  EXPECT_EQ(read(dir_ / "empty.txt"), "");
  // Only the targets and their folders remain: no work file from the three PUTs is left in the
  // tree.
  EXPECT_EQ(tree(), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "empty.txt", "old.txt"}));
}

// The link stays a link and its target gets the new content, so a PUT resolves a link at the
// target instead of replacing it.
TEST_F(Upload, PutThroughALinkWritesItsTarget) {
  write(dir_ / "real.txt", "old");
  fs::create_symlink("real.txt", dir_ / "link.txt");
  EXPECT_EQ(run(dir_ / "link.txt", std::nullopt, ScriptedBody("new")), 201u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read(dir_ / "real.txt"), "new");
}

TEST_F(Upload, BrokenPutKeepsTheOldFileOrALargePartial) {
  write(dir_ / "keep.txt", "precious");
  // One MiB is below kPartialUploadLimit, so the broken upload leaves the old file whole, and the
  // error names the target.
  EXPECT_EQ(run(dir_ / "keep.txt", std::nullopt, ScriptedBody(std::string(1 << 20, 'x'), true)), 0u);
  EXPECT_EQ(read(dir_ / "keep.txt"), "precious");
  EXPECT_NE(error_.find("keep.txt"), std::string::npos) << error_;

  // A small broken PUT to a new name leaves no file at all.
  EXPECT_EQ(run(dir_ / "small.bin", std::nullopt, ScriptedBody(std::string(1000, 'x'), true)), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "small.bin"));

  // From the limit on, what arrived stays under the target's name so the upload can be resumed.
  const std::string partial(kPartialUploadLimit, 'p');
  // Exactly kPartialUploadLimit bytes (20 MiB) arrive before the break, so they are kept under the
  // target's name. A PATCH at that offset then completes the file.
  EXPECT_EQ(run(dir_ / "large.bin", std::nullopt, ScriptedBody(partial, true)), 0u);
  EXPECT_EQ(fs::file_size(dir_ / "large.bin"), kPartialUploadLimit);
  EXPECT_EQ(run(dir_ / "large.bin", kPartialUploadLimit, ScriptedBody("rest")), 204u);
  EXPECT_TRUE(read(dir_ / "large.bin") == partial + "rest");

  // Neither the failed PUTs nor the resumed one leave a work file in the folder.
  EXPECT_EQ(tree(), (std::vector<std::string>{"keep.txt", "large.bin"}));
}

TEST_F(Upload, PatchAppendsOrOverwritesInPlace) {
  write(dir_ / "f.txt", "0123456789");
  // Offset 10 on a 10-byte file is the append case.
  EXPECT_EQ(run(dir_ / "f.txt", 10, ScriptedBody("abc")), 204u);
  EXPECT_EQ(read(dir_ / "f.txt"), "0123456789abc");
  // Bytes past the body's end keep their content; a body past the old end grows the file.
  EXPECT_EQ(run(dir_ / "f.txt", 2, ScriptedBody("XY", false, 1)), 204u);
  EXPECT_EQ(read(dir_ / "f.txt"), "01XY456789abc");
  // At 11 on the 13-byte file, "1234" overwrites "bc" and adds two bytes, giving 15 bytes.
  EXPECT_EQ(run(dir_ / "f.txt", 11, ScriptedBody("1234")), 204u);
  EXPECT_EQ(read(dir_ / "f.txt"), "01XY456789a1234");
  // A broken PATCH keeps what it wrote.
  EXPECT_EQ(run(dir_ / "f.txt", 15, ScriptedBody("zz", true)), 0u);
  EXPECT_EQ(read(dir_ / "f.txt"), "01XY456789a1234zz");
  // A PATCH never creates its file.
  EXPECT_EQ(run(dir_ / "gone.txt", 0, ScriptedBody("x")), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "gone.txt"));
}

TEST_F(Upload, FailuresToOpenAreErrorsAndLeaveNothing) {
  write(dir_ / "file", "x");
  // A regular file stands where a folder is needed, so the folder above cannot be made.
  EXPECT_EQ(run(dir_ / "file/below.txt", std::nullopt, ScriptedBody("x")), 0u);
  ::mkdir((dir_ / "locked").c_str(), 0555);
  // The folder's mode 0555 refuses writes only to a non-root user, so the check is skipped when
  // running as root.
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_EQ(run(dir_ / "locked/new.txt", std::nullopt, ScriptedBody("x")), 0u);
    EXPECT_NE(error_.find("locked/new.txt"), std::string::npos) << error_;
  }
  // Neither failed PUT left a folder or work file behind.
  EXPECT_EQ(tree(), (std::vector<std::string>{"file", "locked"}));
}

// Links inside the deleted tree and a link at the top both point at "outside". That folder must
// survive, so a deletion that followed links would show up as a missing kept.txt.
TEST_F(Upload, DeleteRemovesLinksAsLinks) {
  fs::create_directories(dir_ / "outside/deep");
  write(dir_ / "outside/deep/kept.txt", "kept");
  fs::create_directories(dir_ / "tree/a/b");
  write(dir_ / "tree/a/b/f.txt", "f");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/a/link-dir");
  fs::create_symlink(dir_ / "outside/deep/kept.txt", dir_ / "tree/link-file");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "top-link");

  const RootDir root(dir_, false);
  delete_path(root, "tree");
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  delete_path(root, "top-link");
  EXPECT_FALSE(fs::is_symlink(dir_ / "top-link"));
  EXPECT_EQ(read(dir_ / "outside/deep/kept.txt"), "kept");

  // Deleting a path that is not there throws instead of returning a status.
  EXPECT_THROW(delete_path(root, "missing"), std::system_error);
  make_directory(root, "x/y/z");
  EXPECT_TRUE(fs::is_directory(dir_ / "x/y/z"));
  create_empty_file(root, "p/q/file");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "p/q/file"));
}

// The copy takes the source's 0700 mode, not the destination's. A copy from a missing source
// throws and leaves dst.sh and the folder as they were.
TEST_F(Upload, CopyReplacesWholeAndKeepsPermissions) {
  write(dir_ / "src.sh", "#!/bin/sh\n");
  ::chmod((dir_ / "src.sh").c_str(), 0700);
  write(dir_ / "dst.sh", "old content");
  const RootDir root(dir_, false);
  copy_file_replacing(root, "src.sh", "dst.sh");
  EXPECT_EQ(read(dir_ / "dst.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir_ / "dst.sh").permissions(), static_cast<fs::perms>(0700));
  EXPECT_THROW(copy_file_replacing(root, "missing", "dst.sh"), std::system_error);
  EXPECT_EQ(read(dir_ / "dst.sh"), "#!/bin/sh\n");
  EXPECT_EQ(tree(), (std::vector<std::string>{"dst.sh", "src.sh"}));
}

}  // namespace
}  // namespace tovu::server
