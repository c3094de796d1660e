#pragma once

// Making a change survive a crash before it is acknowledged: a new file's bytes reach the disk
// before its name does, and the name reaches the disk before the client hears it was stored.
// Blocking: run these on the blocking pool, never on a request's own thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "server/paths/root_dir.hpp"

namespace tovu::server {

// Flushes the open file |fd|: its bytes and its size. Throws std::system_error naming |shown|.
void sync_file(int fd, const std::string& shown);

// Flushes the entries of the folder |dir| (any descriptor of it, an O_PATH one too). Throws
// std::system_error naming |shown|.
void sync_folder(int dir, const std::string& shown);

// Flushes the two folders whose entries a rename changed; once when they are one folder.
void sync_folders(int a, int b, const std::string& shown);

// Flushes every change on the file system that holds |dir|: what a copy of a whole tree wrote
// there, in one call instead of one per file.
void sync_file_system(int dir, const std::string& shown);

// The folders above the entry |rel| that open_parent() created (|made| of them, the last ones of
// the path) are new entries of their own parents: those parents are flushed, so that the new
// entry can be reached again after a crash. Nothing when |made| is 0.
void sync_made_folders(const RootDir& root, std::string_view rel, std::size_t made);

}  // namespace tovu::server
