// Auth rules: parse_rules, parse_paths, merge_anonymous, and path_access / granted_paths on the
// trees they build. Input: rule strings one per line, an empty line, then requests one per line
// as "METHOD relative/path".

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access_rules.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "util/startup_error.hpp"

namespace {

using namespace tovu::auth;
using tovu::fuzz::printable;

struct Query {
  std::string_view method;
  std::string_view path;
};

std::vector<std::string_view> segments_of(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool is_read_method(std::string_view m) {
  return m == "OPTIONS" || m == "GET" || m == "HEAD" || m == "PROPFIND" || m == "CHECKAUTH" || m == "LOGOUT";
}

// What a tree grants, read straight off the rules: the nearest node on the path that carries a
// permission decides; with none, a folder on the way to granted paths shows just those.
std::optional<PathPermTree> expected_access(const PathPermTree& tree, std::string_view path, std::string_view method) {
  const PathPermTree* node = &tree;
  Permission nearest = tree.perm;
  bool matched_all = true;
  for (const std::string_view segment : segments_of(path)) {
    const auto child = std::find_if(node->children.begin(), node->children.end(),
                                    [&](const auto& entry) { return entry.first == segment; });
    if (child == node->children.end()) {
      matched_all = false;
      break;
    }
    node = &child->second;
    if (node->perm != Permission::IndexOnly) nearest = node->perm;
  }
  std::optional<PathPermTree> result;
  if (nearest != Permission::IndexOnly) {
    result = PathPermTree{nearest, {}};
  } else if (matched_all) {
    result = PathPermTree{Permission::IndexOnly, node->children};
  }
  if (result && !is_read_method(method) && result->perm != Permission::ReadWrite) result.reset();
  return result;
}

// -1 for no access at all, else the permission's value.
int rank(const std::optional<PathPermTree>& access) {
  return access ? static_cast<int>(access->perm) : -1;
}

std::string describe(const Query& q) { return std::string(q.method) + " " + printable(q.path); }

void check_tree(const PathPermTree& tree, const std::vector<Query>& queries) {
  for (const Query& q : queries) {
    const std::optional<PathPermTree> got = path_access(tree, q.path, q.method, {});
    FUZZ_CHECK_MSG(got == expected_access(tree, q.path, q.method), describe(q));
    if (!got) continue;
    const std::filesystem::path base = "/srv";
    for (const auto& path : granted_paths(*got, base)) {
      FUZZ_CHECK_MSG(path.native().starts_with("/srv"), describe(q));
    }
    if (got->perm != Permission::IndexOnly) FUZZ_CHECK(granted_paths(*got, base) == std::vector{base});
  }
}

// True when every segment of |path| names a node of |tree|.
bool names_node(const PathPermTree& tree, std::string_view path) {
  const PathPermTree* node = &tree;
  for (const std::string_view segment : segments_of(path)) {
    const auto child = std::find_if(node->children.begin(), node->children.end(),
                                    [&](const auto& entry) { return entry.first == segment; });
    if (child == node->children.end()) return false;
    node = &child->second;
  }
  return true;
}

// At every path the anonymous rule names, a user has at least what anonymous clients have there.
// (Below such a path the user's own rules may say less.)
void check_covers_anonymous(const PathPermTree& user, const PathPermTree& anonymous, const std::vector<Query>& queries) {
  for (const Query& q : queries) {
    if (!names_node(anonymous, q.path)) continue;
    FUZZ_CHECK_MSG(rank(path_access(user, q.path, "GET", {})) >= rank(path_access(anonymous, q.path, "GET", {})),
                   describe(q));
  }
}

// Merging never takes anything from the user.
void check_merge(const PathPermTree& user, const PathPermTree& anonymous, const std::vector<Query>& queries) {
  PathPermTree merged = user;
  merge_anonymous(merged, anonymous);
  check_covers_anonymous(merged, anonymous, queries);
  for (const Query& q : queries) {
    FUZZ_CHECK_MSG(rank(path_access(merged, q.path, "GET", {})) >= rank(path_access(user, q.path, "GET", {})),
                   describe(q));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tovu::fuzz::as_text(data, size);
  std::vector<std::string> rule_strings;
  while (!input.empty()) {
    const std::string_view line = tovu::fuzz::take_line(input);
    if (line.empty()) break;
    rule_strings.emplace_back(line);
  }
  std::vector<Query> queries;
  for (const std::string_view line : tovu::fuzz::split_lines(input)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      queries.push_back({"GET", line});
    } else {
      queries.push_back({line.substr(0, space), line.substr(space + 1)});
    }
  }
  queries.push_back({"GET", ""});
  queries.push_back({"PUT", ""});

  // Each rule's paths text on its own, as a tree, merged with the next one.
  std::vector<PathPermTree> trees;
  for (const std::string& rule : rule_strings) {
    const std::size_t at = rule.find('@');
    PathPermTree tree;
    if (parse_paths(at == std::string::npos ? std::string_view(rule) : std::string_view(rule).substr(at + 1), tree)) {
      check_tree(tree, queries);
      trees.push_back(std::move(tree));
    }
  }
  for (std::size_t i = 1; i < trees.size(); ++i) check_merge(trees[i], trees[i - 1], queries);

  AccessRules rules;
  try {
    rules = parse_rules(rule_strings);
  } catch (const tovu::StartupError&) {
    return 0;
  }
  FUZZ_CHECK(rules.no_rules == rule_strings.empty());
  bool hashed = false;
  for (std::size_t i = 0; i < rules.users.size(); ++i) {
    const UserAccount& user = rules.users[i];
    FUZZ_CHECK(!user.name.empty() && !user.password.empty());
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(rules.users[j].name != user.name);
    hashed = hashed || user.password.starts_with("$6$");
    check_tree(user.paths, queries);
    // The users' trees already hold the anonymous grants.
    if (rules.anonymous) check_covers_anonymous(user.paths, *rules.anonymous, queries);
  }
  // Set by any "$6$" rule, even one a later rule for the same user replaced.
  if (hashed) FUZZ_CHECK(rules.use_hashed_password);
  if (rules.anonymous) check_tree(*rules.anonymous, queries);
  return 0;
}
