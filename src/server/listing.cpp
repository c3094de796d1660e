/*
 * Reads folders and single entries into PathItem records, orders them and renders them as JSON, a
 * plain name list or a script-free HTML table. read_entries walks a folder, or for an index-only
 * permission only the children the permission tree names, and hands each name to inspect_entry,
 * which stats it, drops a link leading out of the root unless links are allowed, drops hidden
 * entries and, when asked, counts a subfolder's visible entries. sort_items then puts folders
 * first; index_data_json, render_simple and render_noscript build the body, with the size and time
 * formatters serving the HTML table.
 */
#include "server/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "server/natural_order.hpp"
#include "server/upload.hpp"
#include "util/civil_date.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace tovu::server {

namespace {

using Json = nlohmann::ordered_json;

// Must run right after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// True when |path| lies at or below |root|, comparing whole components.
bool inside_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Purely lexical, component by component: root "/srv/" accepts "/srv/a" and "/srv" itself, but
  // rejects "/srvx" because "srvx" is not "srv".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// A name that is not UTF-8 becomes "", so the JSON and the hidden tests only ever see valid text.
std::string utf8_or_empty(std::string_view name) { return is_valid_utf8(name) ? std::string(name) : std::string(); }

// Closes a directory stream, and with it its descriptor.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Counts the visible entries of the open folder |fd| (taken over), stopping at the cap. A hidden
// test looks at each entry's own type, links not followed.
std::error_code count_entries(int fd, const HiddenPatterns& hidden, std::uint64_t& count) {
  // Once fdopendir succeeds the stream owns fd and closedir closes it; on failure fd is closed
  // here, so the caller never closes it either way.
  DirStream dir(::fdopendir(fd));
  if (!dir) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  count = 0;
  // The count stops at kMaxCountedEntries; format_dir_size shows that value as ">cap-1 items".
  while (count < kMaxCountedEntries) {
    // Cleared first because readdir returns null both at the end and on an error; only a set errno
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return last_error();
      break;
    }
    if (is_dot_or_dot_dot(entry->d_name) || is_work_file_name(entry->d_name)) continue;
    if (!hidden.empty()) {
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems leave d_type unknown; an fstatat that does not follow links then settles
      // whether the entry is a folder.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
        is_dir = S_ISDIR(st.st_mode);
      }
      const std::string_view name = entry->d_name;
      if (hidden.is_hidden(is_valid_utf8(name) ? name : std::string_view(), is_dir)) continue;
    }
    ++count;
  }
  return {};
}

std::uint64_t mtime_ms(const struct stat& st) {
  // Times before the epoch read as 0. Example: tv_sec 1 and tv_nsec 250000000 give 1250.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// One entry, reached as |entry| relative to the open folder |dir_fd| whose path is |dir| (or as a
// whole path with AT_FDCWD and an empty |dir|). With |hidden_name| set, a hidden entry is skipped
// before its folder is counted.
ItemResult inspect_entry(int dir_fd, const std::filesystem::path& dir, const char* entry, std::string name,
                         const EntryRules& rules, const std::string_view* hidden_name) {
  ItemResult result;
  struct stat own {};
  // The entry itself first, links not followed, so a link can be told apart from what it points
  // to.
  if (::fstatat(dir_fd, entry, &own, AT_SYMLINK_NOFOLLOW) != 0) {
    result.error = last_error();
    return result;
  }
  const bool is_link = S_ISLNK(own.st_mode);
  struct stat target = own;
  // Following the link: a dangling link fails here and comes back as an error.
  if (is_link && ::fstatat(dir_fd, entry, &target, 0) != 0) {
    result.error = last_error();
    return result;
  }
  if (is_link && !rules.allow_symlink) {
    std::error_code ec;
    const std::filesystem::path canonical =
        std::filesystem::canonical(dir.empty() ? std::filesystem::path(entry) : dir / entry, ec);
    // A link out of the root, or one canonical cannot resolve, yields a result with neither item
    // nor error, which callers skip without a word.
    if (ec || !inside_root(canonical, rules.root)) return result;
  }

  const bool is_dir = S_ISDIR(target.st_mode);
  // Tested after the target's type is known, so a link to a folder is judged as a folder, and
  // before any subfolder is opened for counting.
  if (hidden_name && rules.hidden && rules.hidden->is_hidden(*hidden_name, is_dir)) return result;

  PathItem item;
  item.path_type = is_dir ? (is_link ? PathType::SymlinkDir : PathType::Dir)
                          : (is_link ? PathType::SymlinkFile : PathType::File);
  item.mtime = mtime_ms(target);
  if (is_dir && rules.count_folder_entries) {
    // A counted folder's size is its number of visible entries, filtered by the same hidden
    // patterns, or by an empty set when the rules carry none.
    const int fd = ::openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      result.error = last_error();
      return result;
    }
    static const HiddenPatterns kNoPatterns;
    result.error = count_entries(fd, rules.hidden ? *rules.hidden : kNoPatterns, item.size);
    if (result.error) return result;
  } else if (!is_dir) {
    // A file takes its target's byte size; a folder that is not counted keeps the item's default
    // size.
    item.size = static_cast<std::uint64_t>(target.st_size);
  }
  // The name is moved in only after every failure path has returned.
  item.name = std::move(name);
  result.item = std::move(item);
  return result;
}

