// The folder answers: listings in their four forms, search, and the JSON of one file's entry.

#include <stdexcept>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include "auth/access_rules.hpp"
#include "server/core/file_server.hpp"
#include "server/http/responses.hpp"
#include "server/listings/listing.hpp"
#include "server/listings/search.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"
#include "util/unicode_case.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

// The body, or for HEAD only its length.
void attach_body(Response& response, std::string body, bool head_only) {
  response.set_header("content-length", std::to_string(body.size()));
  if (!head_only) response.body = std::move(body);
}

}  // namespace

// The rules hold pointers to this server's hidden-name set and root directory handle, so they are
// only valid while the FileServer that made them lives. The root_dir pointer is set after
// construction because the brace initializer covers only the first three fields.
EntryRules FileServer::entry_rules() const {
  EntryRules rules{settings_.serve_path, settings_.allow_symlink, &hidden_};
  rules.root_dir = &root_dir_;
  return rules;
}

// With exists false the folder is not read and an empty listing goes out with dir_exists false;
// on_get does this for a missing path that ends in '/' when uploads are allowed. Otherwise the
// items come from the listing cache or a fresh read, and send_listing renders them.
asio::awaitable<Response> FileServer::list_directory(const std::filesystem::path& dir, bool exists,
                                                     const QueryParams& query, bool head_only,
                                                     const std::optional<std::string>& user,
                                                     const auth::PathPermTree& tree) {
  std::vector<PathItem> items;
  // A HEAD answer carries the headers of an empty listing, so it never reads the folder.
  if (exists && !head_only) {
    // A folder granted only as an index lists what the rules name, not what it holds: never kept.
    const bool keep = tree.perm != auth::Permission::IndexOnly;
    // The cache key drops trailing slashes, so "/srv/docs/" and "/srv/docs" share one entry; the
    // size check keeps "/" from becoming empty.
    std::string key = dir.native();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    std::optional<std::vector<PathItem>> kept;
    // Lookups pass the current monotonic time in milliseconds; an empty result means nothing
    // usable was cached.
    if (keep) kept = listings_->find(key, monotonic_ms());
    if (kept) {
      items = std::move(*kept);
    } else {
      EntryRules rules = entry_rules();
      std::error_code error;
      // The lambda captures rules, error, key and dir by reference, which stay alive because this
      // coroutine stays suspended until the lambda has returned on the blocking pool.
      items = co_await run_blocking(blocking_pool_, [&] {
        // A scan is begun only for a folder that may be kept; read_entries reports to it through
        // rules.observer, and it reaches the cache only when the read ended without error, so a
        // failed read is never stored.
        std::unique_ptr<ListingScan> scan = keep ? listings_->begin(key, monotonic_ms()) : nullptr;
        rules.observer = scan.get();
        std::vector<PathItem> read = read_entries(dir, dir, tree, rules, error);
        if (scan && !error) listings_->finish(std::move(scan), read);
        return read;
      });
      // Running out of file descriptors is a server fault and propagates as an exception; any
      // other read error is answered as 403.
      if (error && out_of_descriptors(error)) throw std::system_error(error, dir.string());
      if (error) co_return forbidden();
    }
  }
  co_return send_listing(dir, std::move(items), exists, query, head_only, user, tree);
}

