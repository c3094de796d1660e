#pragma once

// Removing a folder with everything below it, whatever its depth, in bounded memory and with a
// bounded number of open descriptors. Blocking: run it on the blocking pool.

#include <cstddef>
#include <string>

namespace tovu::server {

// At most this many folders of the way down stay open; a folder further up is opened again from
// the top, by the names on the way, when the removal climbs back to it.
inline constexpr std::size_t kOpenRemovalLevels = 64;

// Removes the entry |name| of the open folder |parent|: a folder with everything below it, anything
// else (links included) as itself. Links are never followed. Throws std::system_error naming the
// entry that could not be removed: |shown| stands for the entry |name| itself, followed by the path
// below it.
void remove_tree(int parent, const std::string& name, const std::string& shown);

}  // namespace tovu::server
