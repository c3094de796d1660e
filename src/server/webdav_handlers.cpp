// The WebDAV answers that touch the file system: COPY, MOVE, and the Destination they share; LOCK,
// which only answers. PROPFIND has its own file.

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "auth/authenticate.hpp"
#include "server/download.hpp"
#include "server/file_server.hpp"
#include "server/responses.hpp"
#include "server/upload.hpp"
#include "server/webdav.hpp"
#include "util/blocking.hpp"
#include "util/fs_error.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tovu::server {

namespace {

// True when |a| and |b| name the same file once links are followed, so writing one over the
// other would destroy it.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

asio::awaitable<FileServer::Destination> FileServer::extract_destination(const Request& request) {
  Destination out;
  const std::string* value = request.header("destination");
  const std::optional<std::string> path = value ? destination_path(*value) : std::nullopt;
  const std::optional<std::string> relative = path ? resolve_path(*path, settings_.path_prefix) : std::nullopt;
  if (!relative) {
    out.refusal = bad_request(kInvalidDestination);
    co_return out;
  }
  // The client needs the same right at the destination as at the source.
  auth::AccessQuery query;
  query.relative_path = *relative;
  query.method = request.method;
  query.authorization = request.header("authorization");
  query.serve_path = &settings_.serve_path;
  const auth::AccessResult access = co_await auth::check_access(settings_.auth_rules, query, blocking_pool_);
  if (!access.tree) {
    out.refusal = forbidden();
    co_return out;
  }
  out.path = join_path(settings_.serve_path, *relative);
  if (!out.path) out.refusal = with_status(400);
  co_return out;
}

asio::awaitable<Response> FileServer::copy_path(const fs::path& source, const Request& request) {
  Destination dest = co_await extract_destination(request);
  if (!dest.path) co_return std::move(dest.refusal);
  const fs::path& to = *dest.path;
  const bool overwrite = overwrite_allowed(request.headers);
  const bool allow_delete = settings_.allow_delete;
  const bool allow_symlink = settings_.allow_symlink;
  const fs::path& root = settings_.serve_path;
  const unsigned status = co_await run_blocking(blocking_pool_, [&]() -> unsigned {
    struct stat own {};
    if (::lstat(source.c_str(), &own) != 0) throw_fs_error("Failed to copy", source.native(), errno);
    if (S_ISDIR(own.st_mode)) return 403;  // only files are copied
    if (!check_containment(to, root, allow_symlink)) return 400;
    ensure_parent(to);
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
      if (!overwrite) return 412;
      if (!allow_delete) return 403;
      // Onto itself: copying would only put the file at risk.
      if (same_file(source, to)) return 204;
    }
    copy_file_replacing(source, to);
    return 204;
  });
  if (status == 403) co_return forbidden();
  if (status == 400) co_return bad_request(kInvalidDestination);
  co_return with_status(status);
}

asio::awaitable<Response> FileServer::move_path(const fs::path& source, const Request& request) {
  Destination dest = co_await extract_destination(request);
  if (!dest.path) co_return std::move(dest.refusal);
  const fs::path& to = *dest.path;
  const bool overwrite = overwrite_allowed(request.headers);
  const bool allow_symlink = settings_.allow_symlink;
  const fs::path& root = settings_.serve_path;
  const unsigned status = co_await run_blocking(blocking_pool_, [&]() -> unsigned {
    if (!check_containment(to, root, allow_symlink)) return 400;
    ensure_parent(to);
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
      // A client that asked not to overwrite must not lose the file that is there.
      if (!overwrite) return 412;
      // Onto itself (or onto the file a link points to): a rename would destroy it.
      if (same_file(source, to)) return 204;
    }
    if (::rename(source.c_str(), to.c_str()) != 0) throw_fs_error("Failed to move", source.native(), errno);
    return 204;
  });
  if (status == 400) co_return bad_request(kInvalidDestination);
  co_return with_status(status);
}

Response FileServer::lock(std::string_view raw_path, bool has_authorization) const {
  const std::string token = lock_token(has_authorization, has_authorization ? random_uuid() : std::string(),
                                       static_cast<std::int64_t>(std::time(nullptr)));
  Response r;
  r.set_header("content-type", "application/xml; charset=utf-8");
  r.set_header("lock-token", "<" + token + ">");
  r.body = lock_xml(token, raw_path);
  return r;
}

}  // namespace tovu::server
