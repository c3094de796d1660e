/*
 * Checks the age rule, the abandonment rule at its edges, and the sweep on a real temporary tree:
 * removal at any depth, what is kept, links left alone, and an early stop. The fixture dates each
 * file against a fixed now_ rather than the real clock, so results do not depend on when the test
 * runs.
 */
#include "server/writing/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(Leftovers, AgeIsManyStallsAndAtLeastAnHour) {
  // A 60 s stall gives 600 s, which is under the hour floor; 600 s gives 6000 s, which is over it.
  EXPECT_EQ(leftover_age(60), std::chrono::hours(1));
  EXPECT_EQ(leftover_age(1), std::chrono::hours(1));
  EXPECT_EQ(leftover_age(600), seconds(6000));
  EXPECT_EQ(leftover_age(86400), seconds(864000));
}

TEST(Leftovers, OnlyWorkFilesUntouchedForTheWholeAgeAreAbandoned) {
  // The half second lets the cases check the nanosecond borrow.
  const timespec now{1'000'000, 500'000'000};
  const seconds age(3600);
  struct Case {
    const char* name;
    timespec mtime;
    bool abandoned;
  };
  // The first case is exactly 3600 s idle and counts, so the boundary is inclusive; the third, one
  // nanosecond later, borrows a second and falls to 3599.
  const Case cases[] = {
      {".tovu-part-0123456789abcdef", {now.tv_sec - 3600, 500'000'000}, true},
      {".tovu-part-0123456789abcdef", {now.tv_sec - 86400, 0}, true},
      // A hair short of the age: still someone's upload.
      {".tovu-part-0123456789abcdef", {now.tv_sec - 3600, 500'000'001}, false},
      {".tovu-part-0123456789abcdef", {now.tv_sec - 10, 0}, false},
      // Written "later" by a host whose clock runs ahead.
      {".tovu-part-0123456789abcdef", {now.tv_sec + 600, 0}, false},
      // Anything else is the user's, however old.
      {"report.bin", {0, 0}, false},
      {"tovu-part-0123", {0, 0}, false},
      {".tovu-par", {0, 0}, false},
  };
  for (const auto& c : cases) {
    // The names repeat, so the trace adds the modification second to tell failing cases apart.
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.mtime.tv_sec));
    EXPECT_EQ(is_abandoned_work_file(c.name, c.mtime, now, age), c.abandoned);
  }
}

class LeftoverSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps concurrent runs from sharing a folder.
    root_ = fs::temp_directory_path() / ("tovu-leftovers-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    // A sibling of the root, reachable from inside only through the links the tests make.
    outside_ = root_.string() + "-outside";
    fs::create_directories(outside_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(outside_);
  }

  // Writes |rel| below |base| and dates its last write |age_seconds| before now_.
  void write_aged(const fs::path& base, const std::string& rel, std::int64_t age_seconds) {
    const fs::path path = base / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "bytes";
    const timespec times[2] = {{now_.tv_sec - age_seconds, 0}, {now_.tv_sec - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::size_t sweep() {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::size_t removed = sweep_leftovers(fd, now_, seconds(3600), running_);
    ::close(fd);
    return removed;
  }

  fs::path root_;
  fs::path outside_;
  // Far from the real clock; write_aged dates every file against it.
  timespec now_{2'000'000'000, 0};
  std::atomic<bool> running_{true};
};

TEST_F(LeftoverSweep, RemovesStaleWorkFilesAtAnyDepthAndKeepsTheRest) {
  write_aged(root_, ".tovu-part-aaaaaaaaaaaaaaaa", 7200);
  write_aged(root_, "a/b/c/.tovu-part-bbbbbbbbbbbbbbbb", 7200);
  write_aged(root_, ".hidden/.tovu-part-cccccccccccccccc", 86400);
  // A transfer still writing this one.
  write_aged(root_, "a/.tovu-part-dddddddddddddddd", 30);
  write_aged(root_, "a/b/old report.bin", 86400 * 365);
  // A folder named like a work file is the user's.
  fs::create_directories(root_ / ".tovu-part-folder");
  write_aged(root_, ".tovu-part-folder/kept.txt", 86400);

  // The three stale work files go; the 30 s one is under the 3600 s age, and the folder named like
  // a work file is entered, not removed.
  EXPECT_EQ(sweep(), 3u);
  EXPECT_FALSE(fs::exists(root_ / ".tovu-part-aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(fs::exists(root_ / "a/b/c/.tovu-part-bbbbbbbbbbbbbbbb"));
  EXPECT_FALSE(fs::exists(root_ / ".hidden/.tovu-part-cccccccccccccccc"));
  EXPECT_TRUE(fs::exists(root_ / "a/.tovu-part-dddddddddddddddd"));
  EXPECT_TRUE(fs::exists(root_ / "a/b/old report.bin"));
  EXPECT_TRUE(fs::exists(root_ / ".tovu-part-folder/kept.txt"));
  // Emptied folders stay, since the sweep removes only files.
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
}

TEST_F(LeftoverSweep, NeverFollowsALink) {
  write_aged(outside_, ".tovu-part-eeeeeeeeeeeeeeee", 86400);
  write_aged(outside_, "deep/.tovu-part-ffffffffffffffff", 86400);
  fs::create_directory_symlink(outside_ / "deep", root_ / "linked folder");
  // A link named like a work file is removed as nothing: its target stays, and so does the link.
  fs::create_symlink(outside_ / ".tovu-part-eeeeeeeeeeeeeeee", root_ / ".tovu-part-1111111111111111");

  // The directory link is not entered and the file link is not a regular file, so nothing counts.
  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(fs::exists(outside_ / ".tovu-part-eeeeeeeeeeeeeeee"));
  EXPECT_TRUE(fs::exists(outside_ / "deep/.tovu-part-ffffffffffffffff"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".tovu-part-1111111111111111"));
}

TEST_F(LeftoverSweep, StopsWhenTheServerStops) {
  write_aged(root_, ".tovu-part-aaaaaaaaaaaaaaaa", 7200);
  // The flag is false before the first entry is read, so even a stale file survives.
  running_ = false;
  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(fs::exists(root_ / ".tovu-part-aaaaaaaaaaaaaaaa"));
}

}  // namespace
}  // namespace tovu::server
