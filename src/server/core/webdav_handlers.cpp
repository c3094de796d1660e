// The WebDAV answers that touch the file system: COPY, MOVE, and the Destination they share; LOCK,
// which only answers. PROPFIND has its own file.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "auth/authenticate.hpp"
#include "server/core/file_server.hpp"
#include "server/downloads/download.hpp"
#include "server/http/responses.hpp"
#include "server/paths/durable.hpp"
#include "server/paths/name_lock.hpp"
#include "server/writing/move_across.hpp"
#include "server/writing/upload.hpp"
#include "server/writing/webdav.hpp"
#include "server/writing/write_conditions.hpp"
#include "util/blocking.hpp"
#include "util/fs_error.hpp"
#include "util/quick_fs.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tovu::server {

namespace {

// True when the entries |a_name| of |a_dir| and |b_name| of |b_dir| are the same file once links
// are followed, so writing one over the other would destroy it.
bool same_file(int a_dir, const std::string& a_name, int b_dir, const std::string& b_name) {
  struct stat sa {};
  struct stat sb {};
  return ::fstatat(a_dir, a_name.c_str(), &sa, 0) == 0 && ::fstatat(b_dir, b_name.c_str(), &sb, 0) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The blocking part of COPY and MOVE answers with a status; this one stands for the refusal of a
// destination deeper than folders may go.
constexpr unsigned kTooDeep = 0;

// Renames the entry |from_name| of |from_dir| to |to_name| of |to_dir|; without |replace| an entry
// already there is kept and EEXIST is the answer, whoever made it meanwhile.
int rename_entry(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name, bool replace) {
  if (replace) return ::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str());
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot promise it: the look a moment ago has to do.
  struct stat st {};
  if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str());
}

}  // namespace

asio::awaitable<FileServer::Destination> FileServer::extract_destination(const Request& request,
                                                                          const std::optional<std::string>& user) {
  Destination out;
  const std::string* value = request.header("destination");
  const std::optional<std::string> path = value ? destination_path(*value) : std::nullopt;
  const std::optional<std::string> relative = path ? resolve_path(*path, settings_.path_prefix) : std::nullopt;
  if (!relative) {
    out.refusal = bad_request(kInvalidDestination);
    co_return out;
  }
  // The client needs the same right at the destination as at the source. Its credentials were
  // checked once, against the request's own target (which a Digest answer names).
  auth::AccessQuery query;
  query.relative_path = *relative;
  query.method = request.method;
  query.serve_path = &settings_.serve_path;
  const std::optional<auth::PathPermTree> tree =
      co_await auth::access_as(settings_.auth_rules, user, query, blocking_pool_);
  // A work name is never made by a client.
  if (!tree || has_work_component(*relative)) {
    out.refusal = forbidden();
    co_return out;
  }
  out.path = join_path(settings_.serve_path, *relative);
  if (!out.path) {
    out.refusal = with_status(400);
    co_return out;
  }
  out.rel = *relative;
  out.contained = true;
  if (settings_.allow_symlink) co_return out;
  // Links above the new entry are followed as far as they stay inside; the rules of where they
  // lead apply too.
  std::optional<RootDir::Resolved> resolved =
      co_await run_quick_fs(blocking_pool_, [&] { return root_dir_.resolve_links(*relative); });
  if (!resolved) {
    out.contained = false;
    co_return out;
  }
  if (resolved->entry != *relative) {
    query.relative_path = resolved->entry;
    const std::optional<auth::PathPermTree> there =
        co_await auth::access_as(settings_.auth_rules, user, query, blocking_pool_);
    if (!there || has_work_component(resolved->entry)) {
      out.path.reset();
      out.refusal = forbidden();
      co_return out;
    }
    out.rel = std::move(resolved->entry);
  }
  co_return out;
}