// |path| relative to |base| with "/" separators; "" when not UTF-8.
std::string relative_name(const std::filesystem::path& path, const std::filesystem::path& base) {
  return utf8_or_empty(path.lexically_relative(base).generic_string());
}

// A missing sort parameter means name order.
bool name_order_needed(const std::string* sort) { return !sort || *sort == "name"; }

void sort_by_name(std::vector<PathItem>& items) {
  // Each name is lower-cased once, all into one buffer; the comparisons then run on those keys.
  struct Key {
    // Offsets and lengths point into the shared lower-cased buffer; index is the item's place
    // before sorting.
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t index;
    bool dir;
  };
  std::string text;
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t offset = text.size();
    append_lower_unicode(text, items[i].name);
    keys.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(text.size() - offset),
                    static_cast<std::uint32_t>(i), items[i].is_dir()});
  }
  const auto key_text = [&text](const Key& k) { return std::string_view(text).substr(k.offset, k.length); };
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    // Folders first, then the natural order of the lowered names; the stable sort keeps equal
    // names in read order.
    if (a.dir != b.dir) return a.dir;
    return natural_compare_lowered(key_text(a), key_text(b)) < 0;
  });
  std::vector<PathItem> sorted;
  sorted.reserve(items.size());
  // Items move once, by index, rather than being swapped whole throughout the sort.
  for (const Key& k : keys) sorted.push_back(std::move(items[k.index]));
  items = std::move(sorted);
}

template <class Key>
void sort_by(std::vector<PathItem>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const PathItem& a, const PathItem& b) {
    // Folders first, then ascending by the given key, stable among equals.
    if (a.is_dir() != b.is_dir()) return a.is_dir();
    return key(a) < key(b);
  });
}

Json item_to_json(const PathItem& item) {
  Json j = Json::object();
  j["path_type"] = path_type_name(item.path_type);
  j["name"] = item.name;
  j["mtime"] = item.mtime;
  j["size"] = item.size;
  return j;
}

