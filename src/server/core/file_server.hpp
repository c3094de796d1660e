#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "args/settings.hpp"
#include "auth/access_rules.hpp"
#include "server/core/target.hpp"
#include "server/freshness/listing_cache.hpp"
#include "server/http/message.hpp"
#include "server/http/query.hpp"
#include "server/listings/listing.hpp"
#include "server/paths/path_rules.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tovu::server {

// The one request handler, shared by every connection. Immutable after construction apart from the
// |running| flag, which start-up owns; request handling takes no lock.
class FileServer {
 public:
  // Throws StartupError when the assets directory's index.html cannot be read.
  FileServer(args::Settings settings, std::shared_ptr<std::atomic<bool>> running,
             boost::asio::thread_pool& blocking_pool);
  ~FileServer();

  // Answers one request; never fails (a handler error becomes a 500). Writes the access-log line
  // and adds the CORS headers. |remote_addr| is the peer's IP address, "" when unknown.
  boost::asio::awaitable<Response> handle_request(Request& request, std::string_view remote_addr);
  // The same, answering into |response|, which a connection keeps from one request to the next:
  // a download answered from the file cache then reuses its header texts and text body instead of
  // allocating them anew.
  boost::asio::awaitable<void> handle_request(Request& request, std::string_view remote_addr, Response& response);
  // Answers into |response| at once, access-log line and all, when the request needs no waiting (a
  // download from the file cache, the health answer): true then. False when it must go through
  // handle_request, which makes any error answer; |response| may then be left half-filled.
  bool answer_now(const Request& request, std::string_view remote_addr, Response& response) const;

  const args::Settings& settings() const { return settings_; }
  bool running() const { return running_->load(std::memory_order_relaxed); }

  static constexpr std::string_view kAssetsPrefix = "__tovu_v" TOVU_VERSION "__/";
  static constexpr std::string_view kHealthPath = "__tovu__/health";
  static constexpr std::string_view kMetricsPath = "__tovu__/metrics";

 private:
  // What dispatch learned of the request before the method's row runs.
  struct Dispatch {
    std::string relative_path;
    QueryParams query;
    bool head_only = false;
    std::optional<std::string> user;
    auth::PathPermTree tree;
    bool token_authorized = false;
  };
  // The file-system target of the request, contained in the served tree.
  struct Target {
    std::filesystem::path fs_path;
    TargetMeta meta;
    std::string_view rel;  // the request's relative path
    // The link-free paths beneath the root that calls use: what an open reaches, and the entry a
    // removal or rename acts on (a link there is not followed).
    std::string_view full() const { return meta.resolved ? std::string_view(meta.resolved->full) : rel; }
    std::string_view entry() const { return meta.resolved ? std::string_view(meta.resolved->entry) : rel; }
    bool is_file() const { return meta.kind == TargetKind::File; }
    bool is_dir() const { return meta.kind == TargetKind::Dir; }
    bool missing() const { return meta.kind == TargetKind::Missing; }
  };
  // The first steps of dispatch, which answer some requests at once into |response| (true);
  // otherwise they leave the resolved path in |state| for dispatch().
  bool dispatch_early(const Request& request, Dispatch& state, Response& response) const;
  // Writes the access line and adds the CORS headers.
  void finish_request(const Request& request, std::string_view remote_addr, const Dispatch& state,
                      Response& response, const std::optional<std::string>& error) const;
  boost::asio::awaitable<Response> dispatch(Request& request, Dispatch& state);
  boost::asio::awaitable<Response> serve_asset(std::string_view name, const Request& request);
  boost::asio::awaitable<Response> send_not_found(const QueryParams& query, bool head_only);
  // Turns the bare 401, 403 or 404 |response| to a browser's page request into the page with the
  // error's data, keeping its status and headers (error_page.cpp). Other clients keep the bare one.
  void browser_error_page(Response& response, const Request& request, const Dispatch& state,
                          std::string_view user_agent) const;
  // The counters in the Prometheus text format.
  Response metrics_response(bool head_only) const;
  // A directory rendered as a page: its index.html, else (try-index) its listing, else not found.
  boost::asio::awaitable<Response> send_index_page(const std::filesystem::path& dir, const Request& request,
                                                   const Dispatch& state);
  // Fills the asset and path prefixes into a page template.
  std::string render_page_template(std::string_view text) const;
  // The page template with |data| embedded (as base64 of its compact JSON).
  std::string render_index_page(const IndexData& data) const;

