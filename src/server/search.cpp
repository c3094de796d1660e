#include "server/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "server/upload.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace tovu::server {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// |name| is ASCII; a query with other characters can never occur in it.
bool ascii_contains(std::string_view name, std::string_view lower_query) {
  if (lower_query.size() > name.size()) return false;
  for (std::size_t i = 0; i + lower_query.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_query.size() && ascii_lower(name[i + k]) == lower_query[k]) ++k;
    if (k == lower_query.size()) return true;
  }
  return false;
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

// One folder being walked. Its entries are read whole and the folder closed at once, so the
// number of open descriptors does not grow with the depth. Names sit in one buffer, each ended
// by a NUL, so a folder of many entries costs few allocations.
struct Frame {
  std::string path;
  std::optional<std::string> canonical;  // set while it lies inside the root
  dev_t dev = 0;
  ino_t ino = 0;
  std::string names;
  std::vector<std::pair<std::uint32_t, unsigned char>> entries;  // offset into |names|, d_type
  std::size_t next = 0;
};

// Opens the folder at |path| (links followed) and reads its entries. Returns false when it
// cannot be opened.
bool read_folder(const std::string& path, Frame& frame) {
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
    if (is_work_file_name(n)) continue;
    frame.entries.emplace_back(static_cast<std::uint32_t>(frame.names.size()), entry->d_type);
    frame.names.append(n);
    frame.names.push_back('\0');
  }
  return true;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

bool name_matches(std::string_view name, std::string_view lower_query) {
  if (is_ascii(name)) return ascii_contains(name, lower_query);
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
      if (!read_folder(start.native(), root_frame)) continue;
      if (!options.allow_symlink) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(start, ec);
        if (!ec && inside_root(canonical, options.root)) root_frame.canonical = canonical.native();
      }
      stack.push_back(std::move(root_frame));
    }

    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        continue;
      }
      if (!running()) break;
      const auto [offset, type] = frame.entries[frame.next++];
      const std::string_view raw(frame.names.c_str() + offset);

      bool is_link = type == DT_LNK;
      bool is_dir = type == DT_DIR;
      // The full path is built only when something needs it: most entries are plain files.
      std::string path;
      if (type == DT_UNKNOWN || is_link) {
        path = join(frame.path, raw);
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
      if (hidden(name, is_dir)) continue;

      // The canonical path of a plain entry is its folder's plus its name, so only links need
      // resolving to know whether they stay inside the root.
      std::optional<std::string> canonical;
      if (!options.allow_symlink) {
        if (is_link) {
          std::error_code ec;
          auto resolved = std::filesystem::canonical(path, ec);
          if (ec || !inside_root(resolved, options.root)) continue;
          canonical = resolved.native();
        } else {
          if (!frame.canonical) continue;
          if (is_dir) canonical = join(*frame.canonical, raw);
        }
      }

      const bool match = ascii ? ascii_contains(raw, options.query) : name_matches(name, options.query);
      if (!is_dir) {
        if (match) found.emplace_back(path.empty() ? join(frame.path, raw) : std::move(path));
        continue;
      }

      if (path.empty()) path = join(frame.path, raw);
      Frame child;
      const bool opened = read_folder(path, child);  // an unreadable folder is reported, not entered
      // Entering a folder that is already being walked would never end.
      if (opened && std::any_of(stack.begin(), stack.end(),
                                [&](const Frame& f) { return f.dev == child.dev && f.ino == child.ino; })) {
        continue;
      }
      if (match) found.emplace_back(path);
      if (opened) {
        child.canonical = std::move(canonical);
        stack.push_back(std::move(child));  // |frame| is not used past this point
      }
    }
  }
  return found;
}

}  // namespace tovu::server
