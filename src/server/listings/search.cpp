/*
 * Finds the entries below some start folders whose own name contains a query that is already
 * lower-cased. search_tree pulls each entry from a TreeWalk built from the options. It checks the
 * raw bytes by lowering only A to Z when the walk marks the entry ASCII, and otherwise passes the
 * name to name_matches. name_matches also takes that byte path for an ASCII name and lower-cases
 * the full Unicode text only for other names.
 */
#include "server/listings/search.hpp"

#include <algorithm>

#include "server/paths/walk.hpp"
#include "util/unicode_case.hpp"

namespace tovu::server {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// |name| is ASCII; a query with other characters can never occur in it.
bool ascii_contains(std::string_view name, std::string_view lower_query) {
  if (lower_query.size() > name.size()) return false;
  // This tries each start where the query still fits. For example, "Report.PDF" (10 bytes) against
  // "pdf" (3) tries starts 0 to 7 and matches at 7.
  for (std::size_t i = 0; i + lower_query.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_query.size() && ascii_lower(name[i + k]) == lower_query[k]) ++k;
    if (k == lower_query.size()) return true;
  }
  return false;
}

}  // namespace

bool name_matches(std::string_view name, std::string_view lower_query) {
  // A query byte of 0x80 or above never equals a lowered ASCII byte, so a non-ASCII query fails
  // here without any Unicode work.
  if (is_ascii(name)) return ascii_contains(name, lower_query);
  return to_lower_unicode(name).find(lower_query) != std::string::npos;
}

std::vector<std::filesystem::path> search_tree(const std::vector<std::filesystem::path>& starts,
                                               const SearchOptions& options) {
  std::vector<std::filesystem::path> found;
  TreeWalk walk(starts, WalkOptions{options.root, options.allow_symlink, options.hidden, options.running, options.root_dir});
  WalkEntry entry;
  while (walk.next(entry)) {
    const bool match =
        entry.ascii ? ascii_contains(entry.raw, options.query) : name_matches(entry.name, options.query);
    if (match) found.emplace_back(entry.path());
  }
  return found;
}

}  // namespace tovu::server
