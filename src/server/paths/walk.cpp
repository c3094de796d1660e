#include "server/paths/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "server/paths/work_files.hpp"
#include "util/utf8.hpp"

namespace tovu::server {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool inside_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

// One folder being walked. Its entries are read whole and the folder closed at once, so the
// number of open descriptors does not grow with the depth. Names sit in one buffer, each ended
// by a NUL, so a folder of many entries costs few allocations.
struct TreeWalk::Frame {
  std::string path;
  std::optional<std::string> canonical;  // set while it lies inside the root
  dev_t dev = 0;
  ino_t ino = 0;
  std::string names;
  std::vector<std::pair<std::uint32_t, unsigned char>> entries;  // offset into |names|, d_type
  std::size_t next = 0;

  // Reads the entries of the open folder |fd| (taken over) found at |folder|. False when it cannot
  // be read.
  bool read(const std::string& folder, int fd) {
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return false;
    }
    path = folder;
    dev = st.st_dev;
    ino = st.st_ino;
    // A read error ends the folder's entries early; what was read is kept.
    while (const dirent* entry = ::readdir(dir.get())) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (is_work_file_name(n)) continue;  // an upload in progress is not part of the tree yet
      entries.emplace_back(static_cast<std::uint32_t>(names.size()), entry->d_type);
      names.append(n);
      names.push_back('\0');
    }
    return true;
  }
};

std::string join_path_text(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

const std::string& WalkEntry::path() const {
  if (path_.empty()) path_ = join_path_text(*dir, raw);
  return path_;
}

TreeWalk::TreeWalk(std::vector<std::filesystem::path> starts, WalkOptions options)
    : starts_(std::move(starts)), options_(std::move(options)) {}
TreeWalk::~TreeWalk() = default;
TreeWalk::TreeWalk(TreeWalk&&) noexcept = default;
TreeWalk& TreeWalk::operator=(TreeWalk&&) noexcept = default;

int WalkEntry::open(int flags) const {
  if (root_dir_) {
    return root_dir_->open_path(dir_canonical_ ? join_path_text(*dir_canonical_, raw) : link_canonical_, flags);
  }
  return ::open(path().c_str(), flags | O_CLOEXEC);
}

int TreeWalk::open_folder(const std::string& path, const std::optional<std::string>& canonical) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  if (options_.allow_symlink || !options_.root_dir) return ::open(path.c_str(), kFlags | O_CLOEXEC);
  if (!canonical) {
    errno = EXDEV;
    return -1;
  }
  return options_.root_dir->open_path(*canonical, kFlags);
}

bool TreeWalk::open_start() {
  while (next_start_ < starts_.size()) {
    const auto& start = starts_[next_start_++];
    Frame frame;
    std::optional<std::string> canonical;
    if (!options_.allow_symlink) {
      std::error_code ec;
      auto resolved = std::filesystem::canonical(start, ec);
      if (!ec && inside_root(resolved, options_.root)) canonical = resolved.native();
    }
    // A start outside the root is still read, as ever, but none of its entries are reported.
    const int fd = canonical || options_.allow_symlink || !options_.root_dir
                       ? open_folder(start.native(), canonical)
                       : ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!frame.read(start.native(), fd)) continue;
    frame.canonical = std::move(canonical);
    stack_.push_back(std::move(frame));
    return true;
  }
  return false;
}

bool TreeWalk::next(WalkEntry& out) {
  const auto running = [&] { return !options_.running || options_.running->load(std::memory_order_relaxed); };
  for (;;) {
    if (stack_.empty() && !open_start()) return false;
    Frame& frame = stack_.back();
    if (frame.next == frame.entries.size()) {
      stack_.pop_back();
      continue;
    }
    if (!running()) {
      stack_.clear();
      next_start_ = starts_.size();
      return false;
    }
    const auto [offset, type] = frame.entries[frame.next++];
    const std::string_view raw(frame.names.c_str() + offset);

    bool is_link = type == DT_LNK;
    bool is_dir = type == DT_DIR;
    // The full path is built only when something needs it: most entries are plain files.
    std::string path;
    if (type == DT_UNKNOWN || is_link) {
      path = join_path_text(frame.path, raw);
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &st) != 0) continue;
        is_link = S_ISLNK(st.st_mode);
        is_dir = S_ISDIR(st.st_mode);
      }
      // A dangling link is an error entry: left out.
      if (is_link) {
        if (::stat(path.c_str(), &st) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
    }

    const bool ascii = is_ascii(raw);
    const std::string_view name = ascii || is_valid_utf8(raw) ? raw : std::string_view();
    if (options_.hidden && options_.hidden->is_hidden(name, is_dir)) continue;

    // The canonical path of a plain entry is its folder's plus its name, so only links need
    // resolving to know whether they stay inside the root.
    std::optional<std::string> canonical;
    if (!options_.allow_symlink) {
      if (is_link) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path, ec);
        if (ec || !inside_root(resolved, options_.root)) continue;
        canonical = resolved.native();
      } else {
        if (!frame.canonical) continue;
        if (is_dir) canonical = join_path_text(*frame.canonical, raw);
      }
    }

    out.dir = &frame.path;
    out.raw = raw;
    out.name = name;
    out.ascii = ascii;
    out.is_dir = is_dir;
    out.path_ = std::move(path);
    out.root_dir_ = options_.allow_symlink ? nullptr : options_.root_dir;
    out.dir_canonical_ = nullptr;
    out.link_canonical_.clear();
    if (out.root_dir_ && is_link) {
      out.link_canonical_ = *canonical;
    } else if (out.root_dir_) {
      out.dir_canonical_ = &*frame.canonical;
    }
    if (!is_dir) return true;

    Frame child;
    // An unreadable folder is reported, not entered.
    const bool opened = child.read(out.path(), open_folder(out.path(), canonical));
    // Entering a folder that is already being walked would never end.
    if (opened && std::any_of(stack_.begin(), stack_.end(),
                              [&](const Frame& f) { return f.dev == child.dev && f.ino == child.ino; })) {
      continue;
    }
    if (opened) {
      child.canonical = std::move(canonical);
      stack_.push_back(std::move(child));  // |frame| stays valid: the stack is a deque
    }
    return true;
  }
}

}  // namespace tovu::server
