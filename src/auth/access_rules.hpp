#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// Throws StartupError with the rule-syntax messages. No message ever shows a password.
AccessRules parse_rules(const std::vector<std::string>& rule_strings);

// Applies one comma-separated paths list ("/dir1:rw,/dir2") to |tree|. Returns false on a
// permission suffix other than "ro"/"rw" or a path of more than 128 segments; |tree| may then be
// partly changed and should be dropped.
bool parse_paths(std::string_view text, PathPermTree& tree);

// Raises every node of |user_tree| that |anonymous_tree| names to at least what anonymous clients
// get there (or what the user already had there by inheritance), adding the nodes it lacks.
void merge_anonymous(PathPermTree& user_tree, const PathPermTree& anonymous_tree);

// Finds the child of |node| that names the same file as the request segment |segment|, both
// taken below |parent| (the request segments matched so far). Returns the child's index.
// path_access calls it only when no child is named exactly |segment|.
using AliasResolver = std::function<std::optional<std::size_t>(
    std::span<const std::string_view> parent, std::string_view segment, const PathPermTree& node)>;

// Two names alias when, joined below |served_root|, both resolve to the same existing file
// (same device and inode, symbolic links followed). Touches the file system.
AliasResolver file_alias_resolver(std::filesystem::path served_root);

// What |tree| grants at |relative_path| for |method|: a one-node tree with the permission in
// force there, or, when nothing is granted at or above the path, an IndexOnly copy of the node
// with the granted paths below it. nullopt when the method is refused. Methods other than
// OPTIONS, GET, HEAD, PROPFIND, CHECKAUTH and LOGOUT need ReadWrite. An empty |resolve_alias|
// disables alias matching.
std::optional<PathPermTree> path_access(const PathPermTree& tree, std::string_view relative_path,
                                        std::string_view method,
                                        const AliasResolver& resolve_alias);

// The paths at and below |base| that |tree| (a path_access result for |base|) lets the user read,
// depth-first in tree order.
std::vector<std::filesystem::path> granted_paths(const PathPermTree& tree,
                                                 const std::filesystem::path& base);

}  // namespace tovu::auth
