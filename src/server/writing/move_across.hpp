#pragma once

// MOVE between two file systems (a folder of the tree that is a mount point), where no rename can
// do it: the entry is copied beside its destination under a work name, renamed into place once it
// is whole, and only then is the source removed, as mv does. A failure on the way removes the copy
// and leaves the source as it was. Blocking: run it on the blocking pool.

#include <cstddef>
#include <string>

namespace tovu::server {

// Folders deeper than this below the moved one are not copied: the move fails before anything is
// removed. Each level holds two descriptors while it is copied.
inline constexpr std::size_t kMaxCopyDepth = 256;

// Moves the entry |from_name| of the open folder |from_dir| to |to_name| in |to_dir|. With
// |replace| it takes the place of what is there (a file, or an empty folder); otherwise an existing
// entry fails with EEXIST. Files keep their permission bits and links are copied as links; any
// other kind of entry fails the move with EINVAL. With |durable| the copy is flushed to disk
// before the source is removed, and both folders after. Throws std::system_error naming |shown|.
void move_across_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              bool replace, const std::string& shown, bool durable = true);

}  // namespace tovu::server
