#pragma once

// Which clients get the script-free listing rather than the page that needs scripts to show
// anything: those that do not ask for HTML, and text browsers and mirroring tools known by name.

#include <string_view>

#include "server/http/message.hpp"

namespace tovu::server {

// True when |user_agent| (already lower-cased) starts with the name of a text browser, a
// command-line downloader or a mirroring tool.
bool is_text_mode_agent(std::string_view user_agent);

// True when an "accept" header names text/html with a weight above zero. Browsers send one when
// they navigate; downloaders send */* or nothing, and a page's own fetches send */*.
bool asks_for_html(const Headers& headers);

// The script-free listing is the answer for this client.
inline bool wants_script_free_listing(std::string_view user_agent, const Headers& headers) {
  return is_text_mode_agent(user_agent) || !asks_for_html(headers);
}

}  // namespace tovu::server
