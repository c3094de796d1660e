// The method table: which handler answers a request once its path is resolved, contained and the
// client's rights are known. Each row reads top to bottom as its conditions, then one call.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "server/core/file_server.hpp"
#include "server/downloads/download.hpp"
#include "server/http/responses.hpp"
#include "server/writing/upload.hpp"
#include "server/writing/webdav.hpp"
#include "server/writing/write_conditions.hpp"
#include "util/blocking.hpp"
#include "util/quick_fs.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

// A name has an extension when it holds a "." other than as its first character; ".." has none.
bool has_extension(std::string_view name) { return name != ".." && name.find('.', 1) != std::string_view::npos; }

// What is at |path| now, links followed, and which version of which file that is. Blocking.
CurrentEntity entity_at(const std::filesystem::path& path, std::optional<FileVersion>* version = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (version && S_ISREG(st.st_mode)) *version = FileVersion::of(st);
    return current_entity(&st);
  }
  if (errno == ENOENT || errno == ENOTDIR) return current_entity(nullptr);
  // Unreadable: something is there, and nothing the client named can match it.
  CurrentEntity unknown;
  unknown.exists = true;
  return unknown;
}

// Whether the request's If-Match and If-None-Match allow writing over the target as dispatch found
// it, and the rules the write judges again when it takes place (filled in |rules|: the conditions,
// and the file an If-Match was checked against). This early look spares receiving a body that
// would be refused; the later one is what makes the check and the write one step. Costs nothing
// without those headers; a regular file's metadata is at hand from its opening.
// Callers take the answer into a variable first: g++ 12 corrupts the caller's frame when this
// co_await sits inside an if condition.
asio::awaitable<bool> write_allowed(asio::thread_pool& pool, const Headers& headers, const std::filesystem::path& path,
                                    const TargetMeta& meta, PlaceRules& rules) {
  if (!has_write_conditions(headers)) co_return true;
  rules.conditions = &headers;
  std::optional<FileVersion> version;
  CurrentEntity current;
  if (meta.kind == TargetKind::File && meta.file.handle) {
    current = current_entity(&meta.file.st);
    if (S_ISREG(meta.file.st.st_mode)) version = FileVersion::of(meta.file.st);
  } else if (meta.kind == TargetKind::File) {
    current = co_await run_quick_fs(pool, [&] { return entity_at(path, &version); });
  } else {
    current.exists = meta.kind == TargetKind::Dir;
  }
  // Only the file whose tag the client matched may be replaced, not another with an equal tag.
  if (find_header(headers, "if-match")) rules.seen = version;
  co_return write_conditions_hold(headers, current);
}

Response precondition_failed() { return with_status(412); }

}  // namespace

FileServer::MethodRow FileServer::method_handler(std::string_view method) {
  // Methods are exact, case-sensitive names: "mkcol" is no method of ours.
  static constexpr std::array<std::pair<std::string_view, MethodRow>, 13> kRows{{
      {"GET", &FileServer::on_get},
      {"HEAD", &FileServer::on_get},
      {"OPTIONS", &FileServer::on_options},
      {"PUT", &FileServer::on_put},
      {"PATCH", &FileServer::on_patch},
      {"DELETE", &FileServer::on_delete},
      {"MKCOL", &FileServer::on_mkcol},
      {"PROPFIND", &FileServer::on_propfind},
      {"PROPPATCH", &FileServer::on_proppatch},
      {"COPY", &FileServer::on_copy},
      {"MOVE", &FileServer::on_move},
      {"LOCK", &FileServer::on_lock},
      {"UNLOCK", &FileServer::on_unlock},
  }};
  for (const auto& [name, row] : kRows) {
    if (name == method) return row;
  }
  return &FileServer::on_other;
}

