/*
 * Keeps folder listings under one mutex, each tied to the WatchSet that vouches for it, and evicts
 * the least recently used ones by count and by byte cost. begin places a listing's watches and
 * registers a ListingScan before the folder is read. While it is read, entry adds a watch per
 * reported entry and link spoils it. finish then keeps the items unless the scan was spoiled or is
 * too costly. find (when anything is kept), begin and finish first drain the notification queue
 * through take_notifications, which drops kept entries and spoils open scans that a notification
 * touches.
 */
#include "server/freshness/listing_cache.hpp"

#include "server/http/metrics.hpp"

#include <algorithm>

namespace tovu::server {

namespace {

// A rough byte cost counted from capacities, so reserved slack counts too: a 10-character dir with
// no items and 3 watches costs 128 + 10 + 3 * sizeof(int).
std::size_t cost_of(const std::string& dir, const std::vector<PathItem>& items, const WatchSet& watches) {
  std::size_t cost = 128 + dir.size() + items.capacity() * sizeof(PathItem) + watches.watches.size() * sizeof(int);
  for (const PathItem& item : items) cost += item.name.capacity();
  return cost;
}

}  // namespace

// open_ is still true only when neither finish nor abandon ran, and then the scan must leave
// scans_ before its pointer dangles there.
ListingScan::~ListingScan() {
  if (open_) cache_.abandon(*this);
}

void ListingScan::entry(const std::string& path, bool folder) {
  const std::lock_guard lock(cache_.mutex_);
  if (spoiled_) return;
  // Once spoiled, no more watches are added; the ones already added are given back by finish or
  // abandon.
  spoiled_ = watches_.watches.size() >= ListingCache::kMaxWatches || !cache_.watch_.watch_entry(watches_, path, folder);
}

void ListingScan::link() {
  const std::lock_guard lock(cache_.mutex_);
  // A listing that met a symbolic link is never kept.
  spoiled_ = true;
}

ListingCache::ListingCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

ListingCache::~ListingCache() {
  const std::lock_guard lock(mutex_);
  while (!entries_.empty()) drop(entries_.begin());
}

std::size_t ListingCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::vector<PathItem>> ListingCache::find(std::string_view dir, std::int64_t now_ms) {
  const std::lock_guard lock(mutex_);
  if (entries_.empty()) {
    metrics::add(metrics::kListingMisses);
    return std::nullopt;
  }
  take_notifications();
  const auto found = index_.find(dir);
  // Age is counted from when the read began: a listing begun at 0 is served at 999 and missed at
  // 1000.
  if (found == index_.end() || now_ms - found->second->read_ms >= kRecheckMillis) {
    metrics::add(metrics::kListingMisses);
    return std::nullopt;
  }
  // Moves the hit to the front so eviction from the back takes the least recently used.
  entries_.splice(entries_.begin(), entries_, found->second);
  metrics::add(metrics::kListingHits);
  return found->second->items;
}

std::unique_ptr<ListingScan> ListingCache::begin(const std::string& dir, std::int64_t now_ms) {
  // Checked before locking, since reports_all_changes makes a statfs call.
  if (!watch_.usable() || max_entries_ == 0 || !reports_all_changes(dir.c_str())) return nullptr;
  const std::lock_guard lock(mutex_);
  // What is queued happened before this read begins, which will see it: it must not spoil it.
  take_notifications();
  WatchSet watches = watch_.watch_path(dir, true);
  if (watches.empty()) return nullptr;
  std::unique_ptr<ListingScan> scan(new ListingScan(*this, dir, std::move(watches), now_ms));
  scans_.push_back(scan.get());
  return scan;
}

void ListingCache::finish(std::unique_ptr<ListingScan> scan, const std::vector<PathItem>& items) {
  const std::lock_guard lock(mutex_);
  // Whatever changed while the folder was read is in the queue by now.
  take_notifications();
  // Unregistered only after the drain above, so a change made during the read has already spoiled
  // it.
  scans_.erase(std::find(scans_.begin(), scans_.end(), scan.get()));
  scan->open_ = false;
  const std::size_t cost = cost_of(scan->dir_, items, scan->watches_);
  // The scan is destroyed on return with open_ false, so its destructor does not release the
  // watches a second time.
  if (scan->spoiled_ || cost > max_bytes_) {
    watch_.release(scan->watches_);
    return;
  }
  // A second read of the same folder replaces the first, keeping one index key per dir.
  if (const auto found = index_.find(scan->dir_); found != index_.end()) drop(found->second);
  // Evicts from the back until one more entry fits; cost alone already fits, since larger costs
  // returned above.
  while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_)) {
    drop(std::prev(entries_.end()));
  }
  // read_ms is when the read started, so changes during the read cannot make the entry seem
  // fresher.
  entries_.push_front(Entry{std::move(scan->dir_), items, std::move(scan->watches_), scan->started_ms_, cost});
  // The key views the dir held inside the list node, which stays put until drop erases it.
  index_.emplace(entries_.front().dir, entries_.begin());
  bytes_ += cost;
}

void ListingCache::abandon(ListingScan& scan) {
  const std::lock_guard lock(mutex_);
  scans_.erase(std::find(scans_.begin(), scans_.end(), &scan));
  scan.open_ = false;
  watch_.release(scan.watches_);
}

void ListingCache::take_notifications() {
  if (!watch_.pending()) return;
  const bool complete = watch_.read([this](const WatchEvent& event) {
    // next is taken first because drop erases it.
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto next = std::next(it);
      if (touches(it->watches, it->dir, event)) drop(it);
      it = next;
    }
    for (ListingScan* scan : scans_) {
      if (!scan->spoiled_ && touches(scan->watches_, scan->dir_, event)) scan->spoiled_ = true;
    }
  });
  if (complete) return;
  // Notifications were lost: nothing kept or being read can be trusted.
  while (!entries_.empty()) drop(entries_.begin());
  for (ListingScan* scan : scans_) scan->spoiled_ = true;
}

void ListingCache::drop(List::iterator it) {
  watch_.release(it->watches);
  // Erased from the index before the list, while the key's string still exists.
  index_.erase(it->dir);
  bytes_ -= it->cost;
  entries_.erase(it);
}

}  // namespace tovu::server
