/*
 * Exercises FileCache's bounds and eviction order, recently_changed's cut-off, and the cache
 * working with a live ChangeWatch on a temporary folder. The eviction tests build entries with
 * facts_of, whose start bytes set each entry's cost. The watch tests insert an entry, confirm it
 * so it becomes watched, change the file system, and check whether the next find_current drops it.
 * They skip where the temporary folder's file system does not report every change.
 */
#include "server/downloads/file_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "server/freshness/change_watch.hpp"

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

// Only the inode and start bytes are set: the bytes drive the entry's cost in insert, and distinct
// inodes show which facts a key holds.
FileFacts facts_of(std::size_t bytes, std::uint64_t ino = 1) {
  FileFacts f;
  f.identity.ino = ino;
  f.start_bytes.assign(bytes, 'x');
  return f;
}

TEST(FileCache, LeastRecentlyUsedGoesFirst) {
  FileCache cache(3, 1 << 20);
  cache.insert("a", facts_of(10, 1));
  cache.insert("b", facts_of(10, 2));
  cache.insert("c", facts_of(10, 3));
  ASSERT_NE(cache.find("a"), nullptr);  // a is now the most recent; b the least
  // A fourth entry against a bound of three drops the least recently used one, b, before d goes
  // in.
  cache.insert("d", facts_of(10, 4));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("b"), nullptr);
  for (const char* kept : {"a", "c", "d"}) EXPECT_NE(cache.find(kept), nullptr) << kept;

  // Replacing an entry keeps one entry for the key, with the new facts.
  cache.insert("c", facts_of(10, 30));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("c")->identity.ino, 30u);
  cache.erase("c");
  EXPECT_EQ(cache.find("c"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(FileCache, BytesStayWithinTheirBound) {
  FileCache cache(100, 64 * 1024);
  // Each entry costs 16 KiB of start bytes plus sizeof(Entry), kEntryOverhead and its key, so a
  // fourth would pass 64 KiB; each insert drops the oldest, leaving file17 to file19.
  for (int i = 0; i < 20; ++i) cache.insert("file" + std::to_string(i), facts_of(16 * 1024));
  EXPECT_LE(cache.bytes(), cache.max_bytes());
  EXPECT_EQ(cache.size(), 3u);  // three 16 KiB entries and their keys fit in 64 KiB, four do not
  EXPECT_NE(cache.find("file19"), nullptr);

  // An entry that alone exceeds the bound is not kept, and costs no other entry its place.
  cache.insert("huge", facts_of(128 * 1024));
  EXPECT_EQ(cache.find("huge"), nullptr);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(FileCache, AScanOfManyFilesDoesNotGrowIt) {
  FileCache cache(kFileCacheEntries, kFileCacheBytes);
  for (int i = 0; i < 100'000; ++i) {
    // Costs cycle through 0, 8 and 16 KiB of start bytes, about 8 KiB on average, so 1024 entries
    // stay far under 16 MiB and the entry bound is the one that ends the growth.
    cache.insert("/srv/tree/" + std::to_string(i), facts_of(static_cast<std::size_t>(i % 3) * 8 * 1024));
    ASSERT_LE(cache.size(), kFileCacheEntries);
    ASSERT_LE(cache.bytes(), kFileCacheBytes);
  }
  EXPECT_EQ(cache.size(), kFileCacheEntries);
  EXPECT_NE(cache.find("/srv/tree/99999"), nullptr);
  // The first key went in long before the last 1024 and was pushed out.
  EXPECT_EQ(cache.find("/srv/tree/0"), nullptr);
}

TEST(FileCache, RecentChangesAreNotTrusted) {
  FileIdentity id;
  id.ctime_sec = 1000;
  const struct {
    std::int64_t now;
    bool recent;
  } cases[] = {{1000, true}, {1001, true}, {1002, false}, {5000, false}, {999, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(recently_changed(id, {c.now, 0}), c.recent);
  }
}

// The cache and the change watch together: a watched entry is dropped on a change and vouched
// for without a probe until then.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A named change made under the case folder, and whether it must drop the watched entry for a/f.
struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& dir)> change;
  bool drops;
};

TEST(ChangeWatch, AWatchedEntryGoesWithTheFirstChangeOnItsPath) {
  // The process id in the name keeps concurrent runs from sharing a folder.
  const fs::path base = fs::temp_directory_path() / ("tovu-watch-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const ChangeCase cases[] = {
      {"written", [](const fs::path& d) { std::ofstream(d / "a/f", std::ios::app) << "more"; }, true},
      {"truncated", [](const fs::path& d) { fs::resize_file(d / "a/f", 1); }, true},
      {"rights changed", [](const fs::path& d) { fs::permissions(d / "a/f", fs::perms::owner_read); }, true},
      {"replaced by rename",
       [](const fs::path& d) {
         write_text(d / "a/g", "new");
         // The rename puts a different inode at the watched name.
         fs::rename(d / "a/g", d / "a/f");
       },
       true},
      {"removed", [](const fs::path& d) { fs::remove(d / "a/f"); }, true},
      {"written through another name",
       [](const fs::path& d) {
         // The second name lies outside the watched folder, so only the watch on the file itself
         // can see this write.
         fs::create_hard_link(d / "a/f", d / "other");
         std::ofstream(d / "other", std::ios::app) << "more";
       },
       true},
      {"folder renamed", [](const fs::path& d) { fs::rename(d / "a", d / "b"); }, true},
      {"folder made unreadable", [](const fs::path& d) { fs::permissions(d / "a", fs::perms::none); }, true},
      {"folder swapped for a link",
       [](const fs::path& d) {
         // After this, the path reaches f only through a link.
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
      // Starting true shows that find_current really sets it to false.
      bool vouched = true;
      ASSERT_NE(cache.find_current(key, 0, 0, vouched), nullptr);
      EXPECT_FALSE(vouched);  // not watched yet
      const auto probe = [&] { return probe_file(root, "a/f"); };
      // The probe lambda is what confirm calls after the watches are in place, to catch a change
      // made before they began.
      ASSERT_TRUE(cache.confirm(key, 0, true, probe));
      // The skip comes after confirm, which returns true without watching where the system does
      // not report every change.
      if (!reports_all_changes(key.c_str())) GTEST_SKIP() << "the temporary folder's file system raises no notifications";
      ASSERT_EQ(cache.watched(), 1u);
      // 10 ms after the probe at 0 is under kRecheckMillis, so the watch alone vouches; at 1000 ms
      // the difference is no longer below it.
      ASSERT_NE(cache.find_current(key, 10, 0, vouched), nullptr);
      EXPECT_TRUE(vouched);
      ASSERT_NE(cache.find_current(key, kRecheckMillis, 0, vouched), nullptr);
      EXPECT_FALSE(vouched) << "a watched entry is still probed now and then";

      c.change(dir);
      // A reads count of 0 forces a look, so any notification from the change is taken in before
      // the lookup.
      EXPECT_EQ(cache.find_current(key, 10, 0, vouched) == nullptr, c.drops);
    }
    EXPECT_EQ(watch.watch_count(), 0u) << "every watch is given back";
    std::error_code ignored;
    // Rights are given back to folder a in case a change took them, so remove_all can enter it;
    // the error is ignored because a may have been renamed away.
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
  // This look records the current read count in looked_at_reads_.
  ASSERT_NE(cache.find_current(key, 10, first, vouched), nullptr);  // looks: nothing changed
  std::ofstream(dir / "f", std::ios::app) << "more";
  // A request read before that look was answered as of the look; its client cannot have waited
  // for this change, which came later.
  EXPECT_NE(cache.find_current(key, 10, first, vouched), nullptr);
  count_client_read();  // a request read now may follow the change: it gets a look of its own
  // The count is now one higher than the recorded one, so a look is taken and the write's
  // notification drops the entry.
  EXPECT_EQ(cache.find_current(key, 10, client_reads(), vouched), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tovu::server
