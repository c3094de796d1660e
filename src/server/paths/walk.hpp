#pragma once

// The depth-first walk below one or more folders that search and folder archives share: links are
// followed, hidden names are neither reported nor entered, and (unless links may leave the tree)
// nothing that resolves outside the served root is reported. Blocking: run it on the blocking pool.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/paths/path_rules.hpp"
#include "server/paths/root_dir.hpp"

namespace tovu::server {

struct WalkOptions {
  std::filesystem::path root;  // the served root, canonical
  bool allow_symlink = false;
  const HiddenPatterns* hidden = nullptr;
  const std::atomic<bool>* running = nullptr;  // the walk stops once this is false
  // With links refused, folders are opened beneath the root by where they lie, never through a
  // link: a folder swapped for a link during the walk is not entered.
  const RootDir* root_dir = nullptr;
};

// One reported entry; valid until the next call to TreeWalk::next().
struct WalkEntry {
  const std::string* dir = nullptr;  // the folder it was found in
  std::string_view raw;              // its own name as stored
  std::string_view name;             // the same when UTF-8, else ""
  bool ascii = false;                // |raw| is plain ASCII
  bool is_dir = false;               // a folder or a link to one
  // The full path, built the first time it is asked for: most callers need it for few entries.
  const std::string& path() const;
  // Opens the entry (links refused: where it lies beneath the root); -1 with errno set.
  int open(int flags) const;

  mutable std::string path_;
  // With links refused: the canonical path of a link's target, or of the folder it was found in.
  const RootDir* root_dir_ = nullptr;
  const std::string* dir_canonical_ = nullptr;
  std::string link_canonical_;
};

class TreeWalk {
 public:
  // Walks below each of |starts| in turn (the start folders themselves are not reported).
  TreeWalk(std::vector<std::filesystem::path> starts, WalkOptions options);
  ~TreeWalk();
  TreeWalk(TreeWalk&&) noexcept;
  TreeWalk& operator=(TreeWalk&&) noexcept;

  // The next entry in walk order; false at the end, or once |running| is cleared. Entries that
  // cannot be inspected, and links back into a folder being walked, are left out; a folder that
  // cannot be read is reported but not entered.
  bool next(WalkEntry& entry);

 private:
  struct Frame;
  bool open_start();
  // A folder to walk, by its |path| and (links refused) its |canonical| path; -1 when it cannot be
  // opened or lies outside.
  int open_folder(const std::string& path, const std::optional<std::string>& canonical) const;

  std::vector<std::filesystem::path> starts_;
  std::size_t next_start_ = 0;
  WalkOptions options_;
  // A deque, so a frame stays where it is while deeper ones come and go: an entry refers to its
  // folder's path.
  std::deque<Frame> stack_;
};

// |dir| + "/" + |name|.
std::string join_path_text(const std::string& dir, std::string_view name);

}  // namespace tovu::server
