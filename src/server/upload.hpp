#pragma once

// Writing to the served tree: uploads (PUT, resumable PATCH), new folders and deletion. The update
// range parser is pure; everything else touches the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/message.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tovu::server {

// A broken PUT keeps what it wrote from this size on, so a large upload can be resumed with a PATCH
// "append"; a smaller one leaves nothing behind.
inline constexpr std::uint64_t kPartialUploadLimit = 20 * 1024 * 1024;

// Uploads and copies are written under a name of this form beside their target and renamed over it
// once whole, so readers see the old content until then. Listings, search and archives skip such
// names.
inline constexpr std::string_view kWorkFilePrefix = ".tovu-part-";
inline bool is_work_file_name(std::string_view name) { return name.starts_with(kWorkFilePrefix); }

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

// Streams |body| into |path|: a PUT (no |offset|) writes a new file and replaces the target only
// when the body is whole; a PATCH writes into the existing file from |offset|. Returns 201 for a
// PUT and 204 for a PATCH. Throws when the body breaks or the file system fails, after leaving the
// partial file as the size rule above says. |target_exists| false spares looking for an old file.
boost::asio::awaitable<Response> upload(boost::asio::thread_pool& pool, const std::filesystem::path& path,
                                        std::optional<std::uint64_t> offset, BodyReader& body,
                                        std::uint64_t current_size, bool target_exists = true);

// --- File system: blocking calls, to be run on the blocking pool. Each throws std::system_error
// with a message naming the path. ---

// Creates the missing folders above |path|. Does nothing when the parent exists in any form (a
// file there makes the later open fail instead).
void ensure_parent(const std::filesystem::path& path);
// Creates |path| with every missing folder above it.
void make_directory(const std::filesystem::path& path);
// Creates an empty file at |path| (and the folders above it) unless something is there already.
void create_empty_file(const std::filesystem::path& path);
// Removes a file, or a folder with everything in it. Links are removed as links and never followed,
// inside the tree as at the top.
void delete_path(const std::filesystem::path& path, bool is_dir);

// A fresh work file beside |target| (same folder, so a rename can replace the target), opened for
// writing; the descriptor and its path.
struct WorkFile {
  int fd = -1;
  std::filesystem::path path;
};
WorkFile create_work_file(const std::filesystem::path& target);

// Copies the file |from| to |to| through a work file renamed over |to| at the end, so an existing
// |to| stays whole if the copy fails. Keeps the source's permission bits.
void copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovu::server
