#pragma once

// Writing to the served tree: uploads (PUT, resumable PATCH), new folders and deletion. The update
// range parser is pure; everything else touches the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.hpp"
#include "server/paths/root_dir.hpp"
#include "server/paths/work_files.hpp"
#include "server/writing/write_conditions.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tovu::server {

// A broken PUT keeps what it wrote from this size on, so a large upload can be resumed with a PATCH
// "append"; a smaller one leaves nothing behind.
inline constexpr std::uint64_t kPartialUploadLimit = 20 * 1024 * 1024;

// What "x-update-range" asks of a PATCH on a file of |current_size| bytes.
struct UpdateRange {
  enum class Kind { Absent, Offset, Invalid } kind = Kind::Absent;
  std::uint64_t offset = 0;
};
inline constexpr std::string_view kInvalidUpdateRange = "Invalid X-Update-Range Header";

// "append" is the current size; "bytes=N-..." (any Range form) is the start of its first range, so
// it always lies inside the file.
UpdateRange parse_update_range(const Headers& headers, std::uint64_t current_size);

enum class UploadMode { Create, Append, WriteAt };
UploadMode upload_mode(std::optional<std::uint64_t> offset, std::uint64_t current_size);

// Streams |body| into the relative path |rel| beneath |root|: a PUT (no |offset|) writes a new
// file and replaces the target only when the body is whole; a PATCH writes into the existing file
// from |offset|. Returns 201 for a PUT and 204 for a PATCH. Throws when the body breaks or the file
// system fails, after leaving the partial file as the size rule above says. |target_exists| false
// spares looking for an old file.
// |rules| are judged again against what is at the target at the moment of writing: for a PUT in
// the step that renames the new file into place, for a PATCH once the file is open. A refusal
// (403 or 412) changes nothing. With |durable| the data, and for a PUT the new name, are flushed
// to disk before the answer.
boost::asio::awaitable<Response> upload(boost::asio::thread_pool& pool, const RootDir& root, std::string_view rel,
                                        std::optional<std::uint64_t> offset, BodyReader& body,
                                        std::uint64_t current_size, bool target_exists = true,
                                        PlaceRules rules = {}, bool durable = true);

// --- File system: blocking calls, to be run on the blocking pool. Each works beneath |root| on a
// relative path and throws std::system_error with a message naming the path. With |durable| the
// folders whose entries changed are flushed to disk before the call returns. ---

// Creates |rel| with every missing folder above it.
void make_directory(const RootDir& root, std::string_view rel, bool durable = true);
// Creates an empty file at |rel| (and the folders above it) unless something is there already.
void create_empty_file(const RootDir& root, std::string_view rel, bool durable = true);
// Removes a file, or a folder with everything in it. Links are removed as links and never followed,
// inside the tree as at the top. |rules| are judged just before the removal against what is there
// (a link at the end followed): 0 once removed, else the status of the refusal, nothing removed.
unsigned delete_path(const RootDir& root, std::string_view rel, const PlaceRules& rules = {}, bool durable = true);

// A fresh work file in the open folder |dir| (the target's, so a rename can replace the target),
// opened for writing; the descriptor and its name. |shown| names the target in errors.
struct WorkFile {
  int fd = -1;
  std::string name;
};
WorkFile create_work_file(int dir, std::string_view shown);

// Copies the file |from| to |to| through a work file renamed over |to| at the end, so an existing
// |to| stays whole if the copy fails. Keeps the source's permission bits. Both are relative paths
// beneath |root|; |to|'s missing folders are made. |rules| are judged in the step that renames:
// 0 once the copy is in place, else the status of the refusal and |to| is as it was.
unsigned copy_file_replacing(const RootDir& root, std::string_view from, std::string_view to,
                             const PlaceRules& rules = {}, bool durable = true);

}  // namespace tovu::server
