/*
 * Moves an entry between file systems by copying it whole beside the destination under a random
 * work name, renaming that copy into place, and only then removing the source.
 * move_across_file_systems drives copy_entry, which recurses through folders and hands regular
 * files to copy_bytes. Any failure before the rename removes the partial copy and rethrows. With
 * durable, the destination file system is synced before the source goes, and the source folder
 * after.
 */
#include "server/writing/move_across.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "server/paths/durable.hpp"
#include "server/paths/remove_tree.hpp"
#include "server/paths/root_dir.hpp"
#include "server/paths/work_files.hpp"
#include "util/fs_error.hpp"

namespace tovu::server {

namespace {

// The name is the work-file prefix plus 16 hex digits from a per-thread 64-bit generator, lowest
// nibble first: bits ending in 0xa3 start the digits with "3a".
std::string work_name() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name(kWorkFilePrefix);
  std::uint64_t bits = random();
  for (int i = 0; i < 16; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name;
}

// Copies the bytes of the open file |in| into the open file |out|.
void copy_bytes(int in, int out, const std::string& shown) {
  bool in_kernel = true;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    if (in_kernel) {
      // With null offsets both file positions advance, so the loop repeats until 0 marks the end
      // of input; each call asks for at most 1 GiB.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      // These errors mean the kernel copy is unavailable for this pair. The fallback reads from
      // the current positions, so bytes already copied are not repeated.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throw_fs_error("Failed to move", shown);
      }
      in_kernel = false;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_fs_error("Failed to move", shown);
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes is reported as EIO, so the loop cannot spin forever.
      if (w <= 0) throw_fs_error("Failed to move", shown, w == 0 ? EIO : errno);
      done += w;
    }
  }
}

// Copies the entry |name| of |from_dir|, of the kind |st| gives, to the new name |to_name| in
// |to_dir|.
void copy_entry(int from_dir, const char* name, const struct stat& st, int to_dir, const char* to_name,
                std::size_t depth, const std::string& shown) {
  if (S_ISREG(st.st_mode)) {
    // O_NOFOLLOW refuses an entry that became a link after the stat. O_NONBLOCK keeps one that
    // became a FIFO from blocking the open.
    UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) throw_fs_error("Failed to move", shown);
    // O_EXCL fails if the name already exists. The file starts at 0600 and gets the source's bits
    // only after its bytes are written.
    UniqueFd out(::openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw_fs_error("Failed to move", shown);
    copy_bytes(in.get(), out.get(), shown);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_fs_error("Failed to move", shown);
    if (::close(out.release()) != 0) throw_fs_error("Failed to move", shown);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    // Two spare bytes let a target that grew since the stat be caught: a result that fills the
    // buffer is reported as EIO.
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
    const ssize_t n = ::readlinkat(from_dir, name, target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) throw_fs_error("Failed to move", shown, n < 0 ? errno : EIO);
    target[static_cast<std::size_t>(n)] = '\0';
    if (::symlinkat(target.data(), to_dir, to_name) != 0) throw_fs_error("Failed to move", shown);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw_fs_error("Failed to move", shown, EINVAL);
  // Depth is 0 at the moved entry and rises by one per folder level.
  if (depth > kMaxCopyDepth) throw_fs_error("Failed to move", shown, ELOOP);
  // Made 0700 so the copy can always be filled; the source's bits are applied at the end.
  if (::mkdirat(to_dir, to_name, 0700) != 0) throw_fs_error("Failed to move", shown);
  UniqueFd dst(::openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) throw_fs_error("Failed to move", shown);
  const int src = ::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) throw_fs_error("Failed to move", shown);
  // Once fdopendir succeeds, closedir owns src. Only on failure must src be closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(src), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(src);
    throw_fs_error("Failed to move", shown, error);
  }
  for (;;) {
    // errno is reset so that a null from readdir can tell the end of the folder from an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_fs_error("Failed to move", shown);
      break;
    }
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    struct stat child {};
    if (::fstatat(src, n, &child, AT_SYMLINK_NOFOLLOW) != 0) throw_fs_error("Failed to move", shown + "/" + n);
    copy_entry(src, n, child, dst.get(), n, depth + 1, shown + "/" + n);
  }
  // The folder's own rights last, so a read-only folder could still be filled.
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) throw_fs_error("Failed to move", shown);
}

}  // namespace

void move_across_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              bool replace, const std::string& shown, bool durable) {
  struct stat st {};
  if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_fs_error("Failed to move", shown);
  const std::string work = work_name();
  try {
    copy_entry(from_dir, from_name.c_str(), st, to_dir, work.c_str(), 0, shown);
    // Without replace, RENAME_NOREPLACE makes an existing destination fail with EEXIST.
    const int renamed = replace ? ::renameat(to_dir, work.c_str(), to_dir, to_name.c_str())
                                : ::renameat2(to_dir, work.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) throw_fs_error("Failed to move", shown);
  } catch (...) {
    // Whatever the copy got to goes; the source was not touched.
    try {
      // A cleanup error is swallowed so that the original exception is the one rethrown.
      remove_tree(to_dir, work, shown);
    } catch (...) {
    }
    throw;
  }
  // The copy is whole and in place, and with |durable| on disk, files and folders alike: only now
  // does the source go, so a crash leaves one of the two whole.
  if (durable) sync_file_system(to_dir, shown);
  remove_tree(from_dir, from_name, shown);
  // Syncing the source folder makes the removal itself durable.
  if (durable) sync_folder(from_dir, shown);
}

}  // namespace tovu::server
