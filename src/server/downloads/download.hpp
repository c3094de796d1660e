#pragma once

// Sending one file: validators, conditional requests, byte ranges, content labels, and the
// SHA-256 answer.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include "server/downloads/ranges.hpp"
#include "server/http/message.hpp"
#include "server/paths/root_dir.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tovu::server {

// An open regular file and its metadata (links followed).
struct OpenFile {
  std::shared_ptr<FileHandle> handle;
  struct stat st {};
};

// A file's cache validators, taken from its metadata once per request.
struct Validators {
  std::uint64_t mtime_ms = 0;  // last write, whole milliseconds since 1970 (0 before it)
  std::uint64_t size = 0;
  // Last write in whole seconds since 1970; none when the time has no HTTP-date (before 1970 or
  // after 9999), and then date conditionals are ignored and no Last-Modified goes out.
  std::optional<std::int64_t> last_modified;
  std::string etag;  // strong: "<mtime_ms>-<size>" in double quotes
};
Validators make_validators(const struct timespec& mtime, std::uint64_t size);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of |seconds| since 1970.
std::string format_http_date(std::int64_t seconds);
// Any of the three HTTP-date forms (IMF-fixdate, RFC 850, asctime); seconds since 1970.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The outcome of If-Unmodified-Since, If-Match, If-Modified-Since and If-None-Match, in that
// order; the first that fires decides.
enum class Precondition { Pass, NotModified, Failed };
Precondition evaluate_preconditions(const Validators& validators, const Headers& headers);

// The Range value to honour: present, visible ASCII, starting "bytes=", and If-Range (when usable)
// passing. nullptr when the whole file goes out.
const std::string* applicable_range(const Validators& validators, const Headers& headers);

// The Content-Disposition value for |file_name|: a quoted string with '"' and '\' escaped, and
// the RFC 5987 form too when the name is not ASCII or needed escapes. Throws std::runtime_error
// when the result is no valid header value.
std::string disposition_value(bool inline_disposition, std::string_view file_name);

// A fresh version-4 UUID in its 36-character lower-case form.
std::string random_uuid();
// A multipart boundary: a fresh UUID.
std::string make_boundary();

// The exact length of the multipart/byteranges body for |ranges| of a |size|-byte file.
std::uint64_t multipart_length(const std::vector<ByteRange>& ranges, std::string_view boundary,
                               std::string_view part_type, std::uint64_t size);

// Answers a GET or HEAD of the file at |path|, using |opened| when the caller already has it open.
// The file is handed to the response body and streamed from there; only a body of a few KiB is
// read into memory. Throws on an open or metadata failure and on a file name that is not UTF-8.
boost::asio::awaitable<Response> send_file(boost::asio::thread_pool& pool, std::filesystem::path path,
                                           const Headers& headers, bool head_only, OpenFile opened = {});

// Answers a GET or HEAD of the regular file at |path| (|rel| beneath |root|, which is how the file
// system is asked) from the calling thread's cache into |response|, reusing the storage of its
// header texts and text body, when the path still reaches the very file the cache describes and
// the answer needs none
// of its bytes beyond the cached ones. Otherwise false, and |response| may be half-filled: the
// caller then takes the usual road, which opens the file, and replaces it. |reads| is the
// request's Request::reads.
bool send_cached_file(const std::string& path, std::string_view rel, const RootDir& root, const Headers& headers,
                      bool head_only, std::uint64_t reads, Response& response);

// SHA-256 of the file as 64 lower-case hex digits, read through a small buffer. Blocking: call it
// on the blocking pool. Throws std::system_error on an open or read failure.
std::string file_sha256(const std::filesystem::path& path);
// The same for an open file, read from its start; |path| names it in messages.
std::string file_sha256(int fd, const std::filesystem::path& path);

// The "?hash" answer for the file at |path|, or for |opened| when it is open.
boost::asio::awaitable<Response> send_file_sha256(boost::asio::thread_pool& pool, std::filesystem::path path,
                                                  bool head_only, OpenFile opened = {});

}  // namespace tovu::server
