#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "server/downloads/download.hpp"
#include "server/paths/root_dir.hpp"

namespace tovu::server {

enum class TargetKind { File, Dir, Missing };

// What a request path names on disk. A regular file is left open (|file|) so a download needs no
// second open.
struct TargetMeta {
  TargetKind kind = TargetKind::Missing;
  std::uint64_t size = 0;
  bool contained = false;  // reached without leaving the served root
  OpenFile file;
  // Set when links inside the root lay on the way (links refused otherwise): the link-free paths
  // the request leads to, which every later call uses and whose rules apply.
  std::optional<RootDir::Resolved> resolved;
};

// Metadata (links followed; an error counts as Missing) and containment of the relative path
// |rel| beneath |root|. Touches the file system.
TargetMeta inspect_target(const RootDir& root, std::string_view rel);

}  // namespace tovu::server