asio::awaitable<Response> FileServer::search_directory(const std::filesystem::path& dir, const QueryParams& query,
                                                       bool head_only, const std::optional<std::string>& user,
                                                       const auth::PathPermTree& tree) {
  // on_get calls this only when q is present, so the throw covers other callers.
  const std::string* q = query.get("q");
  if (!q) throw std::runtime_error("invalid q");
  SearchOptions options;
  // The query is lowered before the search; the tests show "PDF" finding "Report.pdf".
  options.query = to_lower_unicode(*q);
  // An empty q, as in "?q=", gives the ordinary listing of the folder.
  if (options.query.empty()) co_return co_await list_directory(dir, true, query, head_only, user, tree);
  // HEAD gets the headers of an empty listing and never walks the tree.
  if (head_only) co_return send_listing(dir, {}, true, query, head_only, user, tree);

  options.root = settings_.serve_path;
  options.allow_symlink = settings_.allow_symlink;
  options.hidden = &hidden_;
  options.running = running_.get();
  options.root_dir = &root_dir_;
  // The search starts only at the paths the permission tree grants below dir, so an anonymous
  // client finds nothing outside what it may list.
  const std::vector<std::filesystem::path> starts = auth::granted_paths(tree, dir);
  const EntryRules rules = entry_rules();
  std::vector<PathItem> items = co_await run_blocking(blocking_pool_, [&] {
    std::vector<PathItem> found;
    for (const auto& path : search_tree(starts, options)) {
      // Each hit becomes an entry named relative to dir, so searching "/" for "pdf" yields
      // "docs/Report.pdf"; hits that path_item_of gives no item for are dropped.
      ItemResult r = path_item_of(path, dir, rules);
      if (r.item) found.push_back(std::move(*r.item));
    }
    return found;
  });
  co_return send_listing(dir, std::move(items), true, query, head_only, user, tree);
}

Response FileServer::send_listing(const std::filesystem::path& dir, std::vector<PathItem> items, bool exists,
                                  const QueryParams& query, bool head_only, const std::optional<std::string>& user,
                                  const auth::PathPermTree& tree) const {
  // Sorting comes first, so every form, including the simple one, shows the same order.
  sort_items(items, query.get("sort"), query.get("order"));

  Response response;
  // The simple form returns early, without the cache-control and nosniff headers the other forms
  // get.
  if (query.has_flag("simple")) {
    response.set_header("content-type", "text/html; charset=utf-8");
    attach_body(response, render_simple(items), head_only);
    return response;
  }

  auto href = href_of(dir, settings_.serve_path);
  // href_of yields nothing when dir is not below the served root, which is treated as a server
  // error rather than an answer.
  if (!href) throw std::runtime_error("Path `" + dir.string() + "` is not below the served root");
  IndexData data;
  data.href = std::move(*href);
  data.kind = DataKind::Index;
  data.uri_prefix = settings_.uri_prefix;
  // Upload and delete are offered only when both the setting and a ReadWrite grant on this folder
  // allow them.
  const bool writable = tree.perm == auth::Permission::ReadWrite;
  data.allow_upload = settings_.allow_upload && writable;
  data.allow_delete = settings_.allow_delete && writable;
  data.allow_search = settings_.allow_search;
  data.allow_archive = settings_.allow_archive;
  data.dir_exists = exists;
  // Auth is reported as on whenever at least one user is configured.
  data.auth = !settings_.auth_rules.users.empty();
  data.user = user;
  data.paths = std::move(items);

  std::string body;
  if (query.has_flag("json")) {
    response.set_header("content-type", "application/json");
    body = index_data_json(data, JsonStyle::Pretty);
  } else {
    response.set_header("content-type", "text/html; charset=utf-8");
    if (query.has_flag("noscript")) {
      // Links repeat the flag only for a client that asked for it: any other gets this page
      // again without it, and mirroring tools skip links that carry a query.
      body = render_noscript(data, query.has_sent_flag("noscript"));
    } else {
      body = render_index_page(data);
    }
  }
  attach_body(response, std::move(body), head_only);
  // These headers come after the body so that every form except the simple one carries them, HEAD
  // answers included.
  response.set_header("cache-control", "no-cache");
  response.set_header("x-content-type-options", "nosniff");
  return response;
}

asio::awaitable<Response> FileServer::send_path_item(const std::filesystem::path& file, bool head_only) {
  const EntryRules rules = entry_rules();
  // Using rules.root as the base names the entry relative to the served root, as in "docs/r.txt".
  ItemResult r = co_await run_blocking(blocking_pool_, [&] { return path_item_of(file, rules.root, rules); });
  // A read error is thrown, while a path that yields no item, for instance one the entry rules
  // exclude, is answered 404.
  if (r.error) throw std::system_error(r.error, "Failed to read `" + file.string() + "`");
  if (!r.item) co_return not_found();
  Response response;
  response.set_header("content-type", "application/json");
  attach_body(response, path_item_json(*r.item, JsonStyle::Pretty), head_only);
  co_return response;
}

}  // namespace tovu::server