std::string dump(const Json& j, JsonStyle style) {
  // Indent 2 when pretty, compact otherwise; the replace handler writes invalid UTF-8 as U+FFFD
  // instead of throwing.
  return j.dump(style == JsonStyle::Pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::string_view kNoscriptStyle =
    "<style>\n  td {\n    padding: 0.2rem;\n    text-align: left;\n  }\n"
    "  td:nth-child(3) {\n    text-align: right;\n  }\n</style>\n";

}  // namespace

std::string_view path_type_name(PathType type) {
  switch (type) {
    case PathType::Dir: return "Dir";
    case PathType::SymlinkDir: return "SymlinkDir";
    case PathType::File: return "File";
    case PathType::SymlinkFile: return "SymlinkFile";
  }
  return "File";
}

std::string_view data_kind_name(DataKind kind) {
  switch (kind) {
    case DataKind::Index: return "Index";
    case DataKind::Edit: return "Edit";
    case DataKind::View: return "View";
  }
  return "Index";
}

std::string path_item_json(const PathItem& item, JsonStyle style) { return dump(item_to_json(item), style); }

std::string index_data_json(const IndexData& data, JsonStyle style) {
  Json j = Json::object();
  j["href"] = data.href;
  j["kind"] = data_kind_name(data.kind);
  j["uri_prefix"] = data.uri_prefix;
  j["allow_upload"] = data.allow_upload;
  j["allow_delete"] = data.allow_delete;
  // Only Index data carries the search, archive and folder flags and the paths; Edit and View
  // carry "editable" instead. ordered_json keeps the keys in the order set here.
  if (data.kind == DataKind::Index) {
    j["allow_search"] = data.allow_search;
    j["allow_archive"] = data.allow_archive;
    j["dir_exists"] = data.dir_exists;
  }
  j["auth"] = data.auth;
  if (data.user) {
    j["user"] = *data.user;
  } else {
    // Written as JSON null so the "user" key is present even with no user.
    j["user"] = nullptr;
  }
  if (data.kind == DataKind::Index) {
    Json paths = Json::array();
    for (const auto& item : data.paths) paths.push_back(item_to_json(item));
    j["paths"] = std::move(paths);
  } else {
    j["editable"] = data.editable;
  }
  return dump(j, style);
}

void sort_items(std::vector<PathItem>& items, const std::string* sort, const std::string* order) {
  // A sort value other than name, mtime or size leaves the items in read order.
  if (name_order_needed(sort)) {
    sort_by_name(items);
  } else if (*sort == "mtime") {
    sort_by(items, [](const PathItem& i) { return i.mtime; });
  } else if (*sort == "size") {
    sort_by(items, [](const PathItem& i) { return i.size; });
  }
  // Reversing turns folders-first ascending into files-first descending; the stable partition then
  // moves folders back ahead. Example: [dirA, dirB, f1, f2] becomes [dirB, dirA, f2, f1]. Without
  // a sort parameter, "desc" is ignored.
  if (sort && order && *order == "desc") {
    std::reverse(items.begin(), items.end());
    std::stable_partition(items.begin(), items.end(), [](const PathItem& i) { return i.is_dir(); });
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only &, < and > are replaced; every other byte passes through.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every 3 input bytes become 4 characters, rounded up: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string format_file_size(std::uint64_t size) {
  if (size == 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  // floor(log2(size) / 10), exactly, in integers.
  const unsigned power = static_cast<unsigned>(std::bit_width(size) - 1) / 10;
  char buf[64];
  // Example: 1536 has bit_width 11, so power is 10 / 10 = 1 and the text is "1.50 KB"; 1023 has
  // power 0 and reads "1023.00 B".
  if (power < 5) {
    const double value = static_cast<double>(size) / static_cast<double>(std::uint64_t{1} << (10 * power));
    std::snprintf(buf, sizeof buf, "%.2f %s", value, kUnits[power]);
  } else {
    // From 2^50 bytes up, every size is shown in PB.
    std::snprintf(buf, sizeof buf, "%.2f PB", static_cast<double>(size) / static_cast<double>(std::uint64_t{1} << 50));
  }
  return buf;
}

std::string format_dir_size(std::uint64_t count) {
  // Zero falls through to "0 items".
  if (count == 1) return "1 item";
  if (count >= kMaxCountedEntries) {
    // Appended piece by piece: "literal" + std::string trips a false -Wrestrict in g++ 12 at -O3.
    std::string text = ">";
    text += std::to_string(kMaxCountedEntries - 1);
    text += " items";
    return text;
  }
  return std::to_string(count) + " items";
}

std::string format_mtime_utc(std::uint64_t mtime_ms) {
  const std::uint64_t secs = mtime_ms / 1000;
  const std::uint64_t days = secs / 86400;
  if (days > 3'000'000) return {};  // well past year 9999; also keeps the arithmetic small
  // Example: 90061001 ms gives 90061 s, day 1 and 3661 s into it, so the time reads 01:01:01.001.
  const std::uint64_t sod = secs % 86400;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
  const std::int64_t year = date.year;
  const std::int64_t month = date.month;
  const std::int64_t day = date.day;
  // Years past 9999 would not fit the four-digit field, so they give an empty cell.
  if (year > 9999) return {};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%03lluZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(sod / 3600), static_cast<unsigned long long>(sod / 60 % 60),
                static_cast<unsigned long long>(sod % 60), static_cast<unsigned long long>(mtime_ms % 1000));
  return buf;
}

std::string render_simple(const std::vector<PathItem>& items) {
  std::string out;
  for (const auto& item : items) {
    out += html_escape(item.name);
    if (item.is_dir()) out += '/';
    out += '\n';
  }
  return out;
}

std::string render_noscript(const IndexData& data, bool links_keep_flag) {
  // The href is escaped once and used for both the title and the heading.
  const std::string title = "Index of " + html_escape(data.href);
  std::string out;
  out.reserve(512 + data.paths.size() * 160);
  out += "<html>\n<head>\n<title>";
  out += title;
  out += "</title>\n";
  out += kNoscriptStyle;
  out += "</head>\n<body>\n<h1>";
  out += title;
  out += "</h1>\n<table>\n  <tbody>\n";
  // With links_keep_flag, folder links and the parent link carry "?noscript", so browsing stays in
  // the script-free view.
  out += links_keep_flag ? "    <tr><td><a href=\"../?noscript\">../</a></td><td></td><td></td></tr>\n"
                         : "    <tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
  for (const auto& item : data.paths) {
    const bool dir = item.is_dir();
    out += "    <tr><td><a href=\"";
    // The link target is percent-encoded, while the visible text below is HTML-escaped.
    out += percent_encode_path(item.name);
    if (dir) out += links_keep_flag ? "/?noscript" : "/";
    out += "\">";
    out += html_escape(item.name);
    if (dir) out += '/';
    out += "</a></td><td>";
    out += format_mtime_utc(item.mtime);
    out += "</td><td>";
    // Folders show their entry count, files their byte size.
    out += dir ? format_dir_size(item.size) : format_file_size(item.size);
    out += "</td></tr>\n";
  }
  out += "  </tbody>\n</table>\n</body>\n";
  return out;
}

ItemResult path_item_of(const std::filesystem::path& path, const std::filesystem::path& base,
                        const EntryRules& rules) {
  // The whole path via AT_FDCWD with an empty folder, so canonical sees the path as given; no
  // hidden name is passed, so the hidden rules do not apply here.
  return inspect_entry(AT_FDCWD, {}, path.c_str(), relative_name(path, base), rules, nullptr);
}

std::vector<PathItem> read_entries(const std::filesystem::path& dir, const std::filesystem::path& base,
                                   const auth::PathPermTree& tree, const EntryRules& rules,
                                   std::error_code& error) {
  error.clear();
  std::vector<PathItem> items;

  // Index-only: only children named in the permission tree are listed and the folder itself is not
  // read; a named child that cannot be stat'ed comes back as an error and is dropped.
  if (tree.perm == auth::Permission::IndexOnly) {
    for (const auto& [child, subtree] : tree.children) {
      const std::filesystem::path path = dir / child;
      const std::string file_name = utf8_or_empty(path.filename().native());
      const std::string_view hidden_name = file_name;
      ItemResult r = inspect_entry(AT_FDCWD, {}, path.c_str(), relative_name(path, base), rules, &hidden_name);
      if (r.item) items.push_back(std::move(*r.item));
    }
    return items;
  }

  DirStream stream(::opendir(dir.c_str()));
  if (!stream) {
    error = last_error();
    return items;
  }
  // Names relative to |base|: the file name alone when listing |base| itself.
  std::string prefix;
  if (dir != base) {
    prefix = relative_name(dir, base);
    // lexically_relative gives "." when the two paths are the same.
    if (prefix == ".") prefix.clear();
    if (!prefix.empty()) prefix += '/';
  }
  const int fd = ::dirfd(stream.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    // errno is cleared for symmetry with count_entries, but a read error here is not reported: the
    // list just ends.
    if (!entry) break;  // the end, or a read error, which ends the list early
    if (is_dot_or_dot_dot(entry->d_name) || is_work_file_name(entry->d_name)) continue;
    const std::string_view raw = entry->d_name;
    const std::string_view file_name = is_valid_utf8(raw) ? raw : std::string_view();
    // A name that is not UTF-8 still lists, with "" as its name and an empty view for the hidden
    // test.
    std::string name = file_name.empty() ? std::string() : prefix + std::string(file_name);
    // An entry whose inspection fails or is skipped simply does not appear.
    ItemResult r = inspect_entry(fd, dir, entry->d_name, std::move(name), rules, &file_name);
    if (r.item) items.push_back(std::move(*r.item));
  }
  return items;
}

std::optional<std::string> href_of(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Outside the root gives no href; the root itself gives "/"; trailing slashes are trimmed, so
  // root "/srv" and path "/srv/a/b" give "/a/b".
  if (!inside_root(path, root)) return std::nullopt;
  std::string rel = path.lexically_relative(root).generic_string();
  if (rel == "." || rel.empty()) return "/";
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return "/" + rel;
}

}  // namespace tovu::server
