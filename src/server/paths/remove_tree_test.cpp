/*
 * Exercises remove_tree on real trees under a per-process temporary folder: a wide and deep mix of
 * files, folders and links, a single file, a top-level link, a missing entry, and a tree thousands
 * of levels deep removed under a lowered descriptor limit. SetUp gives each test the base folder
 * and an O_PATH descriptor of it, which the tests pass as the parent together with the entry's
 * name.
 */
#include "server/paths/remove_tree.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "server/paths/root_dir.hpp"

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

class RemoveTree : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs apart, and remove_all clears whatever an
    // earlier run left.
    base_ = fs::temp_directory_path() / ("tovu_remove_tree_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "kept.txt") << "kept";
    fd_.reset(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_;
  UniqueFd fd_;
};

TEST_F(RemoveTree, RemovesMixedTreesAndLinksAsLinks) {
  // Wide and deep, files beside folders on every level, and links that lead out.
  for (int i = 0; i < 5; ++i) {
    fs::path at = base_ / "tree" / ("branch" + std::to_string(i));
    for (int depth = 0; depth < 20; ++depth, at /= "d") {
      fs::create_directories(at);
      for (int f = 0; f < 3; ++f) std::ofstream(at / ("f" + std::to_string(f))) << "x";
    }
  }
  // Both links point outside the tree; kept.txt surviving shows that links are removed as entries
  // and never followed.
  fs::create_directory_symlink(base_ / "outside", base_ / "tree/branch0/d/out");
  fs::create_symlink(base_ / "outside/kept.txt", base_ / "tree/file-link");
  remove_tree(fd_.get(), "tree", (base_ / "tree").string());
  EXPECT_FALSE(fs::exists(base_ / "tree"));
  EXPECT_TRUE(fs::exists(base_ / "outside/kept.txt"));

  std::ofstream(base_ / "single") << "x";
  remove_tree(fd_.get(), "single", (base_ / "single").string());
  EXPECT_FALSE(fs::exists(base_ / "single"));
  fs::create_directory_symlink(base_ / "outside", base_ / "top-link");
  remove_tree(fd_.get(), "top-link", (base_ / "top-link").string());
  EXPECT_FALSE(fs::is_symlink(base_ / "top-link"));
  EXPECT_TRUE(fs::exists(base_ / "outside/kept.txt"));

  try {
    remove_tree(fd_.get(), "missing", (base_ / "missing").string());
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    // The error text carries the shown path, so the entry's name must appear in it.
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

// A tree far deeper than the descriptors the process may hold: one descriptor per level would run
// out long before the bottom.
TEST_F(RemoveTree, DeepTreeWithFewDescriptors) {
  constexpr int kLevels = 3000;
  {
    UniqueFd at(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::mkdirat(at.get(), "deep", 0777), 0);
    at.reset(::openat(at.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "level", 0777), 0);
      // A file every 100 levels makes the removal meet files beside folders deep down.
      if (i % 100 == 0) {
        const int f = ::openat(at.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(f, 0);
        ::close(f);
      }
      at.reset(::openat(at.get(), "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at);
    }
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // What is open now, plus room for the removal's window and a few more.
  int open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = saved;
  // This leaves room for a window of kOpenRemovalLevels descriptors plus 16 spare, far fewer than
  // the 3000 levels, which could never all be open at once.
  low.rlim_cur = static_cast<rlim_t>(open_now) + kOpenRemovalLevels + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The error is caught rather than asserted, so the saved limit is restored before any check can
  // return early.
  std::string error;
  try {
    remove_tree(fd_.get(), "deep", (base_ / "deep").string());
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(fs::exists(base_ / "deep"));
}

}  // namespace
}  // namespace tovu::server
