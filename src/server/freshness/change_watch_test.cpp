#include "server/freshness/change_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "server/downloads/file_cache.hpp"

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

TEST(ChangeWatch, ANotificationTouchesOnlyPathsThroughIt) {
  // A kept file "/srv/a/f": watches on "/", "/srv" and "/srv/a" on the way, then the file.
  const WatchSet file = {{1, 2, 3, 4}, 3};
  // A listed folder "/srv/a": "/" and "/srv" on the way, then the folder, then two folders in it.
  const WatchSet listing = {{1, 2, 3, 7, 8}, 2};
  const struct {
    int wd;
    const char* name;
    bool file, listing;
  } cases[] = {
      {1, "srv", true, true},     {1, "other", false, false},
      {1, "a", false, false},  // a name counts only at its depth
      {2, "a", true, true},       {2, "b", false, false},
      {3, "f", true, true},       {3, "f2", false, true},  // any entry of a listed folder matters
      {3, "", true, true},  // the folder itself renamed, removed or given new rights
      {4, "", true, false},  // the file written
      {7, "x", false, true},      {8, "", false, true},  // inside a folder the listing counts
      {9, "", false, false},      {9, "f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wd) + " " + c.name);
    EXPECT_EQ(touches(file, "/srv/a/f", WatchEvent{c.wd, IN_CREATE, c.name}), c.file);
    EXPECT_EQ(touches(listing, "/srv/a", WatchEvent{c.wd, IN_CREATE, c.name}), c.listing);
  }
  EXPECT_TRUE(touches(file, "/srv/a/f", WatchEvent{9, IN_Q_OVERFLOW, ""}));
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& dir)> change;
  bool drops;
};

TEST(ChangeWatch, AWatchedEntryGoesWithTheFirstChangeOnItsPath) {
  const fs::path base = fs::temp_directory_path() / ("tovu-watch-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const ChangeCase cases[] = {
      {"written", [](const fs::path& d) { std::ofstream(d / "a/f", std::ios::app) << "more"; }, true},
      {"truncated", [](const fs::path& d) { fs::resize_file(d / "a/f", 1); }, true},
      {"rights changed", [](const fs::path& d) { fs::permissions(d / "a/f", fs::perms::owner_read); }, true},
      {"replaced by rename",
       [](const fs::path& d) {
         write_text(d / "a/g", "new");
         fs::rename(d / "a/g", d / "a/f");
       },
       true},
      {"removed", [](const fs::path& d) { fs::remove(d / "a/f"); }, true},
      {"written through another name",
       [](const fs::path& d) {
         fs::create_hard_link(d / "a/f", d / "other");
         std::ofstream(d / "other", std::ios::app) << "more";
       },
       true},
      {"folder renamed", [](const fs::path& d) { fs::rename(d / "a", d / "b"); }, true},
      {"folder made unreadable", [](const fs::path& d) { fs::permissions(d / "a", fs::perms::none); }, true},
      {"folder swapped for a link",
       [](const fs::path& d) {
         fs::rename(d / "a", d / "b");
         fs::create_directory_symlink(d / "b", d / "a");
       },
       true},
      {"neighbour added", [](const fs::path& d) { write_text(d / "a/g", "x"); }, false},
      {"neighbour folder renamed",
       [](const fs::path& d) {
         fs::create_directory(d / "c");
         fs::rename(d / "c", d / "e");
       },
       false},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / "case";
    fs::create_directories(dir / "a");
    write_text(dir / "a/f", "old");
    const std::string key = (dir / "a/f").native();
    const RootDir root(dir, false);
    ChangeWatch watch;
    ASSERT_TRUE(watch.usable());
    {
      FileCache cache(8, 1 << 20, &watch);
      FileFacts facts;
      facts.identity = *probe_file(root, "a/f");
      cache.insert(key, facts);
      bool vouched = true;
      ASSERT_NE(cache.find_current(key, 0, 0, vouched), nullptr);
      EXPECT_FALSE(vouched);  // not watched yet
      const auto probe = [&] { return probe_file(root, "a/f"); };
      ASSERT_TRUE(cache.confirm(key, 0, true, probe));
      if (!reports_all_changes(key.c_str())) GTEST_SKIP() << "the temporary folder's file system raises no notifications";
      ASSERT_EQ(cache.watched(), 1u);
      ASSERT_NE(cache.find_current(key, 10, 0, vouched), nullptr);
      EXPECT_TRUE(vouched);
      ASSERT_NE(cache.find_current(key, kRecheckMillis, 0, vouched), nullptr);
      EXPECT_FALSE(vouched) << "a watched entry is still probed now and then";

      c.change(dir);
      EXPECT_EQ(cache.find_current(key, 10, 0, vouched) == nullptr, c.drops);
    }
    EXPECT_EQ(watch.watch_count(), 0u) << "every watch is given back";
    std::error_code ignored;
    fs::permissions(dir / "a", fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(base);
  }
}

TEST(ChangeWatch, OneLookCoversTheRequestsReadBeforeIt) {
  const fs::path dir = fs::temp_directory_path() / ("tovu-look-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_text(dir / "f", "old");
  const std::string key = (dir / "f").native();
  if (!reports_all_changes(key.c_str())) GTEST_SKIP() << "the temporary folder's file system raises no notifications";
  const RootDir root(dir, false);
  ChangeWatch watch;
  FileCache cache(8, 1 << 20, &watch);
  FileFacts facts;
  facts.identity = *probe_file(root, "f");
  cache.insert(key, facts);
  ASSERT_TRUE(cache.confirm(key, 0, true, [&] { return probe_file(root, "f"); }));

  bool vouched = false;
  count_client_read();
  const std::uint64_t first = client_reads();
  ASSERT_NE(cache.find_current(key, 10, first, vouched), nullptr);  // looks: nothing changed
  std::ofstream(dir / "f", std::ios::app) << "more";
  // A request read before that look was answered as of the look; its client cannot have waited
  // for this change, which came later.
  EXPECT_NE(cache.find_current(key, 10, first, vouched), nullptr);
  count_client_read();  // a request read now may follow the change: it gets a look of its own
  EXPECT_EQ(cache.find_current(key, 10, client_reads(), vouched), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovu::server
