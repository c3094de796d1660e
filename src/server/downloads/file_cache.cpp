#include "server/downloads/file_cache.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tovu::server {

namespace {

std::atomic<unsigned> g_workers{1};

// The map node and list node around an entry, roughly.
constexpr std::size_t kEntryOverhead = 64;

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}

bool recently_changed(const FileIdentity& identity, const struct timespec& now) {
  // A change time ahead of the clock (a clock set back, a remote file system) counts as recent.
  return now.tv_sec - identity.ctime_sec < kSettleSeconds;
}

FileCache::FileCache(std::size_t max_entries, std::size_t max_bytes, ChangeWatch* watch)
    : max_entries_(max_entries), max_bytes_(max_bytes), watch_(watch) {
  index_.reserve(max_entries);
}

FileCache::~FileCache() {
  while (!entries_.empty()) drop(entries_.begin());
}

const FileFacts* FileCache::find(std::string_view key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return &found->second->facts;
}

const FileFacts* FileCache::find_current(std::string_view key, std::int64_t now_ms, std::uint64_t reads,
                                         bool& vouched) {
  // Requests read before the last look are covered by it; many answered in one turn of the event
  // loop then share one look.
  if (watched_ != 0 && (reads == 0 || reads > looked_at_reads_)) {
    looked_at_reads_ = client_reads();
    take_notifications();
  }
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  Entry& entry = *found->second;
  entries_.splice(entries_.begin(), entries_, found->second);
  vouched = !entry.watches.empty() && now_ms - entry.probed_ms < kRecheckMillis;
  return &entry.facts;
}

void FileCache::take_notifications() {
  if (!watch_->pending()) return;
  const bool complete = watch_->read([this](const WatchEvent& event) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto next = std::next(it);
      if (!it->watches.empty() && touches(it->watches, it->key, event)) drop(it);
      it = next;
    }
  });
  if (complete) return;
  // Notifications were lost: no watched entry can be trusted.
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (!it->watches.empty()) drop(it);
    it = next;
  }
}

void FileCache::insert(std::string_view key, FileFacts facts) {
  erase(key);
  const std::size_t cost = sizeof(Entry) + kEntryOverhead + key.size() + facts.start_bytes.size() +
                           facts.content_type.size() + facts.disposition.size() + facts.validators.etag.size();
  if (max_entries_ == 0 || cost > max_bytes_) return;
  while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_)) {
    drop(std::prev(entries_.end()));
  }
  entries_.push_front(Entry{std::string(key), std::move(facts), cost});
  index_.emplace(entries_.front().key, entries_.begin());
  bytes_ += cost;
}

void FileCache::bytes_checked(std::string_view key, std::int64_t now_ms) {
  if (const auto found = index_.find(key); found != index_.end()) found->second->facts.bytes_checked_ms = now_ms;
}

void FileCache::erase(std::string_view key) {
  if (const auto found = index_.find(key); found != index_.end()) drop(found->second);
}

void FileCache::drop(List::iterator it) {
  if (!it->watches.empty()) {
    watch_->release(it->watches);
    --watched_;
  }
  index_.erase(it->key);
  bytes_ -= it->cost;
  entries_.erase(it);
}

void set_file_cache_workers(unsigned workers) { g_workers.store(std::max(1u, workers), std::memory_order_relaxed); }

FileCache& worker_file_cache() {
  // The watch is made first, so it outlives the cache that gives its watches back.
  thread_local ChangeWatch watch;
  thread_local FileCache cache(kFileCacheEntries / g_workers.load(std::memory_order_relaxed),
                               kFileCacheBytes / g_workers.load(std::memory_order_relaxed), &watch);
  return cache;
}

std::optional<FileIdentity> probe_file(const RootDir& root, std::string_view rel) {
  struct stat st {};
  if (root.allow_symlink()) {
    // Links may lead anywhere, as opening follows them: one stat from the root does.
    thread_local std::string text;
    text.assign(rel.empty() ? std::string_view(".") : rel);
    if (::fstatat(root.fd(), text.c_str(), &st, 0) != 0) return std::nullopt;
  } else {
    // One stat cannot refuse a link in the middle of the path; opening without reading can.
    const int fd = root.open(rel, O_PATH);
    if (fd < 0) return std::nullopt;
    const int status = ::fstat(fd, &st);
    ::close(fd);
    if (status != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

}  // namespace tovu::server
