/*
 * Exercises the access-rule layer only through its public functions, turning every tree into one
 * compact string so that each case compares a single value. Parsing cases give rule lists to
 * parse_rules and compare the resulting user and anonymous trees. Error cases also check that
 * messages never echo a password or hash. Access cases build a tree with parse_paths and query
 * path_access, either with no resolver, with a counting resolver, or against a temporary directory
 * that holds real symbolic links. granted_paths is checked on a parsed tree and on a path_access
 * result.
 */
#include "auth/access_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "util/startup_error.hpp"

namespace tovu::auth {
namespace {

namespace fs = std::filesystem;

// Compact form of a tree: permission ("-", "ro", "rw"), then the children in brackets,
// e.g. "-[dir1:rw,dir2:ro]".
std::string describe(const PathPermTree& tree) {
  // The permission comes first and a childless node is only that, so tree_of("/dir1:rw,/dir2")
  // renders as "-[dir1:rw,dir2:ro]" and the root rule "/:rw" as "rw".
  std::string out = tree.perm == Permission::ReadWrite  ? "rw"
                    : tree.perm == Permission::ReadOnly ? "ro"
                                                        : "-";
  if (tree.children.empty()) return out;
  out += '[';
  for (std::size_t i = 0; i < tree.children.size(); ++i) {
    if (i > 0) out += ',';
    // Recurses into each child, so nested nodes print as "a:rw[b:ro]".
    out += tree.children[i].first + ':' + describe(tree.children[i].second);
  }
  return out + ']';
}

// nullopt renders as "none", which is how both a refused path_access and a missing anonymous rule
// appear in the expected strings.
std::string describe(const std::optional<PathPermTree>& tree) {
  return tree ? describe(*tree) : "none";
}

// "name/password=tree" per user, joined with ";".
std::string describe_users(const AccessRules& rules) {
  std::string out;
  for (const UserAccount& user : rules.users) {
    if (!out.empty()) out += ';';
    // Passwords print exactly as stored, so the hash cases below show the "$6$" text unchanged.
    out += user.name + '/' + user.password + '=' + describe(user.paths);
  }
  return out;
}

PathPermTree tree_of(std::string_view paths) {
  PathPermTree tree;
  // A failed parse is only recorded as a test failure; the partly built tree is still returned and
  // the caller's own checks still run against it.
  EXPECT_TRUE(parse_paths(paths, tree)) << paths;
  return tree;
}

// Returns the StartupError message, or "(no error)" when parsing succeeds, so a missing throw
// shows up as a message mismatch. Any other exception type escapes and fails the test.
std::string parse_error(const std::vector<std::string>& rule_strings) {
  try {
    parse_rules(rule_strings);
  } catch (const StartupError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(AccessRulesParse, NoRuleStringsGrantEverything) {
  const AccessRules rules = parse_rules({});
  EXPECT_TRUE(rules.no_rules);
  EXPECT_TRUE(rules.users.empty());
  EXPECT_EQ(describe(rules.anonymous), "rw");
  EXPECT_FALSE(rules.use_hashed_password);
}

TEST(AccessRulesParse, BuildsMergedTrees) {
  struct Case {
    std::vector<std::string> input;
    std::string users;
    std::string anonymous;
    bool hashed = false;
  };
  const Case cases[] = {
      // Rules that grant nothing still switch off the no-rules mode.
      {{""}, "", "none"},
      {{"nopassword@/dir"}, "", "none"},
      {{"u:p@/"}, "u/p=ro", "none"},
      {{"u:p@/:rw"}, "u/p=rw", "none"},
      {{"u:p@/dir1:rw,/dir2"}, "u/p=-[dir1:rw,dir2:ro]", "none"},
      {{"@/", "u:p@/:rw"}, "u/p=rw", "ro"},
      {{"@/public", "u:p@/private:rw"}, "u/p=-[private:rw,public:ro]", "-[public:ro]"},
      // Only nodes the anonymous rule names are raised: the user's own /a/b stays read-only.
      {{"@/a:rw", "u:p@/a/b"}, "u/p=-[a:rw[b:ro]]", "-[a:rw]"},
      // The user's inherited permission counts too: /pub is raised to the user's rw.
      {{"@/pub", "u:p@/:rw"}, "u/p=rw[pub:rw]", "-[pub:ro]"},
      {{"@/a/b:rw", "u:p@/a"}, "u/p=-[a:ro[b:rw]]", "-[a:-[b:rw]]"},
      // Empty entries, surrounding commas and slashes.
      {{"u:p@/a,,/b"}, "u/p=ro[a:ro,b:ro]", "none"},
      {{"u:p@/a:rw,,,"}, "u/p=-[a:rw]", "none"},
      {{"u:p@//a//b//:rw"}, "u/p=-[a:-[:-[b:rw]]]", "none"},
      // A later entry replaces only the permission of its own path.
      {{"u:p@/a:rw,/a"}, "u/p=-[a:ro]", "none"},
      {{"u:p@/a/b:rw,/a"}, "u/p=-[a:ro[b:rw]]", "none"},
      // The same user again: new password and paths, first place kept.
      {{"u:1@/a", "v:2@/", "u:3@/b"}, "u/3=-[b:ro];v/2=ro", "none"},
      // "|" separates rules, unless the piece before it is still inside an account.
      {{"a:1@/x|b:2@/y"}, "a/1=-[x:ro];b/2=-[y:ro]", "none"},
      {{"a:1@/x|@/pub"}, "a/1=-[x:ro,pub:ro]", "-[pub:ro]"},
      {{"u:p:a@s|s@/x"}, "u/p:a@s|s=-[x:ro]", "none"},
      {{"u:p|q|r@/x|"}, "u/p|q|r=-[x:ro]", "none"},
      {{"u:$6$salt$hash@/"}, "u/$6$salt$hash=ro", "none", true},
      {{"u:$6$rounds=1000000$salt$hash@/"}, "u/$6$rounds=1000000$salt$hash=ro", "none", true},
      {{"u:$5$salt$hash@/"}, "u/$5$salt$hash=ro", "none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const AccessRules rules = parse_rules(c.input);
    // Every case in this table, including the single empty rule string, must leave the no-rules
    // mode.
    EXPECT_FALSE(rules.no_rules);
    EXPECT_EQ(describe_users(rules), c.users);
    EXPECT_EQ(describe(rules.anonymous), c.anonymous);
    // Only the "$6$" prefix turns hashing on; the "$5$" case shows that other crypt prefixes are
    // kept as plain text.
    EXPECT_EQ(rules.use_hashed_password, c.hashed);
  }
}

TEST(AccessRulesParse, ErrorsNameTheRuleButNeverThePassword) {
  struct Case {
    std::vector<std::string> input;
    std::string message;
  };
  // One segment past the 128-segment limit of parse_paths, so the whole rule is rejected as an
  // invalid value.
  std::string too_deep;  // 129 segments
  for (int i = 0; i < 129; ++i) too_deep += "d/";
  const Case cases[] = {
      {{"/dir"}, "Invalid auth `/dir`"},
      {{"u:s3cr3t"}, "Invalid auth `u:***`"},
      {{"u:s3cr3t@dir:rw"}, "Invalid auth `u:***`"},
      {{"u:s3cr3t@/a|broken"}, "Invalid auth `broken`"},
      {{":s3cr3t@/x"}, "Invalid auth `:***@/x`"},
      {{"u:@/x"}, "Invalid auth `u:@/x`"},
      {{"@/a", "@/b"}, "Invalid auth, no duplicate anonymous rules"},
      {{"@/a|@/b"}, "Invalid auth, no duplicate anonymous rules"},
      {{"@/a:RW"}, "Invalid auth value `@/a:RW"},
      {{"u:s3cr3t@/a:x"}, "Invalid auth value `u:***@/a:x"},
      {{"u:s3cr3t@/a:b:rw"}, "Invalid auth value `u:***@/a:b:rw"},
      {{"u:s3cr3t@/ok:rw,/" + too_deep}, "Invalid auth value `u:***@/ok:rw,/" + too_deep},
      // Every rule passes the first checks before any paths are parsed, anonymous ones first.
      {{"u:s3cr3t@/a:bad", "@/x", "@/y"}, "Invalid auth, no duplicate anonymous rules"},
      {{"u:s3cr3t@/a:bad", "@/b:bad"}, "Invalid auth value `@/b:bad"},
      {{"u:s3cr3t@/a:bad", "v:x"}, "Invalid auth `v:***`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const std::string message = parse_error(c.input);
    EXPECT_EQ(message, c.message);
    // This check holds regardless of the exact wording: no part of the secret may appear in any
    // message.
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
  }
}

TEST(AccessRulesParse, RefusesCostlyOrMalformedHashRounds) {
  const std::string message =
      "Invalid auth, the password hash of user `u` needs a rounds= value that is a number no "
      "larger than 1000000";
  // Values past the limit, overflowing numbers, an empty value, an exponent, a sign and a missing
  // "$" after the number all give the same message. That message names the user but never the
  // hash, which the "salt" check confirms.
  for (const std::string password :
       {"$6$rounds=1000001$salt$hash", "$6$rounds=999999999$salt$hash",
        "$6$rounds=99999999999999999999999$salt$hash", "$6$rounds=$salt$hash",
        "$6$rounds=5e3$salt$hash", "$6$rounds=+5000$salt$hash", "$6$rounds=-1$salt$hash",
        "$6$rounds=5000"}) {
    SCOPED_TRACE(password);
    const std::string error = parse_error({"u:" + password + "@/"});
    EXPECT_EQ(error, message);
    EXPECT_EQ(error.find("salt"), std::string::npos);
  }
}

TEST(AccessRulesParse, PathDepthLimit) {
  std::string path;
  for (int i = 0; i < 128; ++i) path += "/d";
  PathPermTree tree;
  // Exactly 128 "/d" segments are accepted.
  EXPECT_TRUE(parse_paths(path + ":rw", tree));
  PathPermTree deeper;
  // The failed tree is not inspected further, since parse_paths may leave it partly changed.
  EXPECT_FALSE(parse_paths(path + "/d", deeper));
}

TEST(AccessRulesMerge, ChangesOnlyWhatTheAnonymousTreeNames) {
  // /own keeps rw because the anonymous ro never lowers a node. /shared is raised to rw and keeps
  // its read-only inner child. /pub is added at the end as an IndexOnly node with deep:ro below
  // it.
  PathPermTree user = tree_of("/own:rw,/shared/inner");
  merge_anonymous(user, tree_of("/shared:rw,/pub/deep,/own"));
  EXPECT_EQ(describe(user), "-[own:rw,shared:rw[inner:ro],pub:-[deep:ro]]");
}

// Relative path, method, expected result of path_access.
struct AccessCase {
  std::string_view path;
  std::string_view method;
  std::string_view expected;
};

void expect_access(std::string_view paths, std::initializer_list<AccessCase> cases) {
  const PathPermTree tree = tree_of(paths);
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(std::string(paths) + " " + std::string(c.method) + " " + std::string(c.path));
    // An empty AliasResolver means only exact, case-sensitive names match, which is why "DIR1" is
    // refused.
    EXPECT_EQ(describe(path_access(tree, c.path, c.method, {})), c.expected);
  }
}

// The nearest rule at or above the path decides. For example, "a/b/c" with PUT finds /a/b
// read-only first and is refused, even though /a grants rw.
TEST(PathAccess, GrantsByNearestPermission) {
  expect_access("/dir1:rw,/dir2", {
                                      {"", "GET", "-[dir1:rw,dir2:ro]"},
                                      {"/", "PROPFIND", "-[dir1:rw,dir2:ro]"},
                                      {"", "PUT", "none"},
                                      {"dir1", "GET", "rw"},
                                      {"/dir1/a/b/", "PUT", "rw"},
                                      {"dir1/new", "MKCOL", "rw"},
                                      {"dir2/a", "GET", "ro"},
                                      {"dir2/a", "PUT", "none"},
                                      {"dir2", "DELETE", "none"},
                                      {"other", "GET", "none"},
                                      {"other", "PUT", "none"},
                                      {"DIR1", "GET", "none"},
                                  });
  // A deeper rule lowers what an ancestor grants, and only below itself.
  expect_access("/a:rw,/a/b", {
                                  {"a", "DELETE", "rw"},
                                  {"a/c/d", "PUT", "rw"},
                                  {"a/b", "GET", "ro"},
                                  {"a/b/c", "PUT", "none"},
                                  {"a/b/c", "GET", "ro"},
                              });
  // Folders on the way to a grant show only the granted names.
  expect_access("/a/b/c:rw", {
                                 {"a", "GET", "-[b:-[c:rw]]"},
                                 {"a/b", "GET", "-[c:rw]"},
                                 {"a/x", "GET", "none"},
                                 {"a/b/c/d", "PATCH", "rw"},
                             });
  // A read-only root with a write grant deeper: the folders between inherit read-only.
  expect_access("/,/a/b:rw", {
                                 {"a", "GET", "ro"},
                                 {"a", "PUT", "none"},
                                 {"a/b", "PUT", "rw"},
                                 {"x", "GET", "ro"},
                             });
  expect_access("/:rw", {{"", "DELETE", "rw"}, {"x/y", "MOVE", "rw"}});
}

TEST(PathAccess, OnlyReadingMethodsPassWithoutWriteAccess) {
  const PathPermTree read_only = tree_of("/");
  const PathPermTree writable = tree_of("/:rw");
  for (const std::string_view method : {"OPTIONS", "GET", "HEAD", "PROPFIND", "CHECKAUTH",
                                        "LOGOUT"}) {
    SCOPED_TRACE(method);
    // These six methods are the only ones that pass with a read-only grant.
    EXPECT_EQ(describe(path_access(read_only, "x", method, {})), "ro");
  }
  for (const std::string_view method :
       {"PUT", "PATCH", "POST", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK",
        "get", "BREW", ""}) {
    SCOPED_TRACE(method);
    // Method names match case-sensitively, so "get" and the empty method need write access like
    // any unknown method.
    EXPECT_EQ(describe(path_access(read_only, "x", method, {})), "none");
    EXPECT_EQ(describe(path_access(writable, "x", method, {})), "rw");
  }
}

TEST(PathAccess, AskTheResolverOnlyWhenNoChildMatchesExactly) {
  const PathPermTree tree = tree_of("/Docs/Sub:rw,/other");
  std::vector<std::string> calls;
  const AliasResolver ignore_case = [&](std::span<const std::string_view> parent,
                                        std::string_view segment,
                                        const PathPermTree& node) -> std::optional<std::size_t> {
    std::string call;
    for (const std::string_view p : parent) call += std::string(p) + '/';
    calls.push_back(call + std::string(segment));
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const std::string& name = node.children[i].first;
      if (std::equal(name.begin(), name.end(), segment.begin(), segment.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return i;
      }
    }
    return std::nullopt;
  };

  // Every segment has an exact child here, so the resolver is never asked.
  EXPECT_EQ(describe(path_access(tree, "Docs/Sub/x", "PUT", ignore_case)), "rw");
  EXPECT_TRUE(calls.empty());

  EXPECT_EQ(describe(path_access(tree, "docs/sub/x", "PUT", ignore_case)), "rw");
  // The parent passed on is the list of request segments matched so far ("docs"), not the child's
  // stored name "Docs". Nothing is asked for "x", because Sub has no children.
  EXPECT_EQ(calls, (std::vector<std::string>{"docs", "docs/sub"}));

  // No children below the granted node: nothing to ask about.
  calls.clear();
  EXPECT_EQ(describe(path_access(tree, "Docs/Sub/x/y", "GET", ignore_case)), "rw");
  EXPECT_EQ(describe(path_access(tree, "nothing", "GET", ignore_case)), "none");
  // Only the root lookup for "nothing" reaches the resolver. The earlier request stops at the
  // childless Sub node.
  EXPECT_EQ(calls, (std::vector<std::string>{"nothing"}));

  // An out-of-range answer counts as no match.
  const AliasResolver broken = [](auto, auto, const PathPermTree&) -> std::optional<std::size_t> {
    // The root has two children, so index 99 is out of range and path_access must treat it as no
    // match.
    return 99;
  };
  EXPECT_EQ(describe(path_access(tree, "docs", "GET", broken)), "none");
}

// A served root holding docs/sub, a link "documents" to docs, a link docs/alias to docs/sub and
// a plain folder "plain".
class FileAliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why the writable buffer of pattern is
    // passed.
    std::string pattern = (fs::temp_directory_path() / "tovu-alias-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "docs" / "sub");
    fs::create_directory(root_ / "plain");
    // Link targets are relative, so "documents" points to root/docs and docs/alias points to
    // docs/sub.
    fs::create_directory_symlink("docs", root_ / "documents");
    fs::create_directory_symlink("sub", root_ / "docs" / "alias");
  }
  // remove_all deletes the links themselves and does not follow them into their targets.
  void TearDown() override { fs::remove_all(root_); }

  std::string access(std::string_view paths, std::string_view path, std::string_view method) {
    // This uses file_alias_resolver directly, so every inexact segment is checked against the file
    // system.
    return describe(path_access(tree_of(paths), path, method, file_alias_resolver(root_)));
  }

  fs::path root_;
};

TEST_F(FileAliasTest, LinkedNamesGetTheRuleOfTheirTarget) {
  // Without alias matching "documents" would inherit the root's write access.
  EXPECT_EQ(access("/:rw,/docs", "documents/f", "PUT"), "none");
  // Through the link, "documents" receives the read-only rule of docs.
  EXPECT_EQ(access("/:rw,/docs", "documents/f", "GET"), "ro");
  // "plain" is a distinct folder, so it inherits the root's rw.
  EXPECT_EQ(access("/:rw,/docs", "plain/f", "PUT"), "rw");
  // Here the rule names the link and the request names the real folder; aliasing works in that
  // direction too.
  EXPECT_EQ(access("/documents", "docs/sub", "GET"), "ro");
  // Matched request segments lead the way to deeper aliases.
  EXPECT_EQ(access("/docs/sub:rw", "documents/alias/f", "PUT"), "rw");
  // The link resolves to the docs node, so the answer is its IndexOnly copy showing sub:rw.
  EXPECT_EQ(access("/docs/sub:rw", "documents", "GET"), "-[sub:rw]");
  // Names that do not exist, on either side, never alias.
  EXPECT_EQ(access("/missing:rw,/docs", "absent", "GET"), "none");
  EXPECT_EQ(access("/missing:rw", "plain", "GET"), "none");
  // A segment with an embedded NUL does not alias "documents", so the request falls back to the
  // root's rw.
  EXPECT_EQ(access("/:rw,/docs", std::string_view("documents\0x", 11), "PUT"), "rw");
  // Distinct folders are not aliases.
  EXPECT_EQ(access("/docs", "plain", "GET"), "none");
}

TEST(GrantedPaths, ListsGrantedStartPointsDepthFirst) {
  const PathPermTree tree = tree_of("/a,/b/c:rw,/b/d/e,/f:rw");
  // Each granted node is listed once and its descendants are not: b/c appears, while b itself,
  // which grants nothing, does not.
  EXPECT_EQ(granted_paths(tree, "/srv"),
            (std::vector<fs::path>{"/srv/a", "/srv/b/c", "/srv/b/d/e", "/srv/f"}));

  // The IndexOnly copy of b keeps its granted children, so listing from /srv/b yields the same two
  // start points.
  const auto below_b = path_access(tree, "b", "GET", {});
  ASSERT_TRUE(below_b);
  EXPECT_EQ(granted_paths(*below_b, "/srv/b"),
            (std::vector<fs::path>{"/srv/b/c", "/srv/b/d/e"}));

  // A granted root covers everything below it, so only the base is listed.
  EXPECT_EQ(granted_paths(PathPermTree{Permission::ReadOnly, tree.children}, "/srv"),
            (std::vector<fs::path>{"/srv"}));
  // An IndexOnly tree with no children grants nothing to list.
  EXPECT_TRUE(granted_paths(PathPermTree{}, "/srv").empty());
}

}  // namespace
}  // namespace tovu::auth