asio::awaitable<Response> FileServer::copy_path(const Target& source, const Request& request,
                                                const std::optional<std::string>& user) {
  Destination dest = co_await extract_destination(request, user);
  if (!dest.path) co_return std::move(dest.refusal);
  const bool overwrite = overwrite_allowed(request.headers);
  const bool allow_delete = settings_.allow_delete;
  const bool durable = !settings_.no_fsync;
  const Headers* conditions = has_write_conditions(request.headers) ? &request.headers : nullptr;
  const auto work = [&]() -> unsigned {
    const RootDir::Parent from = root_dir_.open_parent(source.entry(), false);
    struct stat own {};
    if (::fstatat(from.fd.get(), from.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      throw_fs_error("Failed to copy", root_dir_.shown(source.entry()), errno);
    }
    if (S_ISDIR(own.st_mode)) return 403;  // only files are copied
    if (!dest.contained) return 400;
    if (path_depth(dest.rel) > kMaxPathDepth) return kTooDeep;
    const RootDir::Parent to = root_dir_.open_parent(dest.rel, true);
    struct stat existing {};
    if (::fstatat(to.fd.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!overwrite) return 412;
      if (!allow_delete) return 403;
      // Onto itself: copying would only put the file at risk.
      if (same_file(from.fd.get(), from.name, to.fd.get(), to.name)) return 204;
    }
    // Judged again when the copy takes the name: a file that came meanwhile is replaced only as
    // the client's conditions and rights allow.
    PlaceRules rules;
    rules.conditions = conditions;
    if (!overwrite || !allow_delete) {
      rules.replace = PlaceRules::Replace::Never;
      rules.never_status = overwrite ? 403 : 412;
    }
    const unsigned refused = copy_file_replacing(root_dir_, source.full(), dest.rel, rules, durable);
    return refused != 0 ? refused : 204;
  };
  // Flushing waits on the disk: then the work goes to a thread of the pool.
  unsigned status = 0;
  if (durable) {
    status = co_await run_blocking(blocking_pool_, work);
  } else {
    status = co_await run_blocking(blocking_pool_, work);
  }
  if (status == 403) co_return forbidden();
  if (status == kTooDeep) co_return with_status(403, kPathTooDeep);
  if (status == 400) co_return bad_request(kInvalidDestination);
  co_return with_status(status);
}

asio::awaitable<Response> FileServer::move_path(const Target& source, const Request& request,
                                                const std::optional<std::string>& user) {
  Destination dest = co_await extract_destination(request, user);
  if (!dest.path) co_return std::move(dest.refusal);
  const bool overwrite = overwrite_allowed(request.headers);
  const bool durable = !settings_.no_fsync;
  const Headers* conditions = has_write_conditions(request.headers) ? &request.headers : nullptr;
  const auto work = [&]() -> unsigned {
    if (!dest.contained) return 400;
    if (path_depth(dest.rel) > kMaxPathDepth) return kTooDeep;
    const RootDir::Parent to = root_dir_.open_parent(dest.rel, true);
    const RootDir::Parent from = root_dir_.open_parent(source.entry(), false);
    // What is there is judged and replaced under the name's lock, as uploads do.
    std::optional<NameLock> lock;
    lock.emplace(to.name);
    struct stat existing {};
    const bool exists = ::fstatat(to.fd.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
      // A client that asked not to overwrite must not lose the file that is there.
      if (!overwrite) return 412;
      // Onto itself (or onto the file a link points to): a rename would destroy it.
      if (same_file(from.fd.get(), from.name, to.fd.get(), to.name)) return 204;
    }
    if (conditions) {
      // Judged again right before the rename, as the request judged it: links followed.
      struct stat now {};
      const bool present = ::fstatat(to.fd.get(), to.name.c_str(), &now, 0) == 0;
      if (!write_conditions_hold(*conditions, current_entity(present ? &now : nullptr))) return 412;
    }
    // A name found free under a condition is taken only while it stays free.
    const bool replace = overwrite && (exists || !conditions);
    const std::string shown = root_dir_.shown(source.entry());
    if (rename_entry(from.fd.get(), from.name, to.fd.get(), to.name, replace) != 0) {
      if (errno == EEXIST && !replace) return 412;
      // Into a folder on another file system: copied, then removed, as mv does.
      if (errno != EXDEV) throw_fs_error("Failed to move", shown, errno);
      // A copy of a tree takes long: it takes the name only while free, or replaces as asked.
      lock.reset();
      move_across_file_systems(from.fd.get(), from.name, to.fd.get(), to.name, replace, shown, durable);
      return 204;
    }
    lock.reset();
    if (durable) sync_folders(to.fd.get(), from.fd.get(), shown);
    return 204;
  };
  unsigned status = 0;
  if (durable) {
    status = co_await run_blocking(blocking_pool_, work);
  } else {
    status = co_await run_blocking(blocking_pool_, work);
  }
  if (status == kTooDeep) co_return with_status(403, kPathTooDeep);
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
