#include "server/http/text_clients.hpp"

#include "util/ascii.hpp"

namespace tovu::server {

namespace {

// Prefixes of the lower-cased user agent. Text browsers send text/html in their accept header and
// still cannot run the page; rclone and lftp are named too, whatever they send.
constexpr std::string_view kTextModeAgents[] = {"lynx/", "w3m/",    "links ", "elinks/", "curl/",
                                                "wget/", "httpie/", "aria2/", "rclone/", "lftp/"};

// True when the weight parameter among |params| (the text after a media range's first ";") is
// zero: "q=0", "q=0.", "q=0.000".
bool zero_weight(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim_blanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || to_lower_ascii(param[0]) != 'q' || param[1] != '=') continue;
    std::string_view value = trim_blanks(param.substr(2));
    if (value.empty() || value.front() != '0') return false;
    value.remove_prefix(1);
    if (value.empty()) return true;
    if (value.front() != '.') return false;
    return value.substr(1).find_first_not_of('0') == std::string_view::npos;
  }
  return false;
}

bool names_html(std::string_view accept) {
  while (true) {
    const auto comma = accept.find(',');
    const std::string_view element = accept.substr(0, comma);
    const auto semi = element.find(';');
    if (iequals_ascii(trim_blanks(element.substr(0, semi)), "text/html") &&
        (semi == std::string_view::npos || !zero_weight(element.substr(semi + 1)))) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

}  // namespace

bool is_text_mode_agent(std::string_view user_agent) {
  for (std::string_view agent : kTextModeAgents) {
    if (user_agent.starts_with(agent)) return true;
  }
  return false;
}

bool asks_for_html(const Headers& headers) {
  // The field may come as several lines; together they make one list.
  for (const auto& [name, value] : headers) {
    if (name == "accept" && names_html(value)) return true;
  }
  return false;
}

}  // namespace tovu::server
