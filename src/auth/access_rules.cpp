/*
 * Turns auth rule strings of the form "name:password@/path[:ro|rw],..." into AccessRules, and
 * answers per-request access questions from the resulting trees. parse_rules first splits and
 * sorts the rules, keeping at most one anonymous rule, then builds a PathPermTree for each user
 * with parse_paths and folds the anonymous tree into it with merge_anonymous. At request time,
 * path_access walks a tree by the request's path segments, falling back to the nearest granted
 * ancestor. It can match a differently spelled segment through an AliasResolver, such as the inode
 * comparison that file_alias_resolver builds. granted_paths lists the topmost granted paths of a
 * tree.
 */
#include "auth/access_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "util/startup_error.hpp"

namespace tovu::auth {

namespace {

// Marks where the account ends. The path list keeps this "/", since only the "@" is skipped.
constexpr std::string_view kRuleEnd = "@/";
constexpr std::string_view kHashPrefix = "$6$";
constexpr std::string_view kRoundsPrefix = "$6$rounds=";
// Each login with a "$6$" password runs this many SHA-512 rounds; far more lets a single request
// hold a core for seconds.
constexpr std::uint64_t kMaxHashRounds = 1'000'000;
// merge_node and collect_granted recurse once per tree level; with this cap, no parsed path is
// deeper than 128 segments.
constexpr std::size_t kMaxPathSlashes = 127;
constexpr std::string_view kPasswordMask = "***";

// Empty pieces are kept, and empty text yields one empty piece: "a,,b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view trim(std::string_view text, char c) {
  const std::size_t first = text.find_first_not_of(c);
  if (first == std::string_view::npos) return {};
  // Strips |c| from both ends only: trim("//a//b//", '/') is "a//b", and text made only of |c|
  // becomes empty.
  return text.substr(first, text.find_last_not_of(c) - first + 1);
}

// A "|" may sit inside a password, so a piece only closes a rule once it holds "@/".
std::vector<std::string> split_rules(const std::vector<std::string>& rule_strings) {
  // For example, "u:p|q@/|v:w@/x" splits into "u:p", "q@/" and "v:w@/x". The first piece lacks
  // "@/", so it is buffered with its "|", and the buffer closes as "u:p|q@/".
  std::vector<std::string> rules;
  for (const std::string& rule_string : rule_strings) {
    const auto pieces = split(rule_string, '|');
    std::string buffer;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      buffer += pieces[i];
      if (pieces[i].find(kRuleEnd) != std::string_view::npos) {
        rules.push_back(std::move(buffer));
        buffer.clear();
      } else if (i + 1 < pieces.size()) {
        buffer += '|';
      }
    }
    // A leftover without "@/" still becomes a rule, and parse_rules then reports it as a syntax
    // error.
    if (!buffer.empty()) rules.push_back(std::move(buffer));
  }
  return rules;
}

// The rule as it may be shown in a message: whatever follows the account's first ":" is a
// password and becomes "***". Without "@/" the end of the password is unknown, so everything
// after the ":" is hidden.
std::string masked_rule(std::string_view rule) {
  // For example, "u:secret@/x:rw" becomes "u:***@/x:rw", and "u:secret" becomes "u:***".
  const std::size_t at = rule.find(kRuleEnd);
  const std::string_view account = rule.substr(0, at);
  const std::size_t colon = account.find(':');
  // With no colon or an empty password there is nothing to hide, so the rule is shown as is.
  if (colon == std::string_view::npos || colon + 1 == account.size()) return std::string(rule);
  std::string masked(account.substr(0, colon + 1));
  masked += kPasswordMask;
  if (at != std::string_view::npos) masked += rule.substr(at);
  return masked;
}

[[noreturn]] void throw_rule_syntax(std::string_view rule) {
  throw StartupError("Invalid auth `" + masked_rule(rule) + "`");
}

