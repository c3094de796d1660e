#pragma once

// Folder listings kept between requests. Reading a large folder means a stat per entry, which is
// most of what a listing costs; a kept listing is answered from memory for as long as change
// notification vouches that nothing in it moved: the folder's entries, the folders inside it (whose
// counts and times are listed), and every folder on the way to it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/freshness/change_watch.hpp"
#include "server/listings/listing.hpp"

namespace tovu::server {

// A folder being read for keeping: its watches are in place before the first entry is read, so
// any change made while it is read shows up and spoils it.
class ListingScan : public ScanObserver {
 public:
  ~ListingScan() override;
  ListingScan(const ListingScan&) = delete;
  ListingScan& operator=(const ListingScan&) = delete;
  void entry(const std::string& path, bool folder) override;
  void link() override;

 private:
  friend class ListingCache;
  ListingScan(class ListingCache& cache, std::string dir, WatchSet watches, std::int64_t started_ms)
      : cache_(cache), dir_(std::move(dir)), watches_(std::move(watches)), started_ms_(started_ms) {}
  class ListingCache& cache_;
  std::string dir_;
  WatchSet watches_;
  std::int64_t started_ms_;
  bool spoiled_ = false;  // under the cache's lock
  bool open_ = true;      // not yet finished: registered with the cache, holding its watches
};

// The bounds of a process's kept listings.
inline constexpr std::size_t kKeptListings = 64;
inline constexpr std::size_t kKeptListingBytes = 16 * 1024 * 1024;

class ListingCache {
 public:
  // A kept listing is read afresh after this long even without notification, for what raises
  // none (writes through a shared memory mapping, a mount over a folder).
  static constexpr std::int64_t kRecheckMillis = 1000;
  // Watches one listing may take: a folder with more folders inside it is read every time.
  static constexpr std::size_t kMaxWatches = 4096;

  ListingCache(std::size_t max_entries, std::size_t max_bytes);
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The kept entries of the folder |dir| (an absolute path) as of |now_ms| (a monotonic clock),
  // after taking in every notification so far; nullopt when none are kept.
  std::optional<std::vector<PathItem>> find(std::string_view dir, std::int64_t now_ms);

  // Starts a read of |dir| meant for keeping; nullptr when it cannot be watched (no notification
  // on its file system, no watch to spare). Any thread may call these.
  std::unique_ptr<ListingScan> begin(const std::string& dir, std::int64_t now_ms);
  // Keeps |items|, what |scan| read, unless a change came in while it was read.
  void finish(std::unique_ptr<ListingScan> scan, const std::vector<PathItem>& items);

  std::size_t size() const;

 private:
  friend class ListingScan;
  struct Entry {
    std::string dir;
    std::vector<PathItem> items;
    WatchSet watches;
    std::int64_t read_ms = 0;
    std::size_t cost = 0;
  };
  using List = std::list<Entry>;
  void take_notifications();  // with mutex_ held
  void drop(List::iterator it);
  void abandon(ListingScan& scan);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  ChangeWatch watch_;
  std::size_t bytes_ = 0;
  List entries_;  // most recently used first
  std::unordered_map<std::string_view, List::iterator> index_;
  std::vector<ListingScan*> scans_;  // in progress
};

}  // namespace tovu::server
