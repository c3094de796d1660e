#pragma once

#include <cstdint>
#include <filesystem>

#include "server/download.hpp"

namespace tovu::server {

enum class TargetKind { File, Dir, Missing };

// What a request path names on disk. A regular file is left open (|file|) so a download needs no
// second open.
struct TargetMeta {
  TargetKind kind = TargetKind::Missing;
  std::uint64_t size = 0;
  bool contained = false;  // check_containment's answer
  OpenFile file;
};

// Metadata (links followed; an error counts as Missing) and containment of |path| under the
// canonical |root|. Touches the file system.
TargetMeta inspect_target(const std::filesystem::path& path, const std::filesystem::path& root, bool allow_symlink);

}  // namespace tovu::server
