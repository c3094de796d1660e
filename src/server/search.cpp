#include "server/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace tovu::server {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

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

struct Entry {
  std::string name;
  unsigned char type;
};

// One folder being walked. Its entries are read whole and the folder closed at once, so the
// number of open descriptors does not grow with the depth.
struct Frame {
  std::filesystem::path path;
  std::optional<std::filesystem::path> canonical;  // set while it lies inside the root
  dev_t dev;
  ino_t ino;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

// Opens the folder at |path| (links followed) and reads its entries. Returns false when it
// cannot be opened.
bool read_folder(const std::filesystem::path& path, Frame& frame) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  frame.path = path;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  // A read error ends the folder's entries early; what was read is kept.
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    frame.entries.push_back({n, entry->d_type});
  }
  return true;
}

}  // namespace

bool name_matches(std::string_view name, std::string_view lower_query) {
  if (is_ascii(name)) {
    if (lower_query.size() > name.size()) return false;
    // Non-ASCII query text can never occur in an ASCII name.
    for (std::size_t i = 0; i + lower_query.size() <= name.size(); ++i) {
      std::size_t k = 0;
      while (k < lower_query.size() && ascii_lower(name[i + k]) == lower_query[k]) ++k;
      if (k == lower_query.size()) return true;
    }
    return false;
  }
  return to_lower_unicode(name).find(lower_query) != std::string::npos;
}

std::vector<std::filesystem::path> search_tree(const std::vector<std::filesystem::path>& starts,
                                               const SearchOptions& options) {
  std::vector<std::filesystem::path> found;
  const auto running = [&] { return !options.running || options.running->load(std::memory_order_relaxed); };
  const auto hidden = [&](std::string_view name, bool is_dir) {
    return options.hidden && options.hidden->is_hidden(name, is_dir);
  };

  for (const auto& start : starts) {
    std::vector<Frame> stack;
    {
      Frame root_frame;
      if (!read_folder(start, root_frame)) continue;
      if (!options.allow_symlink) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(start, ec);
        if (!ec && inside_root(canonical, options.root)) root_frame.canonical = std::move(canonical);
      }
      stack.push_back(std::move(root_frame));
    }

    bool stopped = false;
    while (!stack.empty() && !stopped) {
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        continue;
      }
      if (!running()) {
        stopped = true;
        break;
      }
      const Entry& entry = frame.entries[frame.next++];
      std::filesystem::path path = frame.path / entry.name;

      bool is_link = entry.type == DT_LNK;
      bool is_dir = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        is_link = S_ISLNK(st.st_mode);
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_link) {
        // A dangling link is an error entry: left out.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }

      const std::string_view name = is_valid_utf8(entry.name) ? std::string_view(entry.name) : std::string_view();
      if (hidden(name, is_dir)) continue;

      // The canonical path of a plain entry is its folder's plus its name, so only links need
      // resolving to know whether they stay inside the root.
      std::optional<std::filesystem::path> canonical;
      if (!options.allow_symlink) {
        if (is_link) {
          std::error_code ec;
          auto resolved = std::filesystem::canonical(path, ec);
          if (ec || !inside_root(resolved, options.root)) continue;
          canonical = std::move(resolved);
        } else {
          if (!frame.canonical) continue;
          if (is_dir) canonical = *frame.canonical / entry.name;
        }
      }

      std::optional<Frame> child;
      if (is_dir) {
        child.emplace();
        if (read_folder(path, *child)) {
          // Entering a folder that is already being walked would never end.
          const bool loop = std::any_of(stack.begin(), stack.end(), [&](const Frame& f) {
            return f.dev == child->dev && f.ino == child->ino;
          });
          if (loop) continue;
          child->canonical = std::move(canonical);
        } else {
          child.reset();  // unreadable: reported, not entered
        }
      }

      if (name_matches(name, options.query)) found.push_back(path);
      if (child) stack.push_back(std::move(*child));  // |frame| is not used past this point
    }
  }
  return found;
}

}  // namespace tovu::server
