#include "server/listings/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "server/listings/natural_order.hpp"
#include "server/paths/work_files.hpp"
#include "util/civil_date.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace tovu::server {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// True when |path| lies at or below |root|, comparing whole components.
bool inside_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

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
  DirStream dir(::fdopendir(fd));
  if (!dir) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  count = 0;
  while (count < kMaxCountedEntries) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return last_error();
      break;
    }
    if (is_dot_or_dot_dot(entry->d_name) || is_work_file_name(entry->d_name)) continue;
    if (!hidden.empty()) {
      bool is_dir = entry->d_type == DT_DIR;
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
  if (::fstatat(dir_fd, entry, &own, AT_SYMLINK_NOFOLLOW) != 0) {
    result.error = last_error();
    return result;
  }
  const bool is_link = S_ISLNK(own.st_mode);
  if (is_link && rules.observer) rules.observer->link();
  struct stat target = own;
  if (is_link && ::fstatat(dir_fd, entry, &target, 0) != 0) {
    result.error = last_error();
    return result;
  }
  if (is_link && !rules.allow_symlink) {
    std::error_code ec;
    const std::filesystem::path canonical =
        std::filesystem::canonical(dir.empty() ? std::filesystem::path(entry) : dir / entry, ec);
    if (ec || !inside_root(canonical, rules.root)) return result;
  }

  const bool is_dir = S_ISDIR(target.st_mode);
  if (hidden_name && rules.hidden && rules.hidden->is_hidden(*hidden_name, is_dir)) return result;

  // A folder's count and time change with its entries, and a file with other names changes through
  // them, without a word to the folder being read: an observer watches those on their own. What
  // was read before its watch began is read again.
  if (rules.observer && (is_dir ? rules.count_folder_entries : target.st_nlink > 1)) {
    rules.observer->entry(dir.empty() ? std::string(entry) : (dir / entry).native(), is_dir);
    if (::fstatat(dir_fd, entry, &target, 0) != 0) {
      result.error = last_error();
      return result;
    }
  }

  PathItem item;
  item.path_type = is_dir ? (is_link ? PathType::SymlinkDir : PathType::Dir)
                          : (is_link ? PathType::SymlinkFile : PathType::File);
  item.mtime = mtime_ms(target);
  if (is_dir && rules.count_folder_entries) {
    const int fd = ::openat(dir_fd, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      result.error = last_error();
      return result;
    }
    static const HiddenPatterns kNoPatterns;
    result.error = count_entries(fd, rules.hidden ? *rules.hidden : kNoPatterns, item.size);
    if (result.error) return result;
  } else if (!is_dir) {
    item.size = static_cast<std::uint64_t>(target.st_size);
  }
  item.name = std::move(name);
  result.item = std::move(item);
  return result;
}

// |path| relative to |base| with "/" separators; "" when not UTF-8.
std::string relative_name(const std::filesystem::path& path, const std::filesystem::path& base) {
  return utf8_or_empty(path.lexically_relative(base).generic_string());
}

bool name_order_needed(const std::string* sort) { return !sort || *sort == "name"; }

