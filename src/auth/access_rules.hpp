#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovu::auth {

enum class Permission : std::uint8_t { IndexOnly = 0, ReadOnly = 1, ReadWrite = 2 };

// What one user may reach. A node's permission, unless IndexOnly, covers everything below it.
struct PathPermTree {
  Permission perm = Permission::IndexOnly;
  std::vector<std::pair<std::string, PathPermTree>> children;  // insertion order

  bool operator==(const PathPermTree&) const = default;
};

struct UserAccount {
  std::string name;
  std::string password;  // as written in the rule, "$6$" hashes included
  PathPermTree paths;
};

struct AccessRules {
  std::vector<UserAccount> users;  // insertion order, one entry per name
  std::optional<PathPermTree> anonymous = PathPermTree{Permission::ReadWrite, {}};
  bool no_rules = true;
  bool use_hashed_password = false;
};

// Builds the rule set from the "auth" values in order; an empty list gives the no-rules set above.
// Throws StartupError with the rule-syntax messages.
AccessRules parse_rules(const std::vector<std::string>& rule_strings);

}  // namespace tovu::auth