  // Listings, search and the file pages (listing_handlers.cpp, edit_page.cpp).
  boost::asio::awaitable<Response> list_directory(const std::filesystem::path& dir, bool exists,
                                                  const QueryParams& query, bool head_only,
                                                  const std::optional<std::string>& user,
                                                  const auth::PathPermTree& tree);
  boost::asio::awaitable<Response> search_directory(const std::filesystem::path& dir, const QueryParams& query,
                                                    bool head_only, const std::optional<std::string>& user,
                                                    const auth::PathPermTree& tree);
  Response send_listing(const std::filesystem::path& dir, std::vector<PathItem> items, bool exists,
                        const QueryParams& query, bool head_only, const std::optional<std::string>& user,
                        const auth::PathPermTree& tree) const;
  // A file's PathItem as JSON (?json on a file).
  boost::asio::awaitable<Response> send_path_item(const std::filesystem::path& file, bool head_only);
  // |opened| is |file| open for reading.
  boost::asio::awaitable<Response> send_edit_page(const std::filesystem::path& file, const OpenFile& opened,
                                                  DataKind kind, bool head_only,
                                                  const std::optional<std::string>& user);
  // |file|, a path under the served root, opened for reading as request targets are: beneath the
  // root's descriptor. Throws std::system_error naming it. Blocking.
  OpenFile open_served(const std::filesystem::path& file) const;
  EntryRules entry_rules() const;

  // The method table (method_table.cpp): one row per method, each checking its own conditions
  // (settings, target kind, headers) before the one call that does the work.
  using MethodRow = boost::asio::awaitable<Response> (FileServer::*)(Request&, Dispatch&, Target&);
  static MethodRow method_handler(std::string_view method);
  boost::asio::awaitable<Response> on_get(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_options(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_put(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_patch(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_delete(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_mkcol(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_propfind(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_proppatch(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_copy(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_move(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_lock(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_unlock(Request& request, Dispatch& state, Target& target);
  boost::asio::awaitable<Response> on_other(Request& request, Dispatch& state, Target& target);
  // The answer to a COPY or MOVE whose If-Match or If-None-Match rule out replacing what is at
  // its destination now (or whose destination is refused); none when it may go ahead.
  boost::asio::awaitable<std::optional<Response>> refuse_destination(const Request& request,
                                                                     const std::optional<std::string>& user);

  // A folder as a ZIP archive made while it is sent (archive.cpp).
  boost::asio::awaitable<Response> send_archive(const std::filesystem::path& dir, bool head_only,
                                                const auth::PathPermTree& tree);

  // WebDAV (propfind.cpp, webdav_handlers.cpp).
  boost::asio::awaitable<Response> propfind_dir(const std::filesystem::path& dir, const Headers& headers,
                                                const auth::PathPermTree& tree);
  boost::asio::awaitable<Response> propfind_file(const std::filesystem::path& file);
  // The Destination of a COPY or MOVE as a file-system path, checked against the client's rights;
  // otherwise the refusal to send.
  struct Destination {
    std::optional<std::filesystem::path> path;
    std::string rel;         // the entry written, links above it followed
    bool contained = false;  // no link on the way leads out of the root
    Response refusal;
  };
  boost::asio::awaitable<Destination> extract_destination(const Request& request,
                                                          const std::optional<std::string>& user);
  boost::asio::awaitable<Response> copy_path(const Target& source, const Request& request,
                                             const std::optional<std::string>& user);
  boost::asio::awaitable<Response> move_path(const Target& source, const Request& request,
                                             const std::optional<std::string>& user);
  Response lock(std::string_view raw_path, bool has_authorization) const;

  args::Settings settings_;
  // The served folder, held open: every call of request handling that writes starts from it.
  RootDir root_dir_;
  std::shared_ptr<std::atomic<bool>> running_;
  boost::asio::thread_pool& blocking_pool_;
  HiddenPatterns hidden_;
  // Listings read recently, kept while nothing in them changes; shared by all workers.
  std::unique_ptr<ListingCache> listings_ = std::make_unique<ListingCache>(kKeptListings, kKeptListingBytes);
  http_logger::LogNeeds log_needs_;
  std::vector<std::string> single_file_paths_;
  // The page template with its prefixes filled in, in the pieces between the places its data goes.
  std::vector<std::string> page_parts_;
};

}  // namespace tovu::server