void sort_by_name(std::vector<PathItem>& items) {
  // Each name is lower-cased once, and where it can be, turned into a key that sorts byte by byte
  // (append_natural_key); the comparisons then run on those, all kept in one buffer.
  struct Key {
    std::uint32_t lowered;  // offset of the lower-cased name in |text|, |lowered_size| bytes
    std::uint32_t lowered_size;
    std::uint32_t key;  // offset of the byte-order key, |key_size| bytes, when |bytewise|
    std::uint32_t key_size;
    std::uint32_t index;
    bool dir;
    bool bytewise;
  };
  std::string text;
  std::string lowered;
  std::vector<Key> keys;
  keys.reserve(items.size());
  std::size_t names = 0;
  for (const auto& item : items) names += item.name.size();
  text.reserve(2 * names + 16 * items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    Key k{};
    lowered.clear();
    append_lower_unicode(lowered, items[i].name);
    k.lowered = static_cast<std::uint32_t>(text.size());
    k.lowered_size = static_cast<std::uint32_t>(lowered.size());
    text += lowered;
    k.key = static_cast<std::uint32_t>(text.size());
    k.bytewise = append_natural_key(text, lowered);
    k.key_size = static_cast<std::uint32_t>(text.size() - k.key);
    k.index = static_cast<std::uint32_t>(i);
    k.dir = items[i].is_dir();
    keys.push_back(k);
  }
  const std::string_view all(text);
  std::stable_sort(keys.begin(), keys.end(), [all](const Key& a, const Key& b) {
    if (a.dir != b.dir) return a.dir;
    if (a.bytewise && b.bytewise) return all.substr(a.key, a.key_size) < all.substr(b.key, b.key_size);
    return natural_compare_lowered(all.substr(a.lowered, a.lowered_size), all.substr(b.lowered, b.lowered_size)) < 0;
  });
  std::vector<PathItem> sorted;
  sorted.reserve(items.size());
  for (const Key& k : keys) sorted.push_back(std::move(items[k.index]));
  items = std::move(sorted);
}

template <class Key>
void sort_by(std::vector<PathItem>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const PathItem& a, const PathItem& b) {
    if (a.is_dir() != b.is_dir()) return a.is_dir();
    return key(a) < key(b);
  });
}

constexpr std::string_view kNoscriptStyle =
    "<style>\n  td {\n    padding: 0.2rem;\n    text-align: left;\n  }\n"
    "  td:nth-child(3) {\n    text-align: right;\n  }\n</style>\n";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends |bytes| as base64, the last group padded; a caller that streams hands in whole groups of
// three until the end.
void encode_base64(std::string& out, std::string_view bytes) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 63];
    *p++ = kBase64Alphabet[(v >> 6) & 63];
    *p++ = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    const std::uint32_t v = byte(whole) << 16 | (rest == 2 ? byte(whole + 1) << 8 : 0);
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

// Where written text goes: onto a string as it is...
class PlainSink {
 public:
  explicit PlainSink(std::string& out) : out_(out) {}
  void write(std::string_view text) { out_.append(text); }
  void put(char c) { out_.push_back(c); }

 private:
  std::string& out_;
};

// ... or onto a string as base64, through a small staging buffer, so the text itself is never
// held whole.
class Base64Sink {
 public:
  explicit Base64Sink(std::string& out) : out_(out) {}
  void write(std::string_view text) {
    while (!text.empty()) {
      const std::size_t n = std::min(text.size(), kStage - used_);
      std::memcpy(stage_ + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
      if (used_ == kStage) flush();
    }
  }
  void put(char c) {
    stage_[used_++] = c;
    if (used_ == kStage) flush();
  }
  // Encodes what is left, with the padding.
  void finish() {
    encode_base64(out_, std::string_view(stage_, used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kStage = 3 * 1024;  // whole groups of three
  void flush() {
    encode_base64(out_, std::string_view(stage_, used_));
    used_ = 0;
  }

  std::string& out_;
  char stage_[kStage];
  std::size_t used_ = 0;
};

// The length of the well-formed UTF-8 character at the start of |text| (whose first byte is above
// 0x7F), or, when it is ill-formed, minus the length of its longest prefix that could still have
// begun one (at least 1). Each such prefix becomes one U+FFFD, which keeps the well-formed
// characters around a broken one.
int utf8_char_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  int length = 0;
  unsigned char low = 0x80;  // the second byte's range; later ones are 80-BF
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return -i;
    const unsigned char c = at(static_cast<std::size_t>(i));
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -i;
  }
  return length;
}

// A JSON string: quote, backslash and control characters escaped; every other character, "/" and
// non-ASCII included, as it is; bytes that are not UTF-8 as U+FFFD.
template <class Sink>
void write_json_string(Sink& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that are not written as they are, or may not be: escapes and UTF-8 to check.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return special;
  }();
  sink.put('"');
  std::size_t plain = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int length = utf8_char_length(text.substr(i));
      if (length > 0) {
        i += static_cast<std::size_t>(length);
        continue;
      }
      sink.write(text.substr(plain, i - plain));
      sink.write("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-length);
      plain = i;
      continue;
    }
    sink.write(text.substr(plain, i - plain));
    switch (c) {
      case '"': sink.write("\\\""); break;
      case '\\': sink.write("\\\\"); break;
      case '\b': sink.write("\\b"); break;
      case '\t': sink.write("\\t"); break;
      case '\n': sink.write("\\n"); break;
      case '\f': sink.write("\\f"); break;
      case '\r': sink.write("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        sink.write(std::string_view(escape, 6));
      }
    }
    ++i;
    plain = i;
  }
  sink.write(text.substr(plain));
  sink.put('"');
}

