#include "server/freshness/change_watch.hpp"

#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tovu::server {

namespace {

// A folder on the way: an entry added, removed, renamed or with new rights (its name says which),
// or the folder itself renamed, removed or given new rights.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The file: written, truncated, new times or rights, a link more or less, renamed or removed,
// through whichever of its names.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// A listed folder: besides what a folder on the way reports, its files written.
constexpr std::uint32_t kListedMask = kFolderMask | IN_MODIFY;

constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

bool touches(const WatchSet& set, std::string_view path, const WatchEvent& event) {
  if (event.mask & IN_Q_OVERFLOW) return true;
  // The folder watched at depth i holds the path's (i+1)th name: "/" holds the first.
  std::size_t begin = 1;
  for (std::size_t i = 0; i < set.watches.size(); ++i) {
    if (i >= set.on_the_way) {
      if (set.watches[i] == event.wd) return true;
      continue;
    }
    const std::size_t end = std::min(path.find('/', begin), path.size());
    if (set.watches[i] == event.wd) {
      if (event.name.empty()) return true;
      if (begin <= path.size() && path.substr(begin, end - begin) == event.name) return true;
    }
    begin = end + 1;
  }
  return false;
}

bool reports_all_changes(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  // Local file systems whose every change goes through this kernel's notification.
  static constexpr std::array<unsigned long, 8> kLocal = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
  };
  const auto type = static_cast<unsigned long>(fs.f_type);
  return std::find(kLocal.begin(), kLocal.end(), type) != kLocal.end();
}

ChangeWatch::ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int ChangeWatch::add(std::string_view path, std::uint32_t mask) {
  path_buffer_.assign(path);
  // Added to what the object is already watched for, as one object may be on the way to one kept
  // answer and listed in another.
  const int wd = ::inotify_add_watch(fd_, path_buffer_.c_str(), mask | IN_MASK_ADD);
  if (wd >= 0) ++refs_[wd];
  return wd;
}

WatchSet ChangeWatch::watch_path(std::string_view path, bool listed) {
  WatchSet set;
  if (fd_ < 0 || path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.find("//") != std::string_view::npos) {
    return set;
  }
  set.watches.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  // Top down, so a folder replaced while its entries are being watched shows in its parent's queue.
  bool added = true;
  for (std::size_t slash = 0; added && slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const int wd = add(slash == 0 ? path.substr(0, 1) : path.substr(0, slash), kFolderMask);
    added = wd >= 0;
    if (added) set.watches.push_back(wd);
  }
  set.on_the_way = set.watches.size();
  const int wd = added ? add(path, listed ? kListedMask : kFileMask) : -1;
  if (wd < 0) {
    release(set);
    return {};
  }
  set.watches.push_back(wd);
  return set;
}

bool ChangeWatch::watch_entry(WatchSet& set, std::string_view path, bool folder) {
  if (fd_ < 0) return false;
  const int wd = add(path, folder ? kFolderMask : kFileMask);
  if (wd < 0) return false;
  set.watches.push_back(wd);
  return true;
}

void ChangeWatch::release(const WatchSet& set) {
  for (const int wd : set.watches) {
    const auto found = refs_.find(wd);
    if (found == refs_.end()) continue;  // dropped by the kernel already
    if (--found->second == 0) {
      ::inotify_rm_watch(fd_, wd);
      refs_.erase(found);
    }
  }
}

bool ChangeWatch::pending() const {
  int queued = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
}

std::size_t ChangeWatch::fill() {
  if (fd_ < 0) return 0;
  buffer_.resize(kReadBuffer);
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tovu::server