asio::awaitable<Response> FileServer::on_get(Request& request, Dispatch& state, Target& target) {
  const auto& s = settings_;
  const auto& q = state.query;
  const bool head_only = state.head_only;
  const auto& path = target.fs_path;
  if (target.is_dir()) {
    if (s.render_try_index) {
      if (s.allow_archive && q.has_flag("zip")) co_return co_await send_archive(path, head_only, state.tree);
      if (s.allow_search && q.has("q")) co_return co_await search_directory(path, q, head_only, state.user, state.tree);
      co_return co_await send_index_page(path, request, state);
    }
    if (s.render_index || s.render_spa) co_return co_await send_index_page(path, request, state);
    if (q.has_flag("zip") && !s.allow_archive) co_return not_found();
    if (q.has_flag("zip")) co_return co_await send_archive(path, head_only, state.tree);
    if (s.allow_search && q.has("q")) co_return co_await search_directory(path, q, head_only, state.user, state.tree);
    co_return co_await list_directory(path, true, q, head_only, state.user, state.tree);
  }
  if (target.is_file()) {
    if (q.has_flag("json")) co_return co_await send_path_item(path, head_only);
    if (q.has_flag("hash") && !s.allow_hash) co_return forbidden();
    // Only regular files come open from the look at the target; others open here, beneath the root.
    OpenFile& file = target.meta.file;
    if (!file.handle) co_await run_quick_fs(blocking_pool_, [&] { return (file = open_served(path), 0); });
    if (q.has_flag("edit")) co_return co_await send_edit_page(path, file, DataKind::Edit, head_only, state.user);
    if (q.has_flag("view")) co_return co_await send_edit_page(path, file, DataKind::View, head_only, state.user);
    if (q.has_flag("hash")) co_return co_await send_file_sha256(blocking_pool_, path, head_only, std::move(file));
    co_return co_await send_file(blocking_pool_, path, request.headers, head_only, std::move(file));
  }
  if (s.render_spa) {
    // Client-side routes have no extension; anything with one is a real file that is missing.
    if (has_extension(path.filename().string())) co_return co_await send_not_found(q, head_only);
    auto index = s.serve_path / "index.html";
    OpenFile file;
    co_await run_quick_fs(blocking_pool_, [&] { return (file = open_served(index), 0); });
    co_return co_await send_file(blocking_pool_, std::move(index), request.headers, head_only, std::move(file));
  }
  if (s.allow_upload && request.path().ends_with('/')) {
    co_return co_await list_directory(path, false, q, head_only, state.user, state.tree);
  }
  co_return co_await send_not_found(q, head_only);
}

asio::awaitable<Response> FileServer::on_options(Request&, Dispatch&, Target&) {
  Response r;
  options_headers(r);
  co_return r;
}

asio::awaitable<Response> FileServer::on_put(Request& request, Dispatch&, Target& target) {
  if (target.is_dir() || !settings_.allow_upload) co_return forbidden();
  // Replacing content is a deletion of the old: only an empty file may be overwritten without it.
  if (!settings_.allow_delete && target.is_file() && target.meta.size != 0) co_return forbidden();
  if (path_depth(target.full()) > kMaxPathDepth) co_return with_status(403, kPathTooDeep);
  // A PUT of part of a file is not done here (PATCH is): storing the part as the whole file would
  // lose the rest.
  if (request.header("content-range")) co_return bad_request("Content-Range Not Allowed With PUT");
  PlaceRules rules;
  // Without the right to delete, a name that a racing upload filled meanwhile is refused as if
  // its file had been there all along.
  if (!settings_.allow_delete) rules.replace = PlaceRules::Replace::EmptyOnly;
  const bool allowed = co_await write_allowed(blocking_pool_, request.headers, target.fs_path, target.meta, rules);
  if (!allowed) co_return precondition_failed();
  target.meta.file = {};  // the upload opens what it needs
  co_return co_await upload(blocking_pool_, root_dir_, target.full(), std::nullopt, *request.body, target.meta.size,
                            !target.missing(), rules, !settings_.no_fsync);
}

asio::awaitable<Response> FileServer::on_patch(Request& request, Dispatch&, Target& target) {
  if (target.missing()) co_return not_found();
  if (target.is_dir()) co_return method_not_allowed();  // only a file's bytes can be patched
  if (!settings_.allow_upload) co_return forbidden();
  const UpdateRange range = parse_update_range(request.headers, target.meta.size);
  if (range.kind == UpdateRange::Kind::Invalid) co_return bad_request(kInvalidUpdateRange);
  if (range.kind == UpdateRange::Kind::Absent) co_return method_not_allowed();
  if (range.offset < target.meta.size && !settings_.allow_delete) co_return forbidden();
  PlaceRules rules;
  const bool allowed = co_await write_allowed(blocking_pool_, request.headers, target.fs_path, target.meta, rules);
  if (!allowed) co_return precondition_failed();
  target.meta.file = {};
  co_return co_await upload(blocking_pool_, root_dir_, target.full(), range.offset, *request.body, target.meta.size,
                            true, rules, !settings_.no_fsync);
}

asio::awaitable<Response> FileServer::on_delete(Request& request, Dispatch& state, Target& target) {
  if (!settings_.allow_delete) co_return forbidden();
  if (target.missing()) co_return not_found();
  // The whole served tree in one request is never what a client meant.
  if (state.relative_path.empty() || target.entry().empty()) co_return forbidden();
  PlaceRules rules;
  const bool allowed = co_await write_allowed(blocking_pool_, request.headers, target.fs_path, target.meta, rules);
  if (!allowed) co_return precondition_failed();
  target.meta.file = {};
  const bool durable = !settings_.no_fsync;
  const auto remove = [&] { return delete_path(root_dir_, target.entry(), rules, durable); };
  unsigned refused = 0;
  if (durable) {
    refused = co_await run_blocking(blocking_pool_, remove);
  } else {
    refused = co_await run_blocking(blocking_pool_, remove);
  }
  if (refused != 0) co_return refused == 403 ? forbidden() : with_status(refused);
  co_return with_status(204);
}