template <class Sink>
void write_decimal(Sink& sink, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Objects and arrays written as they go, compact or pretty (two spaces per level, a line per
// member, "{}" and "[]" when empty).
template <class Sink>
class JsonWriter {
 public:
  JsonWriter(Sink& sink, JsonStyle style) : sink_(sink), pretty_(style == JsonStyle::Pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // |name| is one of our own keys: plain ASCII, nothing to escape.
  void key(std::string_view name) {
    next_member();
    sink_.put('"');
    sink_.write(name);
    sink_.write(pretty_ ? "\": " : "\":");
    after_key_ = true;
  }
  void string(std::string_view text) {
    value();
    write_json_string(sink_, text);
  }
  void number(std::uint64_t n) {
    value();
    write_decimal(sink_, n);
  }
  void boolean(bool b) {
    value();
    sink_.write(b ? "true" : "false");
  }
  void null() {
    value();
    sink_.write("null");
  }

 private:
  static constexpr int kMaxDepth = 8;  // the indentation above covers all of them

  // A value in an array starts a member; after a key it is the member's value.
  void value() {
    if (after_key_) {
      after_key_ = false;
    } else if (depth_ > 0) {
      next_member();
    }
  }
  void next_member() {
    if (!empty_[depth_]) sink_.put(',');
    empty_[depth_] = false;
    if (pretty_) new_line(depth_);
  }
  void open(char bracket) {
    value();
    sink_.put(bracket);
    ++depth_;
    empty_[depth_] = true;
  }
  void close(char bracket) {
    if (pretty_ && !empty_[depth_]) new_line(depth_ - 1);
    --depth_;
    sink_.put(bracket);
  }
  // A line feed and the indentation of |depth| levels.
  void new_line(int depth) {
    static constexpr std::string_view kIndents = "\n                ";
    sink_.write(kIndents.substr(0, 1 + 2 * static_cast<std::size_t>(depth)));
  }

  Sink& sink_;
  bool pretty_;
  int depth_ = 0;
  bool after_key_ = false;
  bool empty_[kMaxDepth + 1] = {};
};

template <class Sink>
void write_path_item(JsonWriter<Sink>& json, const PathItem& item) {
  json.begin_object();
  json.key("path_type");
  json.string(path_type_name(item.path_type));
  json.key("name");
  json.string(item.name);
  json.key("mtime");
  json.number(item.mtime);
  json.key("size");
  json.number(item.size);
  json.end_object();
}

template <class Sink>
void write_index_data(Sink& sink, const IndexData& data, JsonStyle style) {
  JsonWriter<Sink> json(sink, style);
  json.begin_object();
  json.key("href");
  json.string(data.href);
  json.key("kind");
  json.string(data_kind_name(data.kind));
  json.key("uri_prefix");
  json.string(data.uri_prefix);
  json.key("allow_upload");
  json.boolean(data.allow_upload);
  json.key("allow_delete");
  json.boolean(data.allow_delete);
  if (data.kind == DataKind::Index) {
    json.key("allow_search");
    json.boolean(data.allow_search);
    json.key("allow_archive");
    json.boolean(data.allow_archive);
    json.key("dir_exists");
    json.boolean(data.dir_exists);
  }
  json.key("auth");
  json.boolean(data.auth);
  json.key("user");
  if (data.user) {
    json.string(*data.user);
  } else {
    json.null();
  }
  if (data.kind == DataKind::Index) {
    json.key("paths");
    json.begin_array();
    for (const auto& item : data.paths) write_path_item(json, item);
    json.end_array();
  } else if (data.kind == DataKind::Error) {
    json.key("status");
    json.number(data.status);
    json.key("refused");
    json.boolean(data.refused);
  } else {
    json.key("editable");
    json.boolean(data.editable);
  }
  json.end_object();
}

void put_two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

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
    case DataKind::Error: return "Error";
  }
  return "Index";
}

std::string path_item_json(const PathItem& item, JsonStyle style) {
  std::string out;
  PlainSink sink(out);
  JsonWriter<PlainSink> json(sink, style);
  write_path_item(json, item);
  return out;
}

std::string index_data_json(const IndexData& data, JsonStyle style) {
  std::string out;
  out.reserve(512 + data.paths.size() * (style == JsonStyle::Pretty ? 128 : 80));
  PlainSink sink(out);
  write_index_data(sink, data, style);
  return out;
}

void append_index_data_base64(std::string& out, const IndexData& data) {
  Base64Sink sink(out);
  write_index_data(sink, data, JsonStyle::Compact);
  sink.finish();
}

void sort_items(std::vector<PathItem>& items, const std::string* sort, const std::string* order) {
  if (name_order_needed(sort)) {
    sort_by_name(items);
  } else if (*sort == "mtime") {
    sort_by(items, [](const PathItem& i) { return i.mtime; });
  } else if (*sort == "size") {
    sort_by(items, [](const PathItem& i) { return i.size; });
  }
  if (sort && order && *order == "desc") {
    std::reverse(items.begin(), items.end());
    std::stable_partition(items.begin(), items.end(), [](const PathItem& i) { return i.is_dir(); });
  }
}

void append_html_escaped(std::string& out, std::string_view text) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    special['&'] = special['<'] = special['>'] = true;
    return special;
  }();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!kSpecial[static_cast<unsigned char>(text[i])]) continue;
    std::string_view escape;
    switch (text[i]) {
      case '&': escape = "&amp;"; break;
      case '<': escape = "&lt;"; break;
      default: escape = "&gt;"; break;
    }
    out.append(text.substr(plain, i - plain));
    out.append(escape);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  encode_base64(out, bytes);
  return out;
}

