#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/paths/path_rules.hpp"
#include "server/paths/root_dir.hpp"

namespace tovu::server {

struct SearchOptions {
  std::string query;             // already lower-cased, not empty
  std::filesystem::path root;    // the served root, canonical
  bool allow_symlink = false;
  const HiddenPatterns* hidden = nullptr;
  const std::atomic<bool>* running = nullptr;  // the walk stops once this is false
  const RootDir* root_dir = nullptr;           // folders are opened beneath it (links refused)
};

// Walks each start folder depth-first, following links, and returns the paths of the entries
// below it whose own name contains the query (case-insensitive). Hidden folders are not entered,
// nor (without allow_symlink) anything that resolves outside the served root; a link back to a
// folder being walked is left out. Blocking: run it on the blocking pool.
std::vector<std::filesystem::path> search_tree(const std::vector<std::filesystem::path>& starts,
                                               const SearchOptions& options);

// True when |name|, lower-cased, contains |lower_query|.
bool name_matches(std::string_view name, std::string_view lower_query);

}  // namespace tovu::server
