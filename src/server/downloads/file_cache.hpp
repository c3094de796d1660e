#pragma once

// What a download of a file needs besides the file itself (validators, labels, its first bytes),
// kept per worker thread so a small file is answered without opening it. Every use is checked
// against the file's current identity, so an entry is only ever a shortcut, never an answer of
// its own.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/downloads/download.hpp"
#include "server/freshness/change_watch.hpp"
#include "server/paths/root_dir.hpp"

namespace tovu::server {

// What identifies a file's state: any write, truncation, rename over it, chmod or link changes at
// least one of these (a change always moves the change time).
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

// A file's answer-making facts, valid while its identity stays the same.
struct FileFacts {
  FileIdentity identity;
  Validators validators;
  std::string content_type;
  std::string disposition;  // empty when the name is no UTF-8 (the answer is then an error)
  bool name_valid = true;
  std::string start_bytes;  // the first min(size, kFactsPrefix) bytes
  // When |start_bytes| were last read or found equal to the file's (a monotonic clock, ms). A write
  // through a shared memory mapping changes bytes without moving the identity, so kept bytes are
  // compared again at least every kRecheckMillis.
  std::int64_t bytes_checked_ms = 0;
};

// The bytes kept from the start of each file: a whole small file, or the part of a larger one
// that small ranges and the content-type sample come from.
inline constexpr std::size_t kFactsPrefix = 16 * 1024;

// A file changed within this many seconds of being read may change again without moving its
// times (file-system clocks are coarse, some to the second or two): such a file is not kept.
inline constexpr std::int64_t kSettleSeconds = 2;
// True when |identity| changed so recently, as of |now|, that a later change could leave it as is.
bool recently_changed(const FileIdentity& identity, const struct timespec& now);

// How long the notifications alone may vouch for a watched file. Writes through a shared memory
// mapping, and a file system mounted over a folder on the way, raise none; a probe of the path at
// least this often sees those too.
inline constexpr std::int64_t kRecheckMillis = 1000;

// True when the kept first bytes of |facts| are due to be compared with the file again.
inline bool bytes_due(const FileFacts& facts, std::int64_t now_ms) {
  return now_ms - facts.bytes_checked_ms >= kRecheckMillis;
}

// Reads from clients made by this thread so far. A protocol adapter counts each read (of request
// bytes) once it returns and records the count in each request it reads: a look for changes taken
// when the count was at least that covers the request, as every change its client made before
// sending it was queued before the read that received it.
inline thread_local std::uint64_t t_client_reads = 0;
inline void count_client_read() { ++t_client_reads; }
inline std::uint64_t client_reads() { return t_client_reads; }

// A bounded map from path to facts, least recently used first out. Not thread-safe: each worker
// thread has its own (worker_file_cache), so no lock is taken. A hit allocates nothing.
//
// With a ChangeWatch attached, an entry can be watched: every folder on its path and the file
// itself raise a notification when changed, and an entry a notification touches is dropped before
// the next lookup. A watched entry recently probed needs no probe of its own.
class FileCache {
 public:
  FileCache(std::size_t max_entries, std::size_t max_bytes, ChangeWatch* watch = nullptr);
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The entry for |key|, now the most recently used; nullptr when none.
  const FileFacts* find(std::string_view key);
  // Like find, after taking in every change notified before a request that arrived by the |reads|th
  // client read (client_reads(); 0 for unknown, which looks now). |vouched| tells whether the entry
  // is watched and was probed less than kRecheckMillis before |now_ms| (a monotonic clock), so the
  // file is known to be as it was then without looking.
  const FileFacts* find_current(std::string_view key, std::int64_t now_ms, std::uint64_t reads, bool& vouched);
  // Keeps |facts| for |key| (replacing an entry), dropping the least recently used entries until
  // the bounds hold again. An entry larger than the byte bound is not kept.
  void insert(std::string_view key, FileFacts facts);
  void erase(std::string_view key);
  // Records that the kept first bytes of |key| were found equal to the file's at |now_ms|.
  void bytes_checked(std::string_view key, std::int64_t now_ms);

  // For the entry of |key|, just probed at |now_ms| and found as kept: when |watchable| and it is
  // not watched yet, starts watching it if the system reports the changes of its path, then checks
  // with |probe| (the path's identity now) that nothing changed before the watch began. False when
  // the entry is gone (changed after all): pointers from find_current are then stale.
  template <class Probe>
  bool confirm(std::string_view key, std::int64_t now_ms, bool watchable, Probe&& probe);

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t max_entries() const { return max_entries_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t watched() const { return watched_; }

 private:
  struct Entry {
    std::string key;
    FileFacts facts;
    std::size_t cost = 0;
    WatchSet watches;  // from ChangeWatch::watch_path; empty when not watched
    bool watch_tried = false;  // watching was tried once; a path that cannot be watched is probed
    std::int64_t probed_ms = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using List = std::list<Entry>;
  void drop(List::iterator it);
  void take_notifications();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::size_t watched_ = 0;
  std::uint64_t looked_at_reads_ = 0;  // client_reads() when the change queue was last looked at
  ChangeWatch* watch_;
  List entries_;  // most recently used first
  std::unordered_map<std::string_view, List::iterator, Hash, std::equal_to<>> index_;
};

// The bounds of all workers' caches together; each worker gets an equal share.
inline constexpr std::size_t kFileCacheEntries = 1024;
inline constexpr std::size_t kFileCacheBytes = 16 * 1024 * 1024;
// Sets how many worker threads share the bounds; call once before serving.
void set_file_cache_workers(unsigned workers);
// The calling thread's cache.
FileCache& worker_file_cache();

// The identity of the regular file at |rel| beneath |root| as a request would reach it now:
// following symbolic links where the root allows them, else refusing any link on the way (as
// opening the file for a request does). nullopt when it is missing, not a regular file, or reached
// through a link.
std::optional<FileIdentity> probe_file(const RootDir& root, std::string_view rel);

template <class Probe>
bool FileCache::confirm(std::string_view key, std::int64_t now_ms, bool watchable, Probe&& probe) {
  const auto found = index_.find(key);
  if (found == index_.end()) return false;
  Entry& entry = *found->second;
  entry.probed_ms = now_ms;
  if (!watchable || entry.watch_tried || !watch_ || !watch_->usable()) return true;
  entry.watch_tried = true;
  if (!reports_all_changes(entry.key.c_str())) return true;
  // What is queued now predates this entry's watches, and the probe below covers it for this entry:
  // it is taken in first so it does not drop the entry later. Only watched entries go meanwhile,
  // so this one stays where it is.
  if (watched_ != 0) take_notifications();
  entry.watches = watch_->watch_path(entry.key);
  if (entry.watches.empty()) return true;
  ++watched_;
  // A change between the caller's probe and the watch is not in the queue: look once more.
  const std::optional<FileIdentity> now = probe();
  if (now && *now == entry.facts.identity) return true;
  drop(found->second);
  return false;
}

}  // namespace tovu::server
