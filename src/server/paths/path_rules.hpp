#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/paths/glob.hpp"

namespace tovu::server {

// Writes every byte of each "/"-separated segment outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex) and joins the segments with "/" again.
std::string percent_encode_path(std::string_view text);
void append_percent_encoded_path(std::string& out, std::string_view text);

// Decodes every "%" followed by two hex digits; any other "%" stays. With |plus_as_space| a "+"
// becomes a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// The same into |out|, whose storage is reused.
void percent_decode_into(std::string& out, std::string_view text, bool plus_as_space = false);

// Raw URI path (percent-encoded, leading "/") to a relative path under |path_prefix| ("" is the
// served root), or nullopt when the path is invalid (not UTF-8, "..", drive names, outside the
// prefix, ...).
std::optional<std::string> resolve_path(std::string_view raw_path, std::string_view path_prefix);
// The same into |out|, whose storage is reused; false where the above gives nullopt.
bool resolve_path_into(std::string& out, std::string_view raw_path, std::string_view path_prefix);

// |base| joined with the components of |relative| ("/" and "\" both separate); nullopt when a
// component is "..", a root or a drive, or the result would leave |base|.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view relative);

// The text of safe_join(|base|, |relative|) written into |out|, whose storage is reused; false where
// safe_join gives nullopt.
bool join_path_text(std::string& out, const std::filesystem::path& base, std::string_view relative);

// The file-system path of a relative path under |root| ("" is the root itself).
std::optional<std::filesystem::path> join_path(const std::filesystem::path& root,
                                               std::string_view relative);

// True when |path|, or its nearest existing ancestor, resolves inside |root| (canonical) after
// following symbolic links. Touches the file system: call it on the blocking pool.
bool check_containment(const std::filesystem::path& path, const std::filesystem::path& root,
                       bool allow_symlink);

// The hidden-name patterns, compiled once. A pattern that does not compile matches nothing.
class HiddenPatterns {
 public:
  HiddenPatterns() = default;
  explicit HiddenPatterns(const std::vector<std::string>& patterns);

  // |name| is the entry's own name; |is_dir| is true for directories and links to them.
  bool is_hidden(std::string_view name, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Entry {
    std::optional<Glob> glob;          // the pattern as written
    std::optional<Glob> dir_glob;      // with one trailing "/" dropped, for directories
    bool dir_only = false;             // the pattern ends with "/"
  };
  std::vector<Entry> patterns_;
};

}  // namespace tovu::server
