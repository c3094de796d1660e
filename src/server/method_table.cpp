// The method table: which handler answers a request once its path is resolved, contained and the
// client's rights are known. Each row reads top to bottom as its conditions, then one call.

#include <array>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "server/download.hpp"
#include "server/file_server.hpp"
#include "server/responses.hpp"
#include "server/upload.hpp"
#include "server/webdav.hpp"
#include "util/blocking.hpp"
#include "util/quick_fs.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

// A name has an extension when it holds a "." other than as its first character; ".." has none.
bool has_extension(std::string_view name) { return name != ".." && name.find('.', 1) != std::string_view::npos; }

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
    if (q.has_flag("edit")) co_return co_await send_edit_page(path, DataKind::Edit, head_only, state.user);
    if (q.has_flag("view")) co_return co_await send_edit_page(path, DataKind::View, head_only, state.user);
    if (q.has_flag("hash") && !s.allow_hash) co_return forbidden();
    if (q.has_flag("hash")) co_return co_await send_file_sha256(blocking_pool_, path, head_only);
    co_return co_await send_file(blocking_pool_, path, request.headers, head_only, std::move(target.meta.file));
  }
  if (s.render_spa) {
    // Client-side routes have no extension; anything with one is a real file that is missing.
    if (has_extension(path.filename().string())) co_return co_await send_not_found(q, head_only);
    co_return co_await send_file(blocking_pool_, s.serve_path / "index.html", request.headers, head_only);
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
  target.meta.file = {};  // the upload opens what it needs
  co_return co_await upload(blocking_pool_, root_dir_, target.full(), std::nullopt, *request.body, target.meta.size,
                            !target.missing());
}

asio::awaitable<Response> FileServer::on_patch(Request& request, Dispatch&, Target& target) {
  if (target.missing()) co_return not_found();
  if (!settings_.allow_upload) co_return forbidden();
  const UpdateRange range = parse_update_range(request.headers, target.meta.size);
  if (range.kind == UpdateRange::Kind::Invalid) co_return bad_request(kInvalidUpdateRange);
  if (range.kind == UpdateRange::Kind::Absent) co_return method_not_allowed();
  if (range.offset < target.meta.size && !settings_.allow_delete) co_return forbidden();
  target.meta.file = {};
  co_return co_await upload(blocking_pool_, root_dir_, target.full(), range.offset, *request.body, target.meta.size);
}

asio::awaitable<Response> FileServer::on_delete(Request&, Dispatch& state, Target& target) {
  if (!settings_.allow_delete) co_return forbidden();
  if (target.missing()) co_return not_found();
  // The whole served tree in one request is never what a client meant.
  if (state.relative_path.empty() || target.entry().empty()) co_return forbidden();
  target.meta.file = {};
  co_await run_blocking(blocking_pool_, [&] { delete_path(root_dir_, target.entry()); });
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
  co_await run_quick_fs(blocking_pool_, [&] { make_directory(root_dir_, target.full()); });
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

asio::awaitable<Response> FileServer::on_copy(Request& request, Dispatch&, Target& target) {
  if (!settings_.allow_upload) co_return forbidden();
  if (target.missing()) co_return not_found();
  target.meta.file = {};
  co_return co_await copy_path(target, request);
}

asio::awaitable<Response> FileServer::on_move(Request& request, Dispatch&, Target& target) {
  if (!settings_.allow_upload || !settings_.allow_delete) co_return forbidden();
  if (target.missing()) co_return not_found();
  target.meta.file = {};
  co_return co_await move_path(target, request);
}

asio::awaitable<Response> FileServer::on_lock(Request& request, Dispatch&, Target& target) {
  const bool has_authorization = request.header("authorization") != nullptr;
  if (target.missing() && settings_.allow_upload) {
    // Some clients lock a new name before they write it: it becomes an empty file to write into.
    if (path_depth(target.full()) > kMaxPathDepth) co_return with_status(403, kPathTooDeep);
    co_await run_quick_fs(blocking_pool_, [&] { create_empty_file(root_dir_, target.full()); });
    Response r = lock(request.path(), has_authorization);
    r.status = 201;
    co_return r;
  }
  if (!target.is_file()) co_return not_found();
  co_return lock(request.path(), has_authorization);
}

asio::awaitable<Response> FileServer::on_unlock(Request&, Dispatch&, Target& target) {
  // No lock is kept, so there is none to check.
  if (target.missing()) co_return not_found();
  co_return Response{};
}

asio::awaitable<Response> FileServer::on_other(Request&, Dispatch&, Target&) { co_return method_not_allowed(); }

}  // namespace tovu::server
