#include "server/core/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/authenticate.hpp"
#include "auth/token.hpp"
#include "http_logger/access_log.hpp"
#include "server/core/builtin_assets.hpp"
#include "server/core/target.hpp"
#include "server/downloads/download.hpp"
#include "server/freshness/stale_retry.hpp"
#include "server/http/metrics.hpp"
#include "server/http/query.hpp"
#include "server/http/responses.hpp"
#include "server/http/text_clients.hpp"
#include "server/writing/upload.hpp"
#include "util/blocking.hpp"
#include "util/quick_fs.hpp"
#include "util/startup_error.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The user agent lower-cased as far as any name the server tells clients by reaches (all are
// prefixes of it), written into |out|; "" when missing or holding anything but visible ASCII and tab.
constexpr std::size_t kUserAgentPrefix = 64;
std::string_view read_user_agent(const Request& request, std::array<char, kUserAgentPrefix>& out) {
  const std::string* ua = request.header("user-agent");
  if (!ua) return {};
  std::size_t n = 0;
  for (unsigned char c : *ua) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    if (n < out.size()) out[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return {out.data(), n};
}

constexpr std::string_view kWebdavRedirector = "microsoft-webdav-miniredir/";
bool is_webdav_redirector(std::string_view user_agent) { return starts_with(user_agent, kWebdavRedirector); }

// Whether on_get answers a file by sending it: none of the flags that ask for something else
// about the file (its JSON item, the editor or viewer page, its hash) is present.
bool plain_download(const QueryParams& query) {
  return !query.has_flag("json") && !query.has_flag("edit") && !query.has_flag("view") && !query.has_flag("hash");
}

// Appends |target| with the value of every "token" query parameter replaced by "***": a download
// token is a credential and never reaches the access log. A piece is judged by its decoded text,
// so no spelling of the name ("%74oken", "token%3d...") slips through.
void append_redacted(std::string& out, std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    out += target;
    return;
  }
  out += target.substr(0, q + 1);
  std::string_view query = target.substr(q + 1);
  for (bool first = true;; first = false) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    if (piece.find('%') == std::string_view::npos ? piece.starts_with("token=")
                                                    : percent_decode(piece, true).starts_with("token=")) {
      out += "token=***";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// True when the access log shows |target| exactly as received: no query (it may carry a token), no
// percent-escape to decode, and nothing log escaping would change. One pass, as every request
// asks.
bool logged_verbatim(std::string_view target) {
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\' || byte == 0xC2 || byte == '?' ||
        byte == '%') {
      return false;
    }
  }
  return true;
}

// Appends the request URI as the access log shows it: token redacted, percent-decoded when that
// gives valid UTF-8, log-escaped. The common plain target is copied once, with no temporaries.
void append_log_request_uri(std::string& out, const Request& request) {
  const std::string_view target = request.target;
  if (request.scheme_authority.empty() && logged_verbatim(target)) {
    out += target;
    return;
  }
  std::string uri = request.scheme_authority;
  append_redacted(uri, target);
  const std::string decoded = percent_decode(uri);
  out += http_logger::log_escape(is_valid_utf8(decoded) ? decoded : uri);
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Failed to read `" + path.string() + "`");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Failed to read `" + path.string() + "`");
  return std::move(ss).str();
}