// Refuses a "rounds=" that is not a plain number or that would make each login too costly.
void check_hash_rounds(std::string_view user, std::string_view password) {
  // Passwords without "$6$rounds=" are not checked here, plain-text ones included.
  if (!password.starts_with(kRoundsPrefix)) return;
  const std::string_view rest = password.substr(kRoundsPrefix.size());
  const std::size_t end = rest.find('$');
  bool valid = false;
  // For "$6$rounds=5000$salt$..." the digits "5000" are read. An empty count, a missing closing
  // "$", trailing non-digits, a uint64 overflow (reported by from_chars) or a value above the cap
  // all leave valid false.
  if (end != std::string_view::npos && end > 0) {
    std::uint64_t rounds = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, rounds);
    valid = ec == std::errc{} && ptr == rest.data() + end && rounds <= kMaxHashRounds;
  }
  if (!valid) {
    throw StartupError("Invalid auth, the password hash of user `" + std::string(user) +
                       "` needs a rounds= value that is a number no larger than " +
                       std::to_string(kMaxHashRounds));
  }
}

// Linear search returning the first match. child_or_insert checks here first, so names stay unique
// among siblings.
PathPermTree* find_child(PathPermTree& node, std::string_view name) {
  for (auto& [child_name, child] : node.children) {
    if (child_name == name) return &child;
  }
  return nullptr;
}

const PathPermTree* find_child(const PathPermTree& node, std::string_view name) {
  for (const auto& [child_name, child] : node.children) {
    if (child_name == name) return &child;
  }
  return nullptr;
}

PathPermTree& child_or_insert(PathPermTree& node, std::string_view name) {
  if (PathPermTree* child = find_child(node, name)) return *child;
  // Children keep their insertion order, which is the order alias lookup and collect_granted walk
  // them.
  return node.children.emplace_back(std::string(name), PathPermTree{}).second;
}

Permission effective(Permission own, Permission inherited) {
  // IndexOnly stands for "no grant of its own", so such a node takes its ancestor's permission.
  return own != Permission::IndexOnly ? own : inherited;
}

// |original| is the user's node before the merge, or null where the user's rules name no such
// path.
void merge_node(PathPermTree& target, const PathPermTree* original, const PathPermTree& anonymous,
                Permission inherited_anonymous, Permission inherited_user) {
  // a and u are the anonymous and the user's permission at this node, each after inheritance. The
  // target's perm is only raised, to the larger by enumerator order, and never lowered.
  const Permission a = effective(anonymous.perm, inherited_anonymous);
  const Permission u =
      effective(original ? original->perm : Permission::IndexOnly, inherited_user);
  const Permission m = std::max(a, u);
  if (m != Permission::IndexOnly && target.perm < m) target.perm = m;
  for (const auto& [name, anonymous_child] : anonymous.children) {
    // Every anonymous path is created in the user tree, even where nothing is granted, so the
    // index-only nodes of the anonymous tree also appear in the user's listings.
    PathPermTree& target_child = child_or_insert(target, name);
    // u is read from the pre-merge copy, so the user's inheritance reflects their own rules and
    // not grants already merged into ancestors.
    const PathPermTree* original_child = original ? find_child(*original, name) : nullptr;
    merge_node(target_child, original_child, anonymous_child, a, u);
  }
}

bool is_read_method(std::string_view method) {
  static constexpr std::string_view kReadMethods[] = {"OPTIONS",  "GET",       "HEAD",
                                                      "PROPFIND", "CHECKAUTH", "LOGOUT"};
  // Only these exact, case-sensitive names count as reads; path_access requires ReadWrite for any
  // other method.
  return std::find(std::begin(kReadMethods), std::end(kReadMethods), method) !=
         std::end(kReadMethods);
}

// Device and inode identify a file independently of the name used to reach it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
  // The system call would stop at a NUL and look at a different name.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  // stat follows symlinks, and any failure gives no id, so a missing name never counts as an
  // alias.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

void collect_granted(const PathPermTree& node, const std::filesystem::path& base,
                     std::vector<std::filesystem::path>& out) {
  for (const auto& [name, child] : node.children) {
    std::filesystem::path path = base / name;
    // A granted node covers everything below it, so the walk stops there and only descends through
    // index-only nodes.
    if (child.perm != Permission::IndexOnly) {
      out.push_back(std::move(path));
    } else {
      collect_granted(child, path, out);
    }
  }
}

}  // namespace

