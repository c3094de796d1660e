#pragma once

// The status answers every handler shares. None sets a content type.

#include <string>
#include <string_view>
#include <system_error>

#include "server/http/message.hpp"

namespace tovu::server {

Response forbidden();                              // 403 "Forbidden"
Response not_found();                              // 404 "Not Found"
Response bad_request(std::string_view message);    // 400 with |message| as the body
Response method_not_allowed();                     // 405, empty
// |status| with |body| (none when empty), for the answers that carry nothing else.
Response with_status(unsigned status, std::string_view body = {});

// The process or the system has no descriptor left (EMFILE, ENFILE): worth a 503, not a 403 or 500.
bool out_of_descriptors(const std::error_code& error);

// A file-system failure that the request brought on itself by what it asked of the tree: a path
// through a file, a file where a folder is, a folder that is not empty. Answered 409 Conflict, as
// a mistake of the client's; 0 for a failure of the server's own.
unsigned client_fault_status(const std::error_code& error);

// The "allow" and "dav" headers of the OPTIONS answer, also part of every 401.
void options_headers(Response& response);

// 401 with the challenges: Digest (unless a password is a "$6$" hash) and Basic.
Response unauthorized(bool use_hashed_password = false);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tovu::server
