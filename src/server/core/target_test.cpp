/*
 * Checks inspect_target against a tree built fresh for each test under the temp folder: a root
 * holding a file, a folder, a FIFO and links that stay inside or lead out, beside an outside
 * folder. Each table case names a relative path and the kind, containment, open handle and
 * link-free resolution it must give with links refused. Two more paths are then checked with links
 * allowed. TearDown removes the whole base, outside folder included.
 */
#include "server/core/target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

// root/ holds a file, a directory, a FIFO and links that stay inside or lead out.
class InspectTarget : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; canonical makes the root match the paths
    // inspect_target resolves.
    base_ = fs::canonical(fs::temp_directory_path()) / ("tovu_target_" + std::to_string(::getpid()));
    root_ = base_ / "root";
    fs::create_directories(root_ / "dir");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "dir" / "f.txt") << "12345";
    std::ofstream(base_ / "outside" / "secret") << "x";
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // abs_in and rel_in lead to dir inside the root; out and secret_link lead to the outside
    // folder.
    fs::create_directory_symlink(root_ / "dir", root_ / "abs_in");  // absolute, but inside
    fs::create_directory_symlink("dir", root_ / "rel_in");
    fs::create_directory_symlink(base_ / "outside", root_ / "out");
    fs::create_symlink(base_ / "outside" / "secret", root_ / "secret_link");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

TEST_F(InspectTarget, KindSizeAndContainment) {
  struct Case {
    const char* rel;
    TargetKind kind;
    bool contained;
    bool open = false;                // a regular file comes back open
    const char* resolved = nullptr;  // where links inside the root lead
  };
  const Case cases[] = {
      {"", TargetKind::Dir, true},
      {"dir", TargetKind::Dir, true},
      {"dir/f.txt", TargetKind::File, true, true},
      {"abs_in/f.txt", TargetKind::File, true, true, "dir/f.txt"},
      {"rel_in/f.txt", TargetKind::File, true, true, "dir/f.txt"},
      {"rel_in", TargetKind::Dir, true, false, "dir"},
      {"dir/missing", TargetKind::Missing, true},
      {"dir/f.txt/below", TargetKind::Missing, true},  // a file used as a folder
      {"rel_in/new/deeper", TargetKind::Missing, true, false, "dir/new/deeper"},
      {"out", TargetKind::Missing, false},
      {"out/secret", TargetKind::Missing, false},
      {"out/new", TargetKind::Missing, false},
      {"secret_link", TargetKind::Missing, false},
      {"fifo", TargetKind::File, true},  // must not block waiting for a writer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Links refused: links met on the way are resolved, and only those that stay inside count as
    // contained.
    TargetMeta meta = inspect_target(RootDir(root_, false), c.rel);
    EXPECT_EQ(meta.kind, c.kind);
    EXPECT_EQ(meta.contained, c.contained);
    EXPECT_EQ(meta.file.handle != nullptr, c.open);
    if (meta.file.handle) {
      EXPECT_EQ(meta.size, static_cast<std::uint64_t>(meta.file.st.st_size));
    }
    // Paths whose links lead out have no resolution to check.
    if (c.contained) {
      EXPECT_EQ(meta.resolved.has_value(), c.resolved != nullptr);
      if (meta.resolved && c.resolved) {
        EXPECT_EQ(meta.resolved->full, c.resolved);
      }
    }
  }
  // With links allowed everything counts as inside.
  const RootDir links_allowed(root_, true);
  EXPECT_TRUE(inspect_target(links_allowed, "out/secret").contained);
  // With links allowed, dir/f.txt is still a regular file, and its five bytes come back as its
  // size.
  EXPECT_EQ(inspect_target(links_allowed, "dir/f.txt").size, 5u);
}

}  // namespace
}  // namespace tovu::server
