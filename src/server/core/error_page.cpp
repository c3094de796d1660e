// The page a browser gets for a refused or missing path: the usual page template with the error's
// data, so the script can show it in the page's own look with a way back and a way to log in.

#include "server/core/error_page.hpp"

#include "server/core/file_server.hpp"
#include "server/http/text_clients.hpp"
#include "server/listings/listing.hpp"

namespace tovu::server {

bool wants_error_page(std::string_view method, std::string_view user_agent, const Headers& headers, bool noscript) {
  if (method != "GET" && method != "HEAD") return false;
  return !noscript && !wants_script_free_listing(user_agent, headers);
}

void FileServer::browser_error_page(Response& response, const Request& request, const Dispatch& state,
                                    std::string_view user_agent) const {
  // Only the bare shared answers: a custom error page (or anything else with a body of its own
  // type) goes out as it is. Page files from an assets folder may come from a version whose script
  // shows no error record, so their users keep the bare answers too.
  if (settings_.assets || response.header("content-type")) return;
  if (!wants_error_page(request.method, user_agent, request.headers, state.query.has_flag("noscript"))) return;

  IndexData data;
  data.href = "/" + state.relative_path;
  data.kind = DataKind::Error;
  data.uri_prefix = settings_.uri_prefix;
  data.auth = !settings_.auth_rules.users.empty();
  data.user = state.user;
  data.status = response.status;
  data.refused = response.status == 401 && request.header("authorization") != nullptr;

  std::string body = render_index_page(data);
  response.set_header("content-type", "text/html; charset=utf-8");
  response.set_header("cache-control", "no-cache");
  response.set_header("x-content-type-options", "nosniff");
  if (request.method == "HEAD") {
    response.set_header("content-length", std::to_string(body.size()));
    response.body = std::monostate{};
  } else {
    response.body = std::move(body);
  }
}

}  // namespace tovu::server