asio::awaitable<Response> FileServer::on_mkcol(Request&, Dispatch&, Target& target) {
  if (!settings_.allow_upload) co_return forbidden();
  if (!target.missing()) {
    Response r = method_not_allowed();
    r.body = std::string("Already exists");
    co_return r;
  }
  if (path_depth(target.full()) > kMaxPathDepth) co_return with_status(403, kPathTooDeep);
  const bool durable = !settings_.no_fsync;
  const auto make = [&] { make_directory(root_dir_, target.full(), durable); };
  // Flushing waits on the disk, so it goes to the pool; without it the call is quick.
  if (durable) {
    co_await run_blocking(blocking_pool_, make);
  } else {
    co_await run_quick_fs(blocking_pool_, make);
  }
  co_return with_status(201);
}

asio::awaitable<Response> FileServer::on_propfind(Request& request, Dispatch& state, Target& target) {
  // An anonymous client granted only parts of a folder sees just those parts, as in its listing.
  if (target.is_dir()) co_return co_await propfind_dir(target.fs_path, request.headers, state.tree);
  if (target.is_file()) co_return co_await propfind_file(target.fs_path);
  co_return not_found();
}

asio::awaitable<Response> FileServer::on_proppatch(Request& request, Dispatch&, Target& target) {
  if (!target.is_file()) co_return not_found();
  // No property is ever stored: every change is refused inside the multi-status.
  Response r;
  multistatus(proppatch_xml(request.path()), r);
  co_return r;
}

asio::awaitable<Response> FileServer::on_copy(Request& request, Dispatch& state, Target& target) {
  if (!settings_.allow_upload) co_return forbidden();
  if (target.missing()) co_return not_found();
  std::optional<Response> refusal = co_await refuse_destination(request, state.user);
  if (refusal) co_return std::move(*refusal);
  target.meta.file = {};
  co_return co_await copy_path(target, request, state.user);
}

asio::awaitable<Response> FileServer::on_move(Request& request, Dispatch& state, Target& target) {
  if (!settings_.allow_upload || !settings_.allow_delete) co_return forbidden();
  if (target.missing()) co_return not_found();
  // The served tree itself cannot be moved anywhere, as it cannot be deleted.
  if (state.relative_path.empty()) co_return forbidden();
  std::optional<Response> refusal = co_await refuse_destination(request, state.user);
  if (refusal) co_return std::move(*refusal);
  target.meta.file = {};
  co_return co_await move_path(target, request, state.user);
}

asio::awaitable<std::optional<Response>> FileServer::refuse_destination(const Request& request,
                                                                       const std::optional<std::string>& user) {
  // If-Match and If-None-Match of a COPY or MOVE speak of what it would replace.
  if (!has_write_conditions(request.headers)) co_return std::nullopt;
  Destination dest = co_await extract_destination(request, user);
  if (!dest.path) co_return std::move(dest.refusal);
  const std::filesystem::path& to = *dest.path;
  const CurrentEntity current = co_await run_quick_fs(blocking_pool_, [&] { return entity_at(to); });
  if (!write_conditions_hold(request.headers, current)) co_return precondition_failed();
  co_return std::nullopt;
}

asio::awaitable<Response> FileServer::on_lock(Request& request, Dispatch&, Target& target) {
  const bool has_authorization = request.header("authorization") != nullptr;
  if (target.missing() && settings_.allow_upload) {
    // Some clients lock a new name before they write it: it becomes an empty file to write into.
    if (path_depth(target.full()) > kMaxPathDepth) co_return with_status(403, kPathTooDeep);
    const bool durable = !settings_.no_fsync;
    const auto create = [&] { create_empty_file(root_dir_, target.full(), durable); };
    if (durable) {
      co_await run_blocking(blocking_pool_, create);
    } else {
      co_await run_quick_fs(blocking_pool_, create);
    }
    Response r = lock(request.path(), has_authorization);
    r.status = 201;
    co_return r;
  }
  if (!target.is_file()) co_return not_found();
  Response r = lock(request.path(), has_authorization);
  // A refresh of a lock this server handed out gets that lock back.
  const std::string* condition = request.header("if");
  if (const std::optional<std::string> held = condition ? refreshed_lock_token(*condition) : std::nullopt) {
    r.set_header("lock-token", "<" + *held + ">");
    r.body = lock_xml(*held, request.path());
  }
  co_return r;
}

asio::awaitable<Response> FileServer::on_unlock(Request&, Dispatch&, Target& target) {
  // No lock is kept, so there is none to check.
  if (target.missing()) co_return not_found();
  co_return Response{};
}

asio::awaitable<Response> FileServer::on_other(Request&, Dispatch&, Target&) { co_return method_not_allowed(); }

}  // namespace tovu::server
