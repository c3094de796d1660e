#include "auth/authenticate.hpp"

namespace tovu::auth {

AccessResult check_access(const AccessRules& rules, const AccessQuery& /*query*/) {
  AccessResult result;
  if (rules.no_rules) {
    // Without rules every client reaches the whole tree; the allow_* settings alone limit it.
    result.tree = PathPermTree{Permission::ReadWrite, {}};
    return result;
  }
  // Credential checks arrive with the authentication layer; start-up refuses rules until then,
  // so this branch is unreachable in a running server.
  return result;
}

}  // namespace tovu::auth
