#pragma once

#include <span>
#include <string_view>

namespace tovu::server {

// One row of the extension table: a lower-case extension and the media type sent for it.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Every row, sorted by extension in ascending byte order (for binary search).
std::span<const MimeEntry> mime_table();

}  // namespace tovu::server