void append_file_size(std::string& out, std::uint64_t size) {
  if (size == 0) {
    out.append("0 B");
    return;
  }
  static constexpr std::string_view kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  // floor(log2(size) / 10), exactly, in integers; petabytes are the largest unit.
  const unsigned power = std::min(static_cast<unsigned>(std::bit_width(size) - 1) / 10, 5u);
  const unsigned shift = 10 * power;
  // The value is the size (as a double, which rounds sizes beyond 2^53) over a power of two, so it
  // is exact, and printing it with two decimals rounds to nearest with ties to even, as printf
  // does. Here in integers: hundredths = size * 100 / 2^shift, rounded that way.
  const auto exact = static_cast<unsigned __int128>(static_cast<double>(size));
  const unsigned __int128 scaled = exact * 100;
  auto hundredths = static_cast<std::uint64_t>(scaled >> shift);
  if (shift > 0) {
    const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (hundredths & 1) != 0)) ++hundredths;
  }
  append_decimal(out, hundredths / 100);
  char fraction[3] = {'.', 0, 0};
  put_two_digits(fraction + 1, static_cast<unsigned>(hundredths % 100));
  out.append(fraction, 3);
  out.push_back(' ');
  out.append(kUnits[power]);
}

void append_dir_size(std::string& out, std::uint64_t count) {
  if (count == 1) {
    out.append("1 item");
  } else if (count >= kMaxCountedEntries) {
    out.push_back('>');
    append_decimal(out, kMaxCountedEntries - 1);
    out.append(" items");
  } else {
    append_decimal(out, count);
    out.append(" items");
  }
}

