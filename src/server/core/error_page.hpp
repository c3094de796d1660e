#pragma once

// Which refusals a browser gets as the page instead of a bare status text.

#include <string_view>

#include "server/http/message.hpp"

namespace tovu::server {

// True when a refusal of this request is best answered with the page: a GET or HEAD from a
// client that asks for HTML and runs scripts. Downloaders, WebDAV clients, text browsers, the
// page's own requests (which read the bare body as the reason) and ?noscript keep the bare answer.
bool wants_error_page(std::string_view method, std::string_view user_agent, const Headers& headers, bool noscript);

}  // namespace tovu::server
