/*
 * Tests ListingCache on a real temporary folder, skipped where its file system is not one
 * reports_all_changes accepts. The read helper follows the cache's order: begin, read_entries with
 * the scan as observer, then finish, with an optional change made in between. It checks that a
 * kept listing is served, that it expires with age, that a change during a read keeps the listing
 * out, that links are never kept, and that both bounds hold.
 */
#include "server/freshness/listing_cache.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

class ListingCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs from sharing a folder.
    base_ = fs::temp_directory_path() / ("tovu-listings-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "sub");
    if (!reports_all_changes(base_.c_str())) GTEST_SKIP() << "the temporary folder's file system raises no notifications";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Reads |dir| as a listing would, through |cache|, running |meanwhile| halfway.
  std::vector<PathItem> read(ListingCache& cache, const fs::path& dir, const std::function<void()>& meanwhile = {}) {
    // Begun at time 0, so a kept listing is fresh at 10 and stale at kRecheckMillis.
    std::unique_ptr<ListingScan> scan = cache.begin(dir.native(), 0);
    EXPECT_NE(scan, nullptr);
    EntryRules rules{base_, false, nullptr, true, scan.get()};
    std::error_code error;
    std::vector<PathItem> items = read_entries(dir, dir, auth::PathPermTree{auth::Permission::ReadOnly, {}}, rules, error);
    EXPECT_FALSE(error);
    if (meanwhile) meanwhile();
    cache.finish(std::move(scan), items);
    return items;
  }

  fs::path base_;
};

TEST_F(ListingCacheTest, AChangeWhileAFolderIsReadKeepsItFromBeingKept) {
  ListingCache cache(8, 1 << 20);
  const std::vector<PathItem> items = read(cache, base_);
  ASSERT_EQ(cache.find(base_.native(), 10), items);
  EXPECT_EQ(cache.find(base_.native(), ListingCache::kRecheckMillis), std::nullopt) << "too old to trust";

  for (const char* name : {"new.txt", "sub/inner.txt"}) {
    SCOPED_TRACE(name);
    // A file written inside "sub" must spoil the listing too, since folders inside are listed with
    // their counts and times.
    read(cache, base_, [&] { std::ofstream(base_ / name) << "x"; });
    EXPECT_EQ(cache.find(base_.native(), 10), std::nullopt);
  }
}

TEST_F(ListingCacheTest, LinksAreNeverKept) {
  // The link makes the scan's link() run, which spoils it.
  fs::create_directory_symlink(base_ / "sub", base_ / "link");
  ListingCache cache(8, 1 << 20);
  read(cache, base_);
  EXPECT_EQ(cache.find(base_.native(), 10), std::nullopt);
}

TEST_F(ListingCacheTest, BoundsHold) {
  // With room for 3, reading 0 to 4 evicts 0 and 1 from the back and leaves 4 at the front.
  ListingCache cache(3, 1 << 20);
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(base_ / std::to_string(i));
    read(cache, base_ / std::to_string(i));
  }
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find((base_ / "0").native(), 10), std::nullopt);
  EXPECT_NE(cache.find((base_ / "4").native(), 10), std::nullopt);

  // 64 bytes is below the fixed 128 that cost_of charges every listing, so finish keeps nothing.
  ListingCache small(8, 64);  // no listing fits
  read(small, base_);
  EXPECT_EQ(small.size(), 0u);
}

}  // namespace
}  // namespace tovu::server
