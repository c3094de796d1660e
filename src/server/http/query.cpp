/*
 * Splits a raw query string once into decoded key/value pairs kept in arrival order; lookups then
 * scan that list.
 */
#include "server/http/query.hpp"

#include "server/paths/path_rules.hpp"

namespace tovu::server {

QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params_.emplace_back(percent_decode(piece, true), std::string());
    } else {
      params_.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(piece.substr(eq + 1), true));
    }
  }
}

const std::string* QueryParams::get(std::string_view key) const {
  // Scanning from the back makes the last of a repeated key win: "k=1&k=2" gives "2".
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

}  // namespace tovu::server
