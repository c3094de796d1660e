#pragma once

// The served root held open. Request handling never hands the kernel a whole path name: every
// open, create, remove and rename starts from this descriptor and resolves beneath it, so a link
// swapped into the tree between a check and the call cannot carry the call outside. With links
// refused, no link is followed at all once a path has been resolved; a request through a link
// that stays inside the root is first turned into the link-free path it leads to.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovu::server {

// An owned descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Deeper than this no request creates a folder: removing, listing and walking such trees costs
// more with each level, and no client needs them.
inline constexpr std::size_t kMaxPathDepth = 4096;
inline constexpr std::string_view kPathTooDeep = "Path too deep";  // the 403 answer's body
// The number of components of a relative path ("" has none).
std::size_t path_depth(std::string_view rel);

class RootDir {
 public:
  RootDir() = default;
  // Opens the canonical |root|. Throws std::system_error when it cannot be opened.
  RootDir(std::filesystem::path root, bool allow_symlink);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  bool allow_symlink() const { return allow_symlink_; }

  // |rel| ("" is the root) opened beneath the root; -1 with errno set on failure. With links
  // refused, a link anywhere on the way fails with ELOOP.
  int open(std::string_view rel, int flags, mode_t mode = 0) const;

  // The folder that holds the last component of |rel|, opened beneath the root (O_PATH), and that
  // last name. With |create| the missing folders above it are made, one level at a time, each
  // beneath the one before; |made|, when given, counts the folders this call created (the last
  // ones of the path). Throws std::system_error naming the folder.
  struct Parent {
    UniqueFd fd;
    std::string name;
  };
  Parent open_parent(std::string_view rel, bool create, std::size_t* made = nullptr) const;

  // Where |rel| leads once the links on its way are followed, as link-free relative paths: |entry|
  // follows the links above the last component (the entry a removal or rename acts on), |full|
  // follows a link in the last place too (what an open reaches). Missing components are kept as
  // written. nullopt when a link leads out of the root or nowhere. Found by name, so only a hint:
  // what is done with the answer resolves beneath the root again and refuses links.
  struct Resolved {
    std::string entry;
    std::string full;
  };
  std::optional<Resolved> resolve_links(std::string_view rel) const;

  // The path as messages show it.
  std::string shown(std::string_view rel) const;

  // The canonical absolute path |canonical| relative to the root; nullopt outside it.
  std::optional<std::string> relative_of(const std::filesystem::path& canonical) const;

  // A folder or file given by its absolute path under the root, which may pass links inside the
  // root, opened beneath the root: as it is when it holds no link, else where its links lead.
  // -1 with errno set when it is outside or the links lead out (ELOOP).
  int open_path(const std::filesystem::path& path, int flags) const;

 private:
  int open_at(int dir, const char* rel, int flags, mode_t mode) const;

  UniqueFd fd_;
  std::filesystem::path path_;
  bool allow_symlink_ = false;
};

}  // namespace tovu::server
