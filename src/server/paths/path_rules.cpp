#include "server/paths/path_rules.hpp"

#include <array>
#include <string>
#include <system_error>

#include "util/utf8_decode.hpp"

namespace tovu::server {
namespace {

constexpr bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view segment) {
  return segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
}

bool is_drive_name(std::string_view segment) { return segment.size() == 2 && has_drive_prefix(segment); }

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

// True when |path| lies at or below |base|, comparing whole components. Separators that repeat
// or trail are not components, so "/srv/" holds "/srv/a" while "/srv" does not hold "/srvx".
bool starts_with_components(std::string_view path, std::string_view base) {
  const bool path_absolute = !path.empty() && path.front() == '/';
  const bool base_absolute = !base.empty() && base.front() == '/';
  if (path_absolute != base_absolute) return false;
  std::size_t p = 0;
  std::size_t b = 0;
  const auto next_component = [](std::string_view text, std::size_t& pos) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != '/') ++pos;
    return text.substr(start, pos - start);
  };
  while (true) {
    const std::string_view base_part = next_component(base, b);
    if (base_part.empty()) return true;
    if (next_component(path, p) != base_part) return false;
  }
}

}  // namespace

void append_percent_encoded_path(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr auto kKeep = [] {
    std::array<bool, 256> keep{};
    for (unsigned c = 0; c < 256; ++c) keep[c] = c == '/' || is_unreserved(static_cast<unsigned char>(c));
    return keep;
  }();
  // Runs of bytes that stay as they are go out in one append.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kKeep[c]) continue;
    out.append(text.substr(plain, i - plain));
    const char escape[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
    out.append(escape, 3);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string percent_encode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded_path(out, text);
  return out;
}

void percent_decode_into(std::string& out, std::string_view text, bool plus_as_space) {
  // Most paths hold no escape at all: one copy then.
  bool plain = true;
  for (const char c : text) {
    if (c == '%' || (c == '+' && plus_as_space)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(text);
    return;
  }
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  percent_decode_into(out, text, plus_as_space);
  return out;
}

bool resolve_path_into(std::string& out, std::string_view raw_path, std::string_view path_prefix) {
  // The decoded text is the only storage: the kept segments are compacted within it.
  percent_decode_into(out, raw_path);
  if (!is_valid_utf8(out)) return false;

  const std::size_t begin = out.find_first_not_of('/');
  const std::size_t end = begin == std::string::npos ? begin : out.find_last_not_of('/') + 1;

  // Writing never overtakes reading: each kept segment moves left by at least what was dropped.
  std::size_t written = 0;
  if (begin != std::string::npos) {
    bool first = true;
    std::size_t pos = begin;
    while (pos <= end) {
      std::size_t stop = pos;
      // On this system "\\" is an ordinary character of a name, never a separator: "a\\b.txt" is
      // one file, and "..\\" is a name, not a way up.
      while (stop < end && out[stop] != '/') ++stop;
      const std::string_view segment(out.data() + pos, stop - pos);
      const bool is_first = first;
      first = false;
      pos = stop + 1;

      if (segment.empty()) continue;
      if (segment == "..") return false;
      if (segment == ".") {
        if (is_first) return false;
        continue;
      }
      if (is_first ? has_drive_prefix(segment) : is_drive_name(segment)) return false;

      if (written > 0) out[written++] = '/';
      std::char_traits<char>::move(out.data() + written, segment.data(), segment.size());
      written += segment.size();
    }
  }
  out.resize(written);

  if (path_prefix.empty()) return true;
  if (out == path_prefix) {
    out.clear();
    return true;
  }
  if (out.size() > path_prefix.size() && out.compare(0, path_prefix.size(), path_prefix) == 0 &&
      out[path_prefix.size()] == '/') {
    const std::size_t rest = out.find_first_not_of('/', path_prefix.size());
    out.erase(0, rest == std::string::npos ? out.size() : rest);
    return true;
  }
  return false;
}

std::optional<std::string> resolve_path(std::string_view raw_path, std::string_view path_prefix) {
  std::string out;
  if (!resolve_path_into(out, raw_path, path_prefix)) return std::nullopt;
  return out;
}


bool join_path_text(std::string& joined, const std::filesystem::path& base, std::string_view relative) {
  const std::string& base_text = base.native();
  joined.assign(base_text);

  std::size_t pos = 0;
  bool first = true;
  while (pos <= relative.size()) {
    std::size_t stop = pos;
    while (stop < relative.size() && relative[stop] != '/') ++stop;
    const std::string_view component = relative.substr(pos, stop - pos);
    const bool is_first = first;
    first = false;
    pos = stop + 1;

    if (component.empty()) {
      // A separator before anything else names a root, or a share after two of them.
      if (is_first && !relative.empty()) return false;
      continue;
    }
    if (component == "..") return false;
    if (is_first ? has_drive_prefix(component) : is_drive_name(component)) return false;
    // No file name holds a NUL byte; the system would cut the path there and open another file.
    if (component.find('\0') != std::string_view::npos) return false;
    if (component == ".") continue;

    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(component);
  }
  // With no root, drive or ".." among the components, |joined| cannot leave |base|.
  return true;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view relative) {
  std::string joined;
  joined.reserve(base.native().size() + 1 + relative.size());
  if (!join_path_text(joined, base, relative)) return std::nullopt;
  return std::filesystem::path(std::move(joined));
}

std::optional<std::filesystem::path> join_path(const std::filesystem::path& root,
                                               std::string_view relative) {
  if (relative.empty()) return root;
  // "/" is already this platform's separator.
  return safe_join(root, relative);
}

bool check_containment(const std::filesystem::path& path, const std::filesystem::path& root,
                       bool allow_symlink) {
  if (allow_symlink) return true;

  std::error_code ec;
  std::filesystem::path p = path;
  while (true) {
    // Only whether p itself can be read matters; a link is not followed here.
    static_cast<void>(std::filesystem::symlink_status(p, ec));
    if (!ec) break;
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) return false;
    p = std::move(parent);
  }

  const std::filesystem::path canonical = std::filesystem::canonical(p, ec);
  if (ec) return false;
  return starts_with_components(canonical.native(), root.native());
}

HiddenPatterns::HiddenPatterns(const std::vector<std::string>& patterns) {
  patterns_.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    Entry entry;
    entry.glob = Glob::compile(pattern);
    entry.dir_only = !pattern.empty() && pattern.back() == '/';
    if (entry.dir_only) {
      entry.dir_glob = Glob::compile(std::string_view(pattern).substr(0, pattern.size() - 1));
    }
    patterns_.push_back(std::move(entry));
  }
}

bool HiddenPatterns::is_hidden(std::string_view name, bool is_dir) const {
  for (const Entry& entry : patterns_) {
    // A pattern ending in "/" is meant for directories; as written it cannot match a plain name.
    const std::optional<Glob>& glob = is_dir && entry.dir_only ? entry.dir_glob : entry.glob;
    if (glob && glob->matches(name)) return true;
  }
  return false;
}

}  // namespace tovu::server