AccessRules parse_rules(const std::vector<std::string>& rule_strings) {
  // No rules at all yields the default record, whose no_rules stays set.
  if (rule_strings.empty()) return AccessRules{};

  struct UserRule {
    std::string name;
    std::string password;
    std::string paths;
  };
  std::optional<std::string> anonymous_paths;
  std::vector<UserRule> user_rules;

  // The anonymous rule is collected in this first pass, so its position among the rules does not
  // matter when the user trees are built.
  for (const std::string& rule : split_rules(rule_strings)) {
    const std::size_t at = rule.find(kRuleEnd);
    if (at == std::string::npos) throw_rule_syntax(rule);
    const std::string_view account = std::string_view(rule).substr(0, at);
    std::string paths = rule.substr(at + 1);
    if (account.empty()) {
      // "@/..." with an empty account is the anonymous rule; a second one is refused.
      if (anonymous_paths) throw StartupError("Invalid auth, no duplicate anonymous rules");
      anonymous_paths = std::move(paths);
      continue;
    }
    const std::size_t colon = account.find(':');
    // "name@/..." with no colon is skipped silently instead of being refused.
    if (colon == std::string_view::npos) continue;  // no password: the rule grants nothing
    const std::string_view name = account.substr(0, colon);
    const std::string_view password = account.substr(colon + 1);
    // Both "name:" and ":password" are refused.
    if (name.empty() || password.empty()) throw_rule_syntax(rule);
    check_hash_rounds(name, password);
    user_rules.push_back({std::string(name), std::string(password), std::move(paths)});
  }

  AccessRules rules;
  rules.no_rules = false;
  // The record starts without an anonymous tree, and gets one only if an anonymous rule was given.
  rules.anonymous.reset();
  if (anonymous_paths) {
    PathPermTree tree;
    if (!parse_paths(*anonymous_paths, tree)) {
      throw StartupError("Invalid auth value `@" + *anonymous_paths);
    }
    rules.anonymous = std::move(tree);
  }
  for (UserRule& rule : user_rules) {
    PathPermTree tree;
    if (!parse_paths(rule.paths, tree)) {
      throw StartupError("Invalid auth value `" + rule.name + ":" + std::string(kPasswordMask) +
                         "@" + rule.paths);
    }
    // Each user tree gets the anonymous grants folded in after its own paths are parsed.
    if (rules.anonymous) merge_anonymous(tree, *rules.anonymous);
    if (rule.password.starts_with(kHashPrefix)) rules.use_hashed_password = true;
    // A later rule for the same name replaces that user's password and tree but keeps the first
    // rule's position in the list.
    auto same_name = std::find_if(rules.users.begin(), rules.users.end(),
                                  [&](const UserAccount& user) { return user.name == rule.name; });
    if (same_name != rules.users.end()) {
      same_name->password = std::move(rule.password);
      same_name->paths = std::move(tree);
    } else {
      rules.users.push_back({std::move(rule.name), std::move(rule.password), std::move(tree)});
    }
  }
  return rules;
}

bool parse_paths(std::string_view text, PathPermTree& tree) {
  // Commas at both ends are dropped first. Each entry is a path with an optional ":ro" or ":rw"
  // after its first colon; a bare path means ReadOnly, and any other suffix fails the whole text.
  for (const std::string_view entry : split(trim(text, ','), ',')) {
    Permission perm = Permission::ReadOnly;
    std::string_view path = entry;
    if (const std::size_t colon = entry.find(':'); colon != std::string_view::npos) {
      const std::string_view suffix = entry.substr(colon + 1);
      if (suffix == "ro") {
        perm = Permission::ReadOnly;
      } else if (suffix == "rw") {
        perm = Permission::ReadWrite;
      } else {
        return false;
      }
      path = entry.substr(0, colon);
    }
    path = trim(path, '/');
    // "/" or an empty path grants on the root itself, for example "u:p@/" gives a read-only root.
    if (path.empty()) {
      tree.perm = perm;
      continue;
    }
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) > kMaxPathSlashes) {
      return false;
    }
    PathPermTree* node = &tree;
    for (const std::string_view segment : split(path, '/')) node = &child_or_insert(*node, segment);
    // A later entry for the same path overwrites the earlier permission.
    node->perm = perm;
  }
  return true;
}