void append_mtime_utc(std::string& out, std::uint64_t mtime_ms) {
  const std::uint64_t secs = mtime_ms / 1000;
  const std::uint64_t days = secs / 86400;
  if (days > 3'000'000) return;  // well past year 9999; also keeps the arithmetic small
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
  if (date.year > 9999) return;
  const auto sod = static_cast<unsigned>(secs % 86400);
  const auto year = static_cast<unsigned>(date.year);
  const auto ms = static_cast<unsigned>(mtime_ms % 1000);
  char text[24] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0',
                   '0', ':', '0', '0', ':', '0', '0', '.', '0', '0', '0', 'Z'};
  put_two_digits(text, year / 100);
  put_two_digits(text + 2, year % 100);
  put_two_digits(text + 5, date.month);
  put_two_digits(text + 8, date.day);
  put_two_digits(text + 11, sod / 3600);
  put_two_digits(text + 14, sod / 60 % 60);
  put_two_digits(text + 17, sod % 60);
  text[20] = static_cast<char>('0' + ms / 100);
  put_two_digits(text + 21, ms % 100);
  out.append(text, sizeof text);
}

std::string render_simple(const std::vector<PathItem>& items) {
  std::string out;
  std::size_t size = 0;
  for (const auto& item : items) size += item.name.size() + 2;
  out.reserve(size + size / 8);
  for (const auto& item : items) {
    append_html_escaped(out, item.name);
    if (item.is_dir()) out += '/';
    out += '\n';
  }
  return out;
}

std::string render_noscript(const IndexData& data, bool links_keep_flag) {
  std::string out;
  std::size_t names = 0;
  for (const auto& item : data.paths) names += item.name.size();
  out.reserve(512 + 2 * data.href.size() + data.paths.size() * 128 + names * 3);
  out += "<html>\n<head>\n<title>Index of ";
  append_html_escaped(out, data.href);
  out += "</title>\n";
  out += kNoscriptStyle;
  out += "</head>\n<body>\n<h1>Index of ";
  append_html_escaped(out, data.href);
  out += "</h1>\n<table>\n  <tbody>\n";
  out += links_keep_flag ? "    <tr><td><a href=\"../?noscript\">../</a></td><td></td><td></td></tr>\n"
                         : "    <tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
  for (const auto& item : data.paths) {
    const bool dir = item.is_dir();
    out += "    <tr><td><a href=\"";
    append_percent_encoded_path(out, item.name);
    if (dir) out += links_keep_flag ? "/?noscript" : "/";
    out += "\">";
    append_html_escaped(out, item.name);
    if (dir) out += '/';
    out += "</a></td><td>";
    append_mtime_utc(out, item.mtime);
    out += "</td><td>";
    if (dir) {
      append_dir_size(out, item.size);
    } else {
      append_file_size(out, item.size);
    }
    out += "</td></tr>\n";
  }
  out += "  </tbody>\n</table>\n</body>\n";
  return out;
}

ItemResult path_item_of(const std::filesystem::path& path, const std::filesystem::path& base,
                        const EntryRules& rules) {
  const std::filesystem::path parent = path.parent_path();
  const std::string name = path.filename().native();
  // Looked at from its folder, opened beneath the root; the root itself is where it always was.
  if (rules.root_dir && !rules.allow_symlink && !name.empty() && rules.root_dir->relative_of(parent)) {
    const int fd = rules.root_dir->open_path(parent, O_PATH);
    if (fd < 0) return ItemResult{std::nullopt, last_error()};
    ItemResult r = inspect_entry(fd, parent, name.c_str(), relative_name(path, base), rules, nullptr);
    ::close(fd);
    return r;
  }
  return inspect_entry(AT_FDCWD, {}, path.c_str(), relative_name(path, base), rules, nullptr);
}

