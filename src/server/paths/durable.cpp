#include "server/paths/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sys/stat.h>

#include "util/fs_error.hpp"

namespace tovu::server {

namespace {

// A file system with nothing to flush (one kept in memory, a read-only one) says so with these;
// the change is then as safe as that file system makes anything.
bool nothing_to_flush(int error) { return error == EINVAL || error == EROFS; }

void flush(int fd, const std::string& shown) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && !nothing_to_flush(errno)) throw_fs_error("Failed to flush", shown);
}

// A descriptor that may be flushed: an O_PATH one cannot be.
UniqueFd open_folder(int dir, const std::string& shown) {
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_fs_error("Failed to flush", shown);
  return fd;
}

}  // namespace

void sync_file(int fd, const std::string& shown) { flush(fd, shown); }

void sync_folder(int dir, const std::string& shown) { flush(open_folder(dir, shown).get(), shown); }

void sync_folders(int a, int b, const std::string& shown) {
  sync_folder(a, shown);
  struct stat sa {};
  struct stat sb {};
  const bool same = ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (!same) sync_folder(b, shown);
}

void sync_file_system(int dir, const std::string& shown) {
  const UniqueFd fd = open_folder(dir, shown);
  if (::syncfs(fd.get()) != 0) throw_fs_error("Failed to flush", shown);
}

void sync_made_folders(const RootDir& root, std::string_view rel, std::size_t made) {
  if (made == 0) return;
  // The folders of |rel| above its last component, deepest first; the last |made| were created,
  // so the |made| folders holding them (each one's parent) are flushed.
  std::string_view dir = rel.substr(0, rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/'));
  for (std::size_t i = 0; i < made; ++i) {
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    const UniqueFd fd(root.open(dir, O_RDONLY | O_DIRECTORY));
    if (!fd) throw_fs_error("Failed to flush", root.shown(dir));
    flush(fd.get(), root.shown(dir));
  }
}

}  // namespace tovu::server
