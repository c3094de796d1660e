#include "server/paths/root_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

// root/ holds a folder with a file, links that stay inside (relative and absolute), links that
// lead out, and a dangling one; outside/ sits beside it.
class RootDirTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(fs::temp_directory_path()) / ("tovu_root_dir_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "dir");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "dir" / "f.txt") << "inside";
    std::ofstream(base_ / "outside" / "secret") << "outside";
    fs::create_directory_symlink("dir", root_ / "rel_in");
    fs::create_directory_symlink(root_ / "dir", root_ / "abs_in");
    fs::create_symlink("dir/f.txt", root_ / "file_link");
    fs::create_directory_symlink("../outside", root_ / "out");
    fs::create_directory_symlink(base_ / "outside", root_ / "abs_out");
    fs::create_symlink("nowhere", root_ / "dangling");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

TEST_F(RootDirTest, OpenStaysBeneathAndRefusesLinks) {
  const RootDir root(root_, false);
  struct Case {
    const char* rel;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"", 0},
      {"dir/f.txt", 0},
      {"rel_in/f.txt", ELOOP},  // even a link that stays inside: the caller resolves it first
      {"file_link", ELOOP},
      {"out/secret", ELOOP},
      {"abs_out/secret", ELOOP},
      {"../outside/secret", EXDEV},
      {"dir/../../outside/secret", EXDEV},
      {"dir/missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    errno = 0;
    const UniqueFd fd(root.open(c.rel, O_RDONLY));
    EXPECT_EQ(fd ? 0 : errno, c.error);
  }
  // With links allowed, they are followed wherever they lead.
  const RootDir plain(root_, true);
  EXPECT_TRUE(UniqueFd(plain.open("out/secret", O_RDONLY)));
  EXPECT_TRUE(UniqueFd(plain.open("rel_in/f.txt", O_RDONLY)));
}

TEST_F(RootDirTest, ResolveLinksFollowsOnlyLinksThatStayInside) {
  const RootDir root(root_, false);
  struct Case {
    const char* rel;
    const char* entry;  // nullptr: leads out or nowhere
    const char* full;
  };
  const Case cases[] = {
      {"dir/f.txt", "dir/f.txt", "dir/f.txt"},
      {"rel_in/f.txt", "dir/f.txt", "dir/f.txt"},
      {"abs_in/f.txt", "dir/f.txt", "dir/f.txt"},
      {"rel_in", "rel_in", "dir"},  // the link itself is the entry; opening reaches its folder
      {"file_link", "file_link", "dir/f.txt"},
      {"rel_in/new/deeper/x", "dir/new/deeper/x", "dir/new/deeper/x"},  // missing parts kept
      {"out/secret", nullptr, nullptr},
      {"out", nullptr, nullptr},
      {"abs_out/new", nullptr, nullptr},
      {"dangling", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto resolved = root.resolve_links(c.rel);
    ASSERT_EQ(resolved.has_value(), c.entry != nullptr);
    if (resolved) {
      EXPECT_EQ(resolved->entry, c.entry);
      EXPECT_EQ(resolved->full, c.full);
    }
  }
}

TEST_F(RootDirTest, OpenParentCreatesDeepFoldersButNotThroughLinks) {
  const RootDir root(root_, false);
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "level" + std::to_string(i) + "/";
  deep += "file";
  EXPECT_THROW(root.open_parent(deep, false), std::system_error);
  const RootDir::Parent parent = root.open_parent(deep, true);
  EXPECT_EQ(parent.name, "file");
  EXPECT_EQ(::mkdirat(parent.fd.get(), parent.name.c_str(), 0777), 0);
  EXPECT_TRUE(fs::is_directory(root_ / deep));

  // A link on the way stops the walk before anything is made where it leads.
  EXPECT_THROW(root.open_parent("out/new/x", true), std::system_error);
  EXPECT_THROW(root.open_parent("abs_out/x", false), std::system_error);
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
  EXPECT_THROW(root.open_parent("", false), std::system_error);

  EXPECT_EQ(path_depth(""), 0u);
  EXPECT_EQ(path_depth("a"), 1u);
  EXPECT_EQ(path_depth("a/b/c"), 3u);
}

}  // namespace
}  // namespace tovu::server
