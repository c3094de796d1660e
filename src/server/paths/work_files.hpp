#pragma once

#include <cstddef>
#include <string_view>

namespace tovu::server {

// Uploads and copies are written under a name of this form beside their target and renamed over it
// once whole, so readers see the old content until then. Listings, search and archives skip such
// names.
inline constexpr std::string_view kWorkFilePrefix = ".tovu-part-";
inline bool is_work_file_name(std::string_view name) { return name.starts_with(kWorkFilePrefix); }
// True when a component of the relative path |rel| is a work name. Such paths are answered as if
// nothing were there, whatever the method: a client can neither reach another upload's work file
// nor make a name the server would take for one.
inline bool has_work_component(std::string_view rel) {
  for (std::size_t at = 0;; ++at) {
    at = rel.find(kWorkFilePrefix, at);
    if (at == std::string_view::npos) return false;
    if (at == 0 || rel[at - 1] == '/') return true;
  }
}

}  // namespace tovu::server
