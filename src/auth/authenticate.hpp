#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_rules.hpp"

namespace tovu::auth {

// Who the client is and what it may reach.
//  - no user and no tree: the request is refused with a 401 challenge;
//  - a user but no tree: the user may not reach this path (403).
struct AccessResult {
  std::optional<std::string> user;
  std::optional<PathPermTree> tree;
  bool token_authorized = false;
};

struct AccessQuery {
  std::string_view relative_path;
  std::string_view method;
  const std::string* authorization = nullptr;
  const std::string* token = nullptr;
  bool webdav_redirector = false;
  const std::filesystem::path* serve_path = nullptr;
};

AccessResult check_access(const AccessRules& rules, const AccessQuery& query);

}  // namespace tovu::auth