asio::awaitable<void> pause(std::chrono::microseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

FileServer::FileServer(args::Settings settings, std::shared_ptr<std::atomic<bool>> running,
                       asio::thread_pool& blocking_pool)
    : settings_(std::move(settings)),
      running_(std::move(running)),
      blocking_pool_(blocking_pool),
      hidden_(settings_.hidden),
      log_needs_(http_logger::log_needs(settings_.log_format)) {
  metrics::process_start_time();
  if (!settings_.path_is_file) {
    try {
      root_dir_ = RootDir(settings_.serve_path, settings_.allow_symlink);
    } catch (const std::system_error& e) {
      throw StartupError(e.what(), {e.code().message()});
    }
  }
  if (settings_.path_is_file) {
    const std::string& prefix = settings_.uri_prefix;
    single_file_paths_.push_back(prefix);
    single_file_paths_.push_back(prefix.substr(0, prefix.size() - 1));
    single_file_paths_.push_back(prefix + percent_encode_path(settings_.serve_path.filename().string()));
  }
  std::string page_template;
  if (settings_.assets) {
    try {
      page_template = read_text_file(*settings_.assets / "index.html");
    } catch (const std::system_error& e) {
      throw StartupError(e.what(), {e.code().message()});
    }
  } else {
    for (const auto& asset : builtin_assets()) {
      if (asset.name == "index.html") page_template = std::string(asset.data);
    }
  }
  // The page is the same for every request but its data: fill the prefixes in once and cut it
  // where the data goes.
  static constexpr std::string_view kDataMarker = "__INDEX_DATA__";
  const std::string page = render_page_template(page_template);
  std::size_t pos = 0;
  for (std::size_t hit; (hit = page.find(kDataMarker, pos)) != std::string::npos; pos = hit + kDataMarker.size()) {
    page_parts_.push_back(page.substr(pos, hit - pos));
  }
  page_parts_.push_back(page.substr(pos));
}

std::string FileServer::render_index_page(const IndexData& data) const {
  std::size_t size = 0;
  for (const auto& part : page_parts_) size += part.size();
  std::string body;
  body.reserve(size + (page_parts_.size() - 1) * (512 + data.paths.size() * 80) * 4 / 3);
  for (std::size_t i = 0; i < page_parts_.size(); ++i) {
    if (i > 0) append_index_data_base64(body, data);
    body += page_parts_[i];
  }
  return body;
}

FileServer::~FileServer() = default;

asio::awaitable<Response> FileServer::handle_request(Request& request, std::string_view remote_addr) {
  Response response;
  co_await handle_request(request, remote_addr, response);
  co_return response;
}

asio::awaitable<void> FileServer::handle_request(Request& request, std::string_view remote_addr, Response& response) {
  // Only what outlives the dispatch lives in this frame; the log line is gathered afterwards from
  // the request, which dispatch leaves as it found it. A small frame is recycled per thread
  // instead of coming from malloc on every request.
  Dispatch state;
  std::optional<std::string> error;
  for (unsigned attempt = 1;; ++attempt) {
    bool again = false;
    try {
      // The steps that need no waiting are taken without entering the (large) coroutine frame of
      // the full dispatch: the health answer, polled by monitors, and a plain download answered
      // from the file cache cost no more than they must.
      if (!dispatch_early(request, state, response)) response = co_await dispatch(request, state);
    } catch (const std::system_error& e) {
      response = Response{};
      const bool stale = is_stale_handle(e.code());
      // A file another machine replaced on a shared file system: a read has no body to lose, so
      // it starts again from the path, which leads to the file as it is now.
      again = stale && (request.method == "GET" || request.method == "HEAD") && stale_retry_pause(attempt);
      if (out_of_descriptors(e.code()) || stale) {
        // A passing shortage, or a file still settling on another machine: not a fault of the
        // request, and the client may try again shortly; the connections already open keep being
        // served.
        response = with_status(503);
        response.set_header("retry-after", "1");
      } else if (const unsigned status = client_fault_status(e.code())) {
        // Monitoring reads a 5xx as the server failing; this was the request's own doing.
        response = with_status(status);
      } else {
        response.status = 500;
      }
      error = e.what();
    } catch (const MalformedBody& e) {
      response = bad_request("Invalid Request Body");
      error = e.what();
    } catch (const std::exception& e) {
      response = Response{};
      response.status = 500;
      error = e.what();
    }
    if (!again) break;
    co_await pause(*stale_retry_pause(attempt));
    state = Dispatch{};
    response = Response{};
    error.reset();
  }
  finish_request(request, remote_addr, state, response, error);
}

bool FileServer::answer_now(const Request& request, std::string_view remote_addr, Response& response) const {
  Dispatch state;
  try {
    if (!dispatch_early(request, state, response)) return false;
  } catch (const std::exception&) {
    return false;
  }
  finish_request(request, remote_addr, state, response, std::nullopt);
  return true;
}

void FileServer::finish_request(const Request& request, std::string_view remote_addr, const Dispatch& state,
                                Response& response, const std::optional<std::string>& error) const {
  metrics::count_request(request.method, response.status);
  const auto& format = settings_.log_format;
  if (!format.empty() && !starts_with(state.relative_path, kAssetsPrefix)) {
    // One record per thread, refilled for each line: its texts keep their storage, so a line of
    // the usual kinds costs no allocation. Nothing here waits, so no other request shares it.
    thread_local http_logger::LogValues values;
    const auto fill = [](std::optional<std::string>& field) -> std::string& {
      if (!field) field.emplace();
      field->clear();
      return *field;
    };
    // Behind a trusted balancer the client is the one its X-Forwarded-For names; from anyone
    // else the header is the client's own claim and ignored.
    std::string forwarded;
    if (!settings_.trusted_proxies.empty() && settings_.trusted_proxies.contains(remote_addr)) {
      std::vector<std::string_view> hops;
      for (const auto& [name, value] : request.headers) {
        if (name == "x-forwarded-for") hops.push_back(value);
      }
      if (!hops.empty()) forwarded = forwarded_client(settings_.trusted_proxies, hops, remote_addr);
    }
    if (!forwarded.empty()) {
      fill(values.remote_addr).assign(forwarded);
    } else if (!remote_addr.empty()) {
      fill(values.remote_addr).assign(remote_addr);
    } else {
      values.remote_addr.reset();
    }
    // What the format does not need stays unset (and what it needs is set below), as ever.
    if (!log_needs_.request_method) values.request_method.reset();
    if (!log_needs_.request) values.request.reset();
    if (!log_needs_.request_uri) values.request_uri.reset();
    values.remote_user.reset();
    values.headers.clear();
    if (log_needs_.request_method) fill(values.request_method).assign(request.method);
    if (log_needs_.request) {
      std::string& line = fill(values.request);
      line.reserve(request.method.size() + 1 + request.target.size());
      line += request.method;
      line += ' ';
      append_log_request_uri(line, request);
      if (log_needs_.request_uri) fill(values.request_uri).assign(line, request.method.size() + 1);
    } else if (log_needs_.request_uri) {
      append_log_request_uri(fill(values.request_uri), request);
    }
    for (const auto& name : log_needs_.headers) {
      if (const std::string* value = request.header(name)) {
        if (auto logged = http_logger::log_header_value(*value)) values.headers.emplace_back(name, std::move(*logged));
      }
    }
    if (log_needs_.remote_user) {
      if (const std::string* authorization = request.header("authorization")) {
        // The name is only claimed, never verified here: escaped like any other client text, so
        // it cannot forge log lines.
        if (auto user = auth::auth_user_name(*authorization)) {
          values.remote_user = http_logger::log_escape(*user);
        }
      }
    }
    char status[12];
    fill(values.status).assign(status, std::to_chars(status, status + sizeof status, response.status).ptr);
    http_logger::write_access_log(format, values, error);
    // A rare huge line is not kept around.
    if (values.request && values.request->capacity() > 16 * 1024) values = {};
  }

  if (settings_.enable_cors) {
    response.set_header("access-control-allow-origin", "*");
    response.set_header("access-control-allow-credentials", "true");
    response.set_header("access-control-allow-methods", "*");
    response.set_header("access-control-allow-headers", "Authorization,*");
    response.set_header("access-control-expose-headers", "Authorization,*");
  }
}

bool FileServer::dispatch_early(const Request& request, Dispatch& state, Response& response) const {
  // Resolved into this thread's buffer first: a download answered here needs no copy of the path,
  // and nothing below waits, so no other request can reuse the buffer meanwhile.
  thread_local std::string resolved;
  if (!resolve_path_into(resolved, request.path(), settings_.path_prefix)) {
    response = bad_request("Invalid Path");
    return true;
  }
  const std::string& rel = resolved;
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  if (rel == kHealthPath && get_or_head) {
    state.relative_path = rel;
    response = Response{};
    response.set_header("content-type", "application/json");
    response.body = std::string(R"({"status":"OK"})");
    return true;
  }
  // A plain download of an unchanged file, where nothing stands in the way that dispatch would
  // have to wait for or answer otherwise: no auth rules (everyone may read everything), no query
  // (no token, flag or page asked for), not the single-file mode and not an asset.
  if (get_or_head && settings_.auth_rules.no_rules && request.query().empty() && !settings_.path_is_file &&
      !starts_with(rel, kAssetsPrefix) && !has_work_component(rel) && !(settings_.metrics && rel == kMetricsPath)) {
    thread_local std::string fs_text;
    if (join_path_text(fs_text, settings_.serve_path, rel) &&
        send_cached_file(fs_text, rel, root_dir_, request.headers, request.method == "HEAD", request.reads,
                         response)) {
      metrics::add(metrics::kKeptFileHits);
      // The redirector must see the connection close on every answer, as dispatch's answers do.
      // Its name is longer than most agents', which are told apart by their length alone.
      const std::string* agent = request.header("user-agent");
      std::array<char, kUserAgentPrefix> user_agent_prefix;
      if (agent && agent->size() >= kWebdavRedirector.size() &&
          is_webdav_redirector(read_user_agent(request, user_agent_prefix))) {
        response.set_header("connection", "close");
      }
      return true;  // the path is no asset's, which is all the access log asks of it
    }
  }
  state.relative_path = rel;
  return false;
}

asio::awaitable<Response> FileServer::dispatch(Request& request, Dispatch& state) {
  const std::string& method = request.method;
  const bool get_or_head = method == "GET" || method == "HEAD";
  const std::string& rel = state.relative_path;  // resolved by dispatch_early

  if (get_or_head && starts_with(rel, kAssetsPrefix)) {
    co_return co_await serve_asset(std::string_view(rel).substr(kAssetsPrefix.size()), request);
  }

  Response response;
  std::array<char, kUserAgentPrefix> user_agent_prefix;
  const std::string_view user_agent = read_user_agent(request, user_agent_prefix);
  const bool webdav_redirector = is_webdav_redirector(user_agent);
  // The redirector must see the connection close on every answer to this request, 401 included.
  auto finish = [&](Response r) {
    if (webdav_redirector) r.set_header("connection", "close");
    if (r.status == 401 || r.status == 403 || r.status == 404) browser_error_page(r, request, state, user_agent);
    return r;
  };

  const std::string* authorization = request.header("authorization");
  state.query = QueryParams(request.query());

  auth::AccessQuery access_query;
  access_query.relative_path = rel;
  access_query.method = method;
  access_query.authorization = authorization;
  access_query.target = request.target;
  access_query.token = state.query.get("token");
  access_query.webdav_redirector = webdav_redirector;
  access_query.serve_path = &settings_.serve_path;
  auth::AccessResult access =
      co_await auth::check_access(settings_.auth_rules, access_query, blocking_pool_);
  const bool hashed = settings_.auth_rules.use_hashed_password;
  if (!access.user && !access.tree) co_return finish(unauthorized(hashed));
  state.user = std::move(access.user);
  if (!access.tree) co_return finish(forbidden());
  state.tree = std::move(*access.tree);
  state.token_authorized = access.token_authorized;

  if (settings_.metrics && get_or_head && rel == kMetricsPath) {
    // The counts tell about everyone's traffic: with rules, only a user whose rule covers all of
    // the tree may read them.
    if (!settings_.auth_rules.no_rules) {
      if (!state.user) co_return finish(unauthorized(hashed));
      const auto& users = settings_.auth_rules.users;
      const auto account = std::find_if(users.begin(), users.end(), [&](const auth::UserAccount& u) {
        return u.name == *state.user;
      });
      if (account == users.end() || account->paths.perm == auth::Permission::IndexOnly) co_return finish(forbidden());
    }
    co_return finish(metrics_response(method == "HEAD"));
  }

  // Work files of uploads in progress are nobody's to read, change or make.
  if (has_work_component(rel) && !settings_.path_is_file) {
    co_return finish(co_await send_not_found(state.query, method == "HEAD"));
  }

  // A client that will not run the page's script gets the listing as plain links.
  if (wants_script_free_listing(user_agent, request.headers)) state.query.imply_flag("noscript");

  if (method == "CHECKAUTH") {
    Response r;
    if (state.user) {
      r.body = *state.user;
    } else if (state.query.has_flag("login") || state.tree.perm != auth::Permission::ReadWrite) {
      r = unauthorized(hashed);
    }
    co_return finish(std::move(r));
  }
  if (method == "LOGOUT") co_return finish(unauthorized(hashed));

  state.head_only = method == "HEAD" || method == "OPTIONS";

  if (state.query.has_flag("tokengen")) {
    if (state.token_authorized || !state.user) co_return finish(unauthorized(hashed));
    std::optional<std::string> token = auth::issue_token(*state.user, rel, settings_.auth_rules,
                                                         std::chrono::system_clock::now());
    if (!token) throw std::runtime_error("Not found user '" + *state.user + "'");
    Response r;
    r.set_header("content-type", "text/plain; charset=utf-8");
    if (state.head_only) {
      r.set_header("content-length", std::to_string(token->size()));
    } else {
      r.body = std::move(*token);
    }
    co_return finish(std::move(r));
  }

  if (settings_.path_is_file) {
    const auto path = request.path();
    bool match = std::find(single_file_paths_.begin(), single_file_paths_.end(), path) != single_file_paths_.end();
    if (!match) co_return finish(co_await send_not_found(state.query, state.head_only));
    co_return finish(co_await send_file(blocking_pool_, settings_.serve_path, request.headers, state.head_only));
  }

  // A plain download of a file that has not changed is answered from this thread's cache, without
  // opening the file or building its path anew.
  if (get_or_head && plain_download(state.query)) {
    thread_local std::string fs_text;
    if (!join_path_text(fs_text, settings_.serve_path, rel)) co_return finish(forbidden());
    Response cached;
    if (send_cached_file(fs_text, rel, root_dir_, request.headers, state.head_only, request.reads,
                         cached)) {
      metrics::add(metrics::kKeptFileHits);
      co_return finish(std::move(cached));
    }
    metrics::add(metrics::kKeptFileMisses);
  }

  auto fs_path = join_path(settings_.serve_path, rel);
  if (!fs_path) co_return finish(forbidden());

  TargetMeta meta = co_await run_quick_fs(blocking_pool_, [&] { return inspect_target(root_dir_, rel); });
  if (!meta.contained) co_return finish(co_await send_not_found(state.query, state.head_only));
  if (meta.resolved) {
    // Through a link inside the root: the rules of the place it leads to apply as well. A removal
    // or rename acts on the entry itself, anything else on what the link leads to.
    const bool on_entry = method == "DELETE" || method == "MOVE";
    const std::string& via = on_entry ? meta.resolved->entry : meta.resolved->full;
    if (has_work_component(via)) co_return finish(co_await send_not_found(state.query, state.head_only));
    if (via != rel && !settings_.auth_rules.no_rules) {
      // The client was let in above; only its rights where the links lead are asked here.
      access_query.relative_path = via;
      std::optional<auth::PathPermTree> there =
          co_await auth::access_as(settings_.auth_rules, state.user, access_query, blocking_pool_);
      if (!there) co_return finish(state.user ? forbidden() : unauthorized(hashed));
      state.tree = std::move(*there);
    }
  }

  Target target{std::move(*fs_path), std::move(meta), rel};
  co_return finish(co_await (this->*method_handler(method))(request, state, target));
}

Response FileServer::metrics_response(bool head_only) const {
  Response r;
  r.set_header("content-type", "text/plain; version=0.0.4; charset=utf-8");
  r.set_header("cache-control", "no-store");
  std::string body = metrics::render(metrics::read_totals(), metrics::process_start_time());
  if (head_only) {
    r.set_header("content-length", std::to_string(body.size()));
  } else {
    r.body = std::move(body);
  }
  return r;
}

asio::awaitable<Response> FileServer::serve_asset(std::string_view name, const Request& request) {
  Response r;
  if (settings_.assets) {
    auto path = safe_join(*settings_.assets, name);
    if (!path) co_return not_found();
    try {
      r = co_await send_file(blocking_pool_, std::move(*path), request.headers, request.method == "HEAD");
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory && e.code() != std::errc::not_a_directory) throw;
      co_return not_found();
    }
    r.set_header("cache-control", std::string(kImmutableCache));
    r.set_header("x-content-type-options", "nosniff");
    co_return r;
  }
  std::string_view content_type;
  if (name == "index.js") {
    content_type = "application/javascript; charset=UTF-8";
  } else if (name == "index.css") {
    content_type = "text/css; charset=UTF-8";
  } else if (name == "favicon.ico") {
    content_type = "image/x-icon";
  }
  const BuiltinAsset* found = nullptr;
  if (!content_type.empty()) {
    for (const auto& asset : builtin_assets()) {
      if (asset.name == name) found = &asset;
    }
  }
  if (found) {
    r.set_header("content-type", std::string(content_type));
    r.body = std::string(found->data);
  } else {
    r = not_found();
  }
  r.set_header("cache-control", std::string(kImmutableCache));
  r.set_header("x-content-type-options", "nosniff");
  co_return r;
}