void merge_anonymous(PathPermTree& user_tree, const PathPermTree& anonymous_tree) {
  // A copy, because merge_node inserts into and raises the live tree while it still needs the
  // user's own grants.
  const PathPermTree original = user_tree;
  merge_node(user_tree, &original, anonymous_tree, Permission::IndexOnly, Permission::IndexOnly);
}

AliasResolver file_alias_resolver(std::filesystem::path served_root) {
  // The root is captured by value, so the resolver outlives its argument. It only stats names when
  // exact lookup has failed.
  return [root = std::move(served_root)](std::span<const std::string_view> parent,
                                         std::string_view segment,
                                         const PathPermTree& node) -> std::optional<std::size_t> {
    std::filesystem::path dir = root;
    // The directory is built from the request's own spelling of the parent segments, which may
    // differ from the tree's names after an earlier alias match.
    for (const std::string_view matched : parent) dir /= matched;
    const std::optional<FileId> wanted = file_id(dir / segment);
    if (!wanted) return std::nullopt;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (file_id(dir / node.children[i].first) == wanted) return i;
    }
    return std::nullopt;
  };
}

std::optional<PathPermTree> path_access(const PathPermTree& tree, std::string_view relative_path,
                                        std::string_view method,
                                        const AliasResolver& resolve_alias) {
  const std::string_view trimmed = trim(relative_path, '/');
  std::vector<std::string_view> segments;
  if (!trimmed.empty()) segments = split(trimmed, '/');

  const PathPermTree* node = &tree;
  Permission inherited = tree.perm;
  bool matched_all = true;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // inherited holds the nearest granted node above the one being matched; the last node's own
    // grant is checked after the loop.
    if (node->perm != Permission::IndexOnly) inherited = node->perm;
    const PathPermTree* next = find_child(*node, segments[i]);
    // An alias is looked up only when a resolver is given and there is a child to compare with; an
    // out-of-range index is ignored.
    if (next == nullptr && resolve_alias && !node->children.empty()) {
      const std::optional<std::size_t> index =
          resolve_alias(std::span(segments.data(), i), segments[i], *node);
      if (index && *index < node->children.size()) next = &node->children[*index].second;
    }
    if (next == nullptr) {
      matched_all = false;
      break;
    }
    node = next;
  }

  // Example: root IndexOnly with child "pub" ReadOnly. "/pub/a" misses "a", but inherited is
  // ReadOnly, so the result is ReadOnly. "/" matches the index-only root and returns its children
  // for listing. "/other" matches nothing and inherits nothing, so it gets no access.
  std::optional<PathPermTree> result;
  if (matched_all && node->perm != Permission::IndexOnly) {
    result = PathPermTree{node->perm, {}};
  } else if (inherited != Permission::IndexOnly) {
    result = PathPermTree{inherited, {}};
  } else if (matched_all) {
    result = PathPermTree{Permission::IndexOnly, node->children};
  }
  // Any method outside the read list needs ReadWrite, so an index-only or read-only result refuses
  // it.
  if (result && !is_read_method(method) && result->perm != Permission::ReadWrite) {
    return std::nullopt;
  }
  return result;
}

std::vector<std::filesystem::path> granted_paths(const PathPermTree& tree,
                                                 const std::filesystem::path& base) {
  // A granted root covers everything, giving just |base|; a tree with no grants gives an empty
  // list.
  if (tree.perm != Permission::IndexOnly) return {base};
  std::vector<std::filesystem::path> paths;
  collect_granted(tree, base, paths);
  return paths;
}

}  // namespace tovu::auth
