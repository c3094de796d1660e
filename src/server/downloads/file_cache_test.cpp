#include "server/downloads/file_cache.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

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
    cache.insert("/srv/tree/" + std::to_string(i), facts_of(static_cast<std::size_t>(i % 3) * 8 * 1024));
    ASSERT_LE(cache.size(), kFileCacheEntries);
    ASSERT_LE(cache.bytes(), kFileCacheBytes);
  }
  EXPECT_EQ(cache.size(), kFileCacheEntries);
  EXPECT_NE(cache.find("/srv/tree/99999"), nullptr);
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

}  // namespace
}  // namespace tovu::server