std::string FileServer::render_page_template(std::string_view text) const {
  std::string assets_url = settings_.uri_prefix + std::string(kAssetsPrefix);
  std::string out = replace_all(text, "__ASSETS_PREFIX__", assets_url);
  return replace_all(out, "__PATH_PREFIX__", settings_.uri_prefix);
}

asio::awaitable<Response> FileServer::send_not_found(const QueryParams& query, bool head_only) {
  if (!settings_.error_page || query.has_flag("noscript")) co_return not_found();
  auto path = *settings_.error_page;
  std::string text = co_await run_blocking(blocking_pool_, [&path] { return read_text_file(path); });
  if (!is_valid_utf8(text)) throw std::runtime_error("Error page `" + path.string() + "` is not UTF-8 text");
  Response r;
  r.status = 404;
  r.set_header("content-type", "text/html; charset=utf-8");
  r.set_header("cache-control", "no-cache");
  r.set_header("x-content-type-options", "nosniff");
  std::string body = render_page_template(text);
  if (head_only) {
    r.set_header("content-length", std::to_string(body.size()));
  } else {
    r.body = std::move(body);
  }
  co_return r;
}

OpenFile FileServer::open_served(const std::filesystem::path& file) const {
  const int fd = root_dir_.open_path(file, O_RDONLY | O_NONBLOCK);  // a FIFO must not block
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open `" + file.string() + "`");
  OpenFile opened;
  opened.handle = std::make_shared<FileHandle>(fd);
  if (::fstat(fd, &opened.st) != 0) {
    throw std::system_error(errno, std::generic_category(), "Failed to read metadata of `" + file.string() + "`");
  }
  return opened;
}

asio::awaitable<Response> FileServer::send_index_page(const std::filesystem::path& dir, const Request& request,
                                                      const Dispatch& state) {
  auto index = dir / "index.html";
  OpenFile opened;
  const bool is_file = co_await run_quick_fs(blocking_pool_, [&] {
    try {
      opened = open_served(index);
    } catch (const std::system_error&) {
      return false;  // none there, or none we may read: the listing or 404 answers
    }
    return S_ISREG(opened.st.st_mode);
  });
  if (is_file) {
    co_return co_await send_file(blocking_pool_, std::move(index), request.headers, state.head_only, std::move(opened));
  }
  if (settings_.render_try_index) {
    co_return co_await list_directory(dir, true, state.query, state.head_only, state.user, state.tree);
  }
  co_return co_await send_not_found(state.query, state.head_only);
}

}  // namespace tovu::server
