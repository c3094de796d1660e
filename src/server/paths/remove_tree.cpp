#include "server/paths/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "server/paths/root_dir.hpp"
#include "util/fs_error.hpp"

namespace tovu::server {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kEntryBuffer = 32 * 1024;

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// The removal's walk down one branch. Only the names and identities of the folders on the way are
// kept (the names in one buffer, each ended by a NUL), never their paths; the descriptors of the
// last few folders stay open, and a folder further up is reached again by "..", checked to be the
// same folder, or else from the top by the names.
class TreeRemoval {
 public:
  TreeRemoval(int parent, const std::string& name, const std::string& shown)
      : parent_(parent), name_(name), shown_(shown), buffer_(new char[kEntryBuffer]) {}

  void run() {
    if (::unlinkat(parent_, name_.c_str(), 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) fail(errno);
    current_.reset(::openat(parent_, name_.c_str(), kDirFlags));
    if (!current_) fail(errno);
    ids_.push_back(identity(current_.get()));
    for (;;) {
      std::string child;
      if (clear_files(child)) {
        descend(child);
        continue;
      }
      // Nothing left inside but what could not be seen yet: the folder itself goes.
      if (depth_ == 0) {
        current_.reset();
        if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0) return;
        if (errno != ENOTEMPTY && errno != EEXIST) fail(errno);
        current_.reset(::openat(parent_, name_.c_str(), kDirFlags));  // something new arrived
        if (!current_) fail(errno);
        continue;
      }
      climb();
    }
  }

 private:
  [[noreturn]] void fail(int error, const char* entry = nullptr) const {
    std::string path = shown_;
    for (std::size_t at = 0; at < names_.size(); at += std::strlen(names_.c_str() + at) + 1) {
      path += '/';
      path += names_.c_str() + at;
    }
    if (entry) {
      path += '/';
      path += entry;
    }
    throw_fs_error("Failed to delete", path, error);
  }

  // Removes what the current folder holds that is not a folder, up to its first folder, whose name
  // goes to |child|. False when no folder is left in it.
  bool clear_files(std::string& child) {
    if (::lseek(current_.get(), 0, SEEK_SET) != 0) fail(errno);
    for (;;) {
      const ssize_t n = ::getdents64(current_.get(), buffer_.get(), kEntryBuffer);
      if (n < 0) fail(errno);
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_.get() + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (is_dot_or_dotdot(name)) continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(current_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            fail(errno, name);
          }
          is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
          child = name;
          return true;
        }
        if (::unlinkat(current_.get(), name, 0) != 0 && errno != ENOENT) fail(errno, name);
      }
    }
  }

  // What a folder is, whatever its name: its device and inode.
  std::pair<dev_t, ino_t> identity(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    return {st.st_dev, st.st_ino};
  }

  void descend(const std::string& child) {
    UniqueFd next(::openat(current_.get(), child.c_str(), kDirFlags));
    if (!next) fail(errno, child.c_str());
    ids_.push_back(identity(next.get()));
    open_.push_back(std::move(current_));
    if (open_.size() > kOpenRemovalLevels) open_.pop_front();
    current_ = std::move(next);
    names_ += child;
    names_ += '\0';
    ++depth_;
  }

  // The current folder is empty: it goes, and its parent becomes the current one.
  void climb() {
    UniqueFd parent;
    if (open_.empty()) {
      // Up by "..", when that is still the folder this one was entered from; else (it was moved
      // meanwhile) down again from the top by the names on the way.
      UniqueFd up(::openat(current_.get(), "..", kDirFlags));
      if (up && identity(up.get()) == ids_[depth_ - 1]) {
        parent = std::move(up);
      } else {
        current_.reset();
        parent = reopen_parent();
      }
    } else {
      parent = std::move(open_.back());
      open_.pop_back();
    }
    current_.reset();
    // The last name is the current folder's.
    std::size_t last = names_.size() - 1;
    while (last > 0 && names_[last - 1] != '\0') --last;
    const char* name = names_.c_str() + last;
    if (::unlinkat(parent.get(), name, AT_REMOVEDIR) != 0) {
      if (errno != ENOTEMPTY && errno != EEXIST) fail(errno);
      // Something new arrived inside: go back down.
      current_.reset(::openat(parent.get(), name, kDirFlags));
      if (!current_) fail(errno);
      ids_.back() = identity(current_.get());
      open_.push_back(std::move(parent));
      return;
    }
    names_.resize(last);
    ids_.pop_back();
    --depth_;
    current_ = std::move(parent);
  }

  // Opens the folders from the top down to the current one's parent again, keeping the last few
  // open, and returns that parent. Each step refuses links, so a folder swapped meanwhile stops it.
  UniqueFd reopen_parent() {
    UniqueFd at(::openat(parent_, name_.c_str(), kDirFlags));
    if (!at) fail(errno);
    std::size_t level = 0;
    for (std::size_t pos = 0; level + 1 < depth_; ++level) {
      const char* name = names_.c_str() + pos;
      pos += std::strlen(name) + 1;
      UniqueFd next(::openat(at.get(), name, kDirFlags));
      if (!next) fail(errno);
      open_.push_back(std::move(at));
      if (open_.size() > kOpenRemovalLevels) open_.pop_front();
      at = std::move(next);
    }
    return at;
  }

  int parent_;
  const std::string& name_;
  const std::string& shown_;
  std::unique_ptr<char[]> buffer_;
  UniqueFd current_;
  std::deque<UniqueFd> open_;  // the folders above the current one, nearest last
  std::string names_;          // the names from the top folder down to the current one
  std::vector<std::pair<dev_t, ino_t>> ids_;  // the identity of each folder on the way
  std::size_t depth_ = 0;
};

}  // namespace

void remove_tree(int parent, const std::string& name, const std::string& shown) {
  TreeRemoval(parent, name, shown).run();
}

}  // namespace tovu::server
