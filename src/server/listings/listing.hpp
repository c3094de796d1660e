#pragma once

// Directory entries, the page data record and the listing's forms (page data, JSON, bare names,
// script-free HTML). Everything here but the file-system section takes values and returns values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "auth/access_rules.hpp"
#include "server/paths/path_rules.hpp"
#include "server/paths/root_dir.hpp"

namespace tovu::server {

enum class PathType : std::uint8_t { Dir = 0, SymlinkDir = 1, File = 2, SymlinkFile = 3 };

std::string_view path_type_name(PathType type);

struct PathItem {
  PathType path_type = PathType::File;
  // The file name in a listing; the "/"-separated path below the searched folder in search
  // results. "" when the name is not UTF-8.
  std::string name;
  std::uint64_t mtime = 0;  // milliseconds since 1970 (0 before it), of the link's target
  // Bytes for files; for folders the visible entries inside, counted up to kMaxCountedEntries.
  std::uint64_t size = 0;

  bool is_dir() const { return path_type == PathType::Dir || path_type == PathType::SymlinkDir; }
  bool operator==(const PathItem&) const = default;
};

// Folder sizes stop counting here, which bounds the cost of one listing row.
inline constexpr std::uint64_t kMaxCountedEntries = 1000;

// Error: the page a browser gets in place of a bare 401, 403 or 404.
enum class DataKind : std::uint8_t { Index, Edit, View, Error };

std::string_view data_kind_name(DataKind kind);

// The record embedded in every page and returned by ?json. The keys written depend on |kind|:
// Index pages carry the folder fields, Edit and View pages carry "editable", Error pages carry
// "status" and "refused".
struct IndexData {
  std::string href;  // "/" + path below the served root, no trailing "/"
  DataKind kind = DataKind::Index;
  std::string uri_prefix = "/";
  bool allow_upload = false;
  bool allow_delete = false;
  bool allow_search = false;
  bool allow_archive = false;
  bool dir_exists = false;
  bool auth = false;
  std::optional<std::string> user;
  std::vector<PathItem> paths;
  bool editable = false;
  unsigned status = 0;   // Error: the answer's status
  bool refused = false;  // Error: the request carried credentials and they were not accepted
};

enum class JsonStyle { Compact, Pretty };

// JSON written straight from the records, pretty (two-space indentation, as ?json shows it) or
// compact. Strings escape quote, backslash and control characters, keep every other character, and
// carry U+FFFD for bytes that are not UTF-8.
std::string path_item_json(const PathItem& item, JsonStyle style);
std::string index_data_json(const IndexData& data, JsonStyle style);
// The compact JSON of |data| appended as base64, as the page embeds it, without holding the JSON.
void append_index_data_base64(std::string& out, const IndexData& data);

// Sorts in place by the "sort" and "order" query values (null when absent): by name without
// "sort"; by "name", "mtime" or "size" when given; any other value keeps the read order. Folders
// come first and the sort is stable. "order" = "desc" reverses, folders still first, and counts
// only together with "sort".
void sort_items(std::vector<PathItem>& items, const std::string* sort, const std::string* order);

// Escapes "&", "<" and ">" only.
std::string html_escape(std::string_view text);
void append_html_escaped(std::string& out, std::string_view text);

std::string base64_encode(std::string_view bytes);

// "0 B", "500.00 B", "1.50 KB", ... "2.00 PB".
void append_file_size(std::string& out, std::uint64_t size);
// "0 items", "1 item", "57 items", ">999 items".
void append_dir_size(std::string& out, std::uint64_t count);
// 2024-01-02T03:04:05.678Z; nothing for a year past 9999.
void append_mtime_utc(std::string& out, std::uint64_t mtime_ms);

// The ?simple body: one escaped name per line, folders ending in "/".
std::string render_simple(const std::vector<PathItem>& items);
// The script-free page for text browsers and mirroring tools. With |links_keep_flag| the parent
// and folder links end in "?noscript", otherwise they are bare paths.
std::string render_noscript(const IndexData& data, bool links_keep_flag);

// --- File system: blocking calls, to be run on the blocking pool. ---

// Told of what a read of a folder relies on beyond the folder's own entries, so what was read can
// be kept only for as long as those stay the same.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  // Before the folder |path| is read for its count of entries (|folder|), or for a file |path| that
  // has other names, through which it can change without a word to this folder.
  virtual void entry(const std::string& path, bool folder) = 0;
  // An entry is a symbolic link, whose target no watch on the folder follows.
  virtual void link() = 0;
};

struct EntryRules {
  std::filesystem::path root;  // the served root, canonical
  bool allow_symlink = false;
  const HiddenPatterns* hidden = nullptr;
  // Folder items carry the number of entries inside; without it their size is 0, which spares
  // opening every folder when nobody shows the count.
  bool count_folder_entries = true;
  ScanObserver* observer = nullptr;
  // With links refused, the folder listed is opened beneath it, never through a link that was
  // swapped in: where a link inside the root leads is read instead.
  const RootDir* root_dir = nullptr;
};

// What one entry becomes: an item, nothing (a link leaving the served tree), or an error.
struct ItemResult {
  std::optional<PathItem> item;
  std::error_code error;
};

// The entry at |path| as a listing item, named relative to |base|.
ItemResult path_item_of(const std::filesystem::path& path, const std::filesystem::path& base,
                        const EntryRules& rules);

// The visible entries of |dir| (named relative to |base|) one at a time, in the order read, so a
// long folder need never be held whole. The folder stays open until the end is reached or the
// cursor is gone. A folder that |tree| grants only as an index gives just the tree's children.
class EntryCursor {
 public:
  // Sets |error| when |dir| cannot be opened; the cursor then gives nothing.
  EntryCursor(const std::filesystem::path& dir, const std::filesystem::path& base, const auth::PathPermTree& tree,
              const EntryRules& rules, std::error_code& error);
  ~EntryCursor();
  EntryCursor(EntryCursor&&) noexcept;
  EntryCursor& operator=(EntryCursor&&) noexcept;

  // The next visible entry into |item|; false at the end. Entries that cannot be inspected are
  // left out.
  bool next(PathItem& item);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The visible entries of |dir| (named relative to |base|), in the order read. A folder that
// |tree| grants only as an index lists just the tree's children. Fails only when |dir| cannot be
// opened; entries that cannot be inspected are left out.
std::vector<PathItem> read_entries(const std::filesystem::path& dir, const std::filesystem::path& base,
                                   const auth::PathPermTree& tree, const EntryRules& rules,
                                   std::error_code& error);

// "/" + |path| relative to |root| with "/" separators ("/" for the root itself); nullopt when
// |path| is not below |root|.
std::optional<std::string> href_of(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tovu::server
