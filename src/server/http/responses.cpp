#include "server/http/responses.hpp"

#include <cerrno>
#include <ctime>

#include "auth/digest.hpp"

namespace tovu::server {

Response with_status(unsigned status, std::string_view body) {
  Response r;
  r.status = status;
  if (!body.empty()) r.body = std::string(body);
  return r;
}

bool out_of_descriptors(const std::error_code& error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

unsigned client_fault_status(const std::error_code& error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return 0;
  switch (error.value()) {
    case ENOTDIR:    // a path through a file
    case EISDIR:     // a file written where a folder is
    case ENOTEMPTY:  // a folder replaced by a move while it holds something
    case EEXIST:
      return 409;
    case ENOENT:  // the target or a folder above it went while the request ran
    case ELOOP:   // a link came on the way, where links are refused or lead out of the root
    case EXDEV:
      return 404;
    default:
      return 0;
  }
}

Response forbidden() { return with_status(403, "Forbidden"); }
Response not_found() { return with_status(404, "Not Found"); }
Response bad_request(std::string_view message) { return with_status(400, message); }
Response method_not_allowed() { return with_status(405, {}); }

void options_headers(Response& response) {
  response.set_header("allow", "GET,HEAD,PUT,OPTIONS,DELETE,PATCH,PROPFIND,COPY,MOVE,CHECKAUTH,LOGOUT");
  response.set_header("dav", "1, 2, 3");
}

Response unauthorized(bool use_hashed_password) {
  Response r;
  options_headers(r);
  if (!use_hashed_password) {
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    r.add_header("www-authenticate",
                 "Digest realm=\"TOVU\", nonce=\"" + auth::make_nonce(now) + "\", qop=\"auth\"");
  }
  r.add_header("www-authenticate", "Basic realm=\"TOVU\"");
  r.status = 401;
  return r;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tovu::server
