#pragma once

// Change notification for kept answers (small files, listings). The kernel queues a notification before the call that made
// the change returns, so whatever was done to a file before a request reached us is already in the
// queue when the request is read: one look at the queue's length then stands in for walking the
// file's path and stat-ing it, and a kept answer can never outlive the file it describes.

#include <sys/inotify.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovu::server {

// One notification: the watch it came from, what happened, and the entry's name when the watch is
// on a folder and the change was to one of its entries (empty when it was to the watched object).
struct WatchEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::string_view name;
};

// The watches behind one kept answer: first one per folder from "/" down to the folder holding
// |path|'s last name, each of which matters only for the name on the way; then watches where any
// notification matters (the file itself, or a listed folder and the folders inside it).
struct WatchSet {
  std::vector<int> watches;
  std::size_t on_the_way = 0;  // how many of |watches| are folders on the way
  bool empty() const { return watches.empty(); }
};

// Whether |event| may change what |set|, made for |path|, stands for. Pure, so it can be tested
// without a file system.
bool touches(const WatchSet& set, std::string_view path, const WatchEvent& event);

// Whether the file system holding |path| reports every change to a local watch. Shared and
// network file systems change under us without a word, and so do some stacked ones.
bool reports_all_changes(const char* path);

// A notification queue with its watches counted, so a folder on the way to many kept answers is
// watched once. Not thread-safe: its owner keeps it to one thread (a worker's file cache) or
// behind a lock (the listing cache).
class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // False when the system gave no queue (too many already): then nothing can be watched.
  bool usable() const { return fd_ >= 0; }

  // Watches every folder from "/" down to the absolute |path|, then |path| itself: as a file, or
  // with |listed| as a folder whose entries' changes all matter. Symbolic links are refused on the
  // way. An empty set when any watch could not be added; a set returned is given back with
  // release().
  WatchSet watch_path(std::string_view path, bool listed = false);
  // Adds a watch on the folder (or with |folder| false, the file) |path| to |set|, where every
  // notification matters: false when it could not be added (|set| is then as it was).
  bool watch_entry(WatchSet& set, std::string_view path, bool folder);
  void release(const WatchSet& set);

  // True when notifications wait to be read: one system call, nothing read.
  bool pending() const;
  // Reads what is queued and passes each notification to |each|; false when the queue overflowed
  // (notifications were lost: nothing watched can be trusted). Watches the kernel dropped (their
  // object gone) are forgotten once |each| has seen their last notification.
  template <class Each>
  bool read(Each&& each);

  std::size_t watch_count() const { return refs_.size(); }

 private:
  int add(std::string_view path, std::uint32_t mask);
  // Fills buffer_ with what is queued; the bytes read, 0 when nothing is.
  std::size_t fill();
  void forget(int wd) { refs_.erase(wd); }

  int fd_ = -1;
  std::unordered_map<int, unsigned> refs_;  // watch → how many kept files use it
  std::string path_buffer_;
  std::vector<char> buffer_;
};

template <class Each>
bool ChangeWatch::read(Each&& each) {
  bool complete = true;
  while (const std::size_t n = fill()) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
      inotify_event header;
      std::memcpy(&header, buffer_.data() + at, sizeof header);
      const char* name = buffer_.data() + at + sizeof header;
      WatchEvent event{header.wd, header.mask, std::string_view(name, ::strnlen(name, header.len))};
      at += sizeof header + header.len;
      if (header.mask & IN_Q_OVERFLOW) {
        complete = false;
        continue;
      }
      each(event);
      if (header.mask & IN_IGNORED) forget(header.wd);
    }
  }
  return complete;
}

}  // namespace tovu::server
