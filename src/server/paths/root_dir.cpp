/*
 * Implements the held-open root and the opens that start from it. Every open funnels through
 * open_at, which, when links are refused, uses openat2 so that the kernel itself keeps the walk
 * beneath the given folder. open, open_parent and open_path build on it, while resolve_links and
 * relative_of work by name on absolute paths to turn a path through inside links into a link-free
 * one for a second, still checked, open.
 */
#include "server/paths/root_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "util/fs_error.hpp"

namespace fs = std::filesystem;

namespace tovu::server {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Counts slashes plus one: "a/b/c" has 3 components.
std::size_t path_depth(std::string_view rel) {
  if (rel.empty()) return 0;
  return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

RootDir::RootDir(fs::path root, bool allow_symlink) : path_(std::move(root)), allow_symlink_(allow_symlink) {
  fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) throw_fs_error("Failed to open", path_.native());
}

// With links refused, RESOLVE_BENEATH fails any step above |dir| and the NO_ flags fail any link
// on the way. A mode is passed only with O_CREAT, because openat2 rejects one otherwise.
int RootDir::open_at(int dir, const char* rel, int flags, mode_t mode) const {
  if (allow_symlink_) return ::openat(dir, rel, flags | O_CLOEXEC, mode);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    // The kernel asks for a retry when a rename raced with the walk.
    if (fd < 0 && errno == EAGAIN && attempt < 8) continue;
    // After eight retries, the ninth EAGAIN is returned as -1 with errno still EAGAIN.
    return static_cast<int>(fd);
  }
}

int RootDir::open(std::string_view rel, int flags, mode_t mode) const {
  if (rel.empty()) return open_at(fd_.get(), ".", flags, mode);
  // Every request opens its target here: the text is made in this thread's buffer, which keeps its
  // storage, rather than in a fresh string.
  thread_local std::string text;
  text.assign(rel);
  return open_at(fd_.get(), text.c_str(), flags, mode);
}

// The name follows the last "/": "a/b/c" gives the folder "a/b" and the name "c", while a trailing
// "/" leaves the name empty and fails with EINVAL. The level-by-level walk runs only when the
// one-call open fails with ENOENT and |create| is set.
RootDir::Parent RootDir::open_parent(std::string_view rel, bool create, std::size_t* made) const {
  if (made) *made = 0;
  const std::size_t slash = rel.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  Parent parent;
  parent.name.assign(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (parent.name.empty()) throw_fs_error("Failed to open the folder of", shown(rel), EINVAL);
  parent.fd.reset(open(dir, O_PATH | O_DIRECTORY));
  if (parent.fd) return parent;
  if (!create || errno != ENOENT) throw_fs_error("Failed to open", shown(dir));
  // One level at a time, each opened beneath the last and refusing links, so a folder swapped for
  // a link meanwhile stops the walk instead of leading it away.
  UniqueFd current(open({}, O_PATH | O_DIRECTORY));
  if (!current) throw_fs_error("Failed to open", shown({}));
  std::size_t start = 0;
  while (start <= dir.size()) {
    const std::size_t end = std::min(dir.find('/', start), dir.size());
    const std::string component(dir.substr(start, end - start));
    const auto failed = [&](const char* what) { throw_fs_error(what, shown(dir.substr(0, end))); };
    int next = open_at(current.get(), component.c_str(), O_PATH | O_DIRECTORY, 0);
    if (next < 0) {
      if (errno != ENOENT) failed("Failed to create folder");
      // EEXIST means the folder appeared in between and is accepted. |made| counts only this
      // call's mkdirat successes, and the reopen below still refuses a link put there.
      if (::mkdirat(current.get(), component.c_str(), 0777) == 0) {
        if (made) ++*made;
      } else if (errno != EEXIST) {
        failed("Failed to create folder");
      }
      next = open_at(current.get(), component.c_str(), O_PATH | O_DIRECTORY, 0);
      if (next < 0) failed("Failed to create folder");
    }
    current.reset(next);
    start = end + 1;
  }
  parent.fd = std::move(current);
  return parent;
}

// Trailing slashes of the root are dropped, except for "/" itself. Under "/srv/root",
// "/srv/root/a" gives "a" and "/srv/rootx" gives nullopt, because the character after the prefix
// must be "/".
std::optional<std::string> RootDir::relative_of(const fs::path& canonical) const {
  std::string_view root = path_.native();
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const std::string& text = canonical.native();
  if (text == root) return std::string();
  if (root == "/") return text.substr(1);
  if (text.size() > root.size() && text.compare(0, root.size(), root) == 0 && text[root.size()] == '/') {
    return text.substr(root.size() + 1);
  }
  return std::nullopt;
}

std::optional<RootDir::Resolved> RootDir::resolve_links(std::string_view rel) const {
  Resolved out;
  if (rel.empty()) return out;
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    components.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  const std::string_view name = components.back();
  components.pop_back();

  // The deepest folder above the entry that is there; what lies below it is kept as written.
  std::size_t known = components.size();
  fs::path at = path_;
  for (std::size_t i = 0; i < known; ++i) at /= std::string(components[i]);
  struct stat st {};
  // lstat succeeds on a link too, so the walk stops at it and canonical follows it. For
  // "inlink/new/x.txt" with only inlink present, known drops to 1, the link resolves to "in", and
  // entry becomes "in/new/x.txt".
  while (known > 0 && ::lstat(at.c_str(), &st) != 0) {
    at = at.parent_path();
    --known;
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(at, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> base = relative_of(canonical);
  if (!base) return std::nullopt;
  out.entry = std::move(*base);
  for (std::size_t i = known; i < components.size(); ++i) {
    if (!out.entry.empty()) out.entry += '/';
    out.entry += components[i];
  }
  if (!out.entry.empty()) out.entry += '/';
  out.entry += name;

  const fs::path entry_path = path_ / out.entry;
  // Only a link in the last place makes |full| differ from |entry|; a dangling or escaping link
  // gives nullopt.
  if (::lstat(entry_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    const fs::path target = fs::canonical(entry_path, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> full = relative_of(target);
    if (!full) return std::nullopt;
    out.full = std::move(*full);
  } else {
    out.full = out.entry;
  }
  return out;
}

int RootDir::open_path(const fs::path& path, int flags) const {
  // lexically_normal folds ".." as text first; a path outside the root gets EXDEV.
  const std::optional<std::string> rel = relative_of(path.lexically_normal());
  if (!rel) {
    errno = EXDEV;
    return -1;
  }
  const int fd = open(*rel, flags);
  // Only ELOOP with links refused earns a second try. That try opens the resolved path through
  // open again, so it still refuses any link found there by then.
  if (fd >= 0 || errno != ELOOP || allow_symlink_) return fd;
  const std::optional<Resolved> resolved = resolve_links(*rel);
  if (!resolved) {
    errno = ELOOP;
    return -1;
  }
  return open(resolved->full, flags);
}

std::string RootDir::shown(std::string_view rel) const {
  if (rel.empty()) return path_.native();
  return (path_ / rel).native();
}

}  // namespace tovu::server
