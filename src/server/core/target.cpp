#include "server/core/target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovu::server {

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK;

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

enum class Outcome { Done, Links, Unreadable };

// Opens |rel| beneath the root. Missing (ENOENT, ENOTDIR) is an answer too: with links refused the
// walk met none before the missing part, so the nearest existing ancestor is inside.
Outcome inspect_at(TargetMeta& meta, const RootDir& root, std::string_view rel) {
  const int fd = root.open(rel, kOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      meta.contained = true;
      return Outcome::Done;
    }
    if (errno == ELOOP || errno == EXDEV) return Outcome::Links;
    return Outcome::Unreadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Outcome::Unreadable;
  }
  meta.contained = true;
  fill_from(meta, fd, st);
  return Outcome::Done;
}

// A target that cannot be opened for reading (no permission): its kind from a path-only open.
void inspect_unreadable(TargetMeta& meta, const RootDir& root, std::string_view rel) {
  const int fd = root.open(rel, O_PATH);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    meta.contained = true;
    meta.kind = S_ISDIR(st.st_mode) ? TargetKind::Dir : TargetKind::File;
    if (meta.kind == TargetKind::File) meta.size = static_cast<std::uint64_t>(st.st_size);
  } else if (fd < 0 && errno != ELOOP && errno != EXDEV) {
    meta.contained = true;  // an error counts as Missing
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

TargetMeta inspect_target(const RootDir& root, std::string_view rel) {
  TargetMeta meta;
  Outcome outcome = inspect_at(meta, root, rel);
  if (outcome == Outcome::Links && !root.allow_symlink()) {
    // Links on the way: where they lead, if that stays inside, is what the request means.
    meta.resolved = root.resolve_links(rel);
    if (!meta.resolved) return meta;
    outcome = inspect_at(meta, root, meta.resolved->full);
    rel = meta.resolved->full;
  }
  if (root.allow_symlink()) {
    // Everything counts as inside; a loop of links is merely missing.
    if (outcome != Outcome::Done) inspect_unreadable(meta, root, rel);
    meta.contained = true;
    return meta;
  }
  if (outcome == Outcome::Unreadable) inspect_unreadable(meta, root, rel);
  if (outcome == Outcome::Links) meta.contained = false;  // changed while it was looked at
  return meta;
}

}  // namespace tovu::server