namespace {

// The folder |dir| opened with |flags|: beneath the root when links are refused.
int open_folder(const std::filesystem::path& dir, int flags, const EntryRules& rules) {
  if (rules.root_dir && !rules.allow_symlink) return rules.root_dir->open_path(dir, flags | O_DIRECTORY);
  return ::open(dir.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

struct EntryCursor::State {
  std::filesystem::path dir;
  std::filesystem::path base;
  EntryRules rules;
  // Reading a folder granted only as an index: the names of the tree's children, looked up
  // relative to |fd|.
  bool index = false;
  std::vector<std::string> children;
  std::size_t next_child = 0;
  int fd = -1;
  // Reading a folder: its stream, and the prefix that names entries relative to |base|.
  DirStream stream;
  std::string prefix;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

EntryCursor::EntryCursor(const std::filesystem::path& dir, const std::filesystem::path& base,
                         const auth::PathPermTree& tree, const EntryRules& rules, std::error_code& error)
    : state_(std::make_unique<State>()) {
  error.clear();
  State& s = *state_;
  s.dir = dir;
  s.base = base;
  s.rules = rules;
  if (tree.perm == auth::Permission::IndexOnly) {
    // The granted children are looked up relative to the folder, which needs no right to read it;
    // by their whole paths only if even that cannot be opened.
    s.index = true;
    s.children.reserve(tree.children.size());
    for (const auto& [child, subtree] : tree.children) s.children.push_back(child);
    s.fd = open_folder(dir, O_PATH, rules);
    return;
  }
  const int dir_fd = open_folder(dir, O_RDONLY, rules);
  s.stream.reset(dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr);
  if (!s.stream) {
    error = last_error();
    if (dir_fd >= 0) ::close(dir_fd);
    return;
  }
  // Names relative to |base|: the file name alone when listing |base| itself.
  if (dir != base) {
    s.prefix = relative_name(dir, base);
    if (s.prefix == ".") s.prefix.clear();
    if (!s.prefix.empty()) s.prefix += '/';
  }
}

EntryCursor::~EntryCursor() = default;
EntryCursor::EntryCursor(EntryCursor&&) noexcept = default;
EntryCursor& EntryCursor::operator=(EntryCursor&&) noexcept = default;

bool EntryCursor::next(PathItem& item) {
  State& s = *state_;
  if (s.index) {
    while (s.next_child < s.children.size()) {
      const std::string& child = s.children[s.next_child++];
      const std::filesystem::path path = s.dir / child;
      const std::string file_name = utf8_or_empty(path.filename().native());
      const std::string_view hidden_name = file_name;
      const bool relative = s.fd >= 0 && !child.empty() && child.find('/') == std::string::npos;
      ItemResult r = relative ? inspect_entry(s.fd, s.dir, child.c_str(), relative_name(path, s.base), s.rules, &hidden_name)
                              : inspect_entry(AT_FDCWD, {}, path.c_str(), relative_name(path, s.base), s.rules, &hidden_name);
      if (r.item) {
        item = std::move(*r.item);
        return true;
      }
    }
    return false;
  }
  if (!s.stream) return false;
  const int fd = ::dirfd(s.stream.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(s.stream.get());
    if (!entry) {
      // The end, or a read error, which ends the list early. Either way the folder is let go.
      s.stream.reset();
      return false;
    }
    if (is_dot_or_dot_dot(entry->d_name) || is_work_file_name(entry->d_name)) continue;
    const std::string_view raw = entry->d_name;
    const std::string_view file_name = is_valid_utf8(raw) ? raw : std::string_view();
    std::string name = file_name.empty() ? std::string() : s.prefix + std::string(file_name);
    ItemResult r = inspect_entry(fd, s.dir, entry->d_name, std::move(name), s.rules, &file_name);
    if (r.item) {
      item = std::move(*r.item);
      return true;
    }
  }
}

std::vector<PathItem> read_entries(const std::filesystem::path& dir, const std::filesystem::path& base,
                                   const auth::PathPermTree& tree, const EntryRules& rules,
                                   std::error_code& error) {
  std::vector<PathItem> items;
  EntryCursor cursor(dir, base, tree, rules, error);
  if (error) return items;
  PathItem item;
  while (cursor.next(item)) items.push_back(std::move(item));
  return items;
}

std::optional<std::string> href_of(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (!inside_root(path, root)) return std::nullopt;
  std::string rel = path.lexically_relative(root).generic_string();
  if (rel == "." || rel.empty()) return "/";
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return "/" + rel;
}

}  // namespace tovu::server
