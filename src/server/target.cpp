#include "server/target.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "server/path_rules.hpp"

namespace tovu::server {

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

void fill_from(TargetMeta& meta, int fd, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    meta.kind = TargetKind::Dir;
    ::close(fd);
    return;
  }
  meta.kind = TargetKind::File;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode)) {
    meta.file.handle = std::make_shared<FileHandle>(fd);
    meta.file.st = st;
  } else {
    ::close(fd);
  }
}

// Opens |path| refusing every symbolic link on the way. Success proves the path is its own
// canonical form, so under a canonical root it is contained; ENOENT and ENOTDIR prove the same of
// the nearest existing ancestor. Returns false when only the full check can tell.
bool inspect_without_links(TargetMeta& meta, const std::filesystem::path& path) {
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    meta.contained = true;
    return true;
  }
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  meta.contained = true;
  fill_from(meta, static_cast<int>(fd), st);
  return true;
}

}  // namespace

TargetMeta inspect_target(const std::filesystem::path& path, const std::filesystem::path& root, bool allow_symlink) {
  TargetMeta meta;
  if (allow_symlink) {
    meta.contained = true;
    const int fd = ::open(path.c_str(), kOpenFlags);
    // Nothing there (a new upload, a missing page): nothing more to learn.
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return meta;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      fill_from(meta, fd, st);
      return meta;
    }
    if (fd >= 0) ::close(fd);
  } else if (inspect_without_links(meta, path)) {
    return meta;
  }
  // Links on the way, an unreadable file or an unusual error: plain metadata and the full check.
  meta = TargetMeta{};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    meta.kind = S_ISDIR(st.st_mode) ? TargetKind::Dir : TargetKind::File;
    if (meta.kind == TargetKind::File) meta.size = static_cast<std::uint64_t>(st.st_size);
  }
  meta.contained = check_containment(path, root, allow_symlink);
  return meta;
}

}  // namespace tovu::server
