/*
 * GoogleTest tables pin down the path rules: percent encoding and decoding, turning a raw request
 * path into a relative path under a prefix, joining a relative path onto a base, checking
 * containment on a real temporary tree of files and links, and matching hidden-name patterns. Each
 * table row runs inside SCOPED_TRACE, so a failure names its input. The containment fixture builds
 * its tree in SetUp and deletes it in TearDown, so each of its tests starts from the same layout.
 */
#include "server/paths/path_rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

// Bytes outside the unreserved set are escaped while "/" is kept, so leading and trailing slashes
// survive. "%" becomes %25 and a backslash becomes %5C. The last row gives its length explicitly
// because a NUL byte would end a plain literal.
TEST(PercentEncodePathTest, EncodesEachSegmentAndKeepsSlashes) {
  const struct {
    std::string_view text;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"plain-name_1.txt~", "plain-name_1.txt~"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"dir/sub dir/f", "dir/sub%20dir/f"},
      {"/a/", "/a/"},
      {"100%+#?&=;:@\\", "100%25%2B%23%3F%26%3D%3B%3A%40%5C"},
      {std::string_view("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode_path(c.text), c.encoded);
  }
}

// A "%" is decoded only when two hex digits of either case follow; otherwise it is copied and the
// scan goes on. So in "%%41" the first "%" stays and "%41" still becomes "A". "+" turns into a
// space only when asked.
TEST(PercentDecodeTest, DecodesOnlyWellFormedEscapes) {
  const struct {
    std::string_view text;
    bool plus_as_space;
    std::string_view decoded;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"%c3%A9", false, "\xC3\xA9"},
      {"%2F%2e", false, "/."},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%%41", false, "%A"},
      {"%00", false, std::string_view("\0", 1)},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded);
  }
}

// "%" and "+" are written as %25 and %2B, so decoding without plus_as_space gives back exactly the
// text.
TEST(PercentEncodePathTest, DecodingUndoesEncoding) {
  const std::string text = "a b/\xE4\xBD\xA0/100%/x+y";
  EXPECT_EQ(percent_decode(percent_encode_path(text)), text);
}

// One row of the resolve table; an empty |relative| means the path is refused.
struct ResolveCase {
  std::string_view raw;
  std::string_view prefix;
  std::optional<std::string_view> relative;  // nullopt: invalid
};

// Escapes are decoded before any rule, so %2F splits components and %2e%2e is refused like "..".
// Empty components and a later "." are dropped, but a "." as the first component is refused. A
// component that is one ASCII letter and ":" is refused anywhere, and so is a first component that
// starts that way. The prefix must match whole components, decoded and case-sensitive, and what
// follows it is the result.
TEST(ResolvePathTest, ResolvesOrRefuses) {
  const std::optional<std::string_view> kInvalid;
  const ResolveCase cases[] = {
      {"/", "", ""},
      {"//", "", ""},
      {"/a/b", "", "a/b"},
      {"/a/b/", "", "a/b"},
      {"///a//b///", "", "a/b"},
      {"/a%2Fb", "", "a/b"},  // an encoded slash separates like any other
      {"/a%2fb%2F", "", "a/b"},
      {"/%E4%BD%A0", "", "\xE4\xBD\xA0"},
      {"/a%20b/c+d", "", "a b/c+d"},  // "+" is no space in a path
      {"/100%", "", "100%"},
      {"/%zz", "", "%zz"},
      {"/%FF", "", kInvalid},  // not UTF-8
      {"/%C0%AF", "", kInvalid},  // overlong "/"
      {"/%ED%A0%80", "", kInvalid},  // a surrogate
      {"/a/./b", "", "a/b"},
      {"/a/.", "", "a"},
      {"/.", "", kInvalid},
      {"/./a", "", kInvalid},
      {"//./a", "", kInvalid},
      {"/%2e/a", "", kInvalid},
      {"/..", "", kInvalid},
      {"/a/..", "", kInvalid},
      {"/a/../a", "", kInvalid},
      {"/a/%2e%2e/b", "", kInvalid},
      {"/a/%2E%2E", "", kInvalid},
      {"/a/%2e%2e%2fb", "", kInvalid},
      {"/a/...", "", "a/..."},
      {"/a/..b", "", "a/..b"},
      // A backslash is an ordinary character of a name: never a separator, never a way up.
      {"/a%5C..%5Cb", "", "a\\..\\b"},
      {"/a%5Cb", "", "a\\b"},
      {"/a%5C%5Cb%5C", "", "a\\\\b\\"},
      {"/%5Ca", "", "\\a"},
      {"/..%5C/x", "", "..\\/x"},
      {"/x/%5C..", "", "x/\\.."},
      {"/C:", "", kInvalid},
      {"/c:/x", "", kInvalid},
      {"/c:temp", "", kInvalid},
      {"/x/C:", "", kInvalid},
      {"/x/z:/y", "", kInvalid},
      {"/x/C:y", "", "x/C:y"},
      {"/1:", "", "1:"},
      {"/a:b:c", "", kInvalid},
      {"/ab:", "", "ab:"},
      {"/x/%C3%A9:", "", "x/\xC3\xA9:"},
      {"/%00", "", std::string_view("\0", 1)},
      {"/pub", "pub", ""},
      {"/pub/", "pub", ""},
      {"/pub/x", "pub", "x"},
      {"/pub//x", "pub", "x"},
      {"/pub/x/y/", "pub", "x/y"},
      {"/pub%2Fx", "pub", "x"},
      {"/", "pub", kInvalid},
      {"/pubx", "pub", kInvalid},
      {"/Pub/x", "pub", kInvalid},
      {"/pu", "pub", kInvalid},
      {"/x/pub", "pub", kInvalid},
      {"/pub/../x", "pub", kInvalid},
      {"/a/b/c", "a/b", "c"},
      {"/a//b", "a/b", ""},
      {"/a/bc", "a/b", kInvalid},
      {"/a%20b/x", "a b", "x"},  // the prefix is compared decoded
      {"/a%20b/x", "a%20b", kInvalid},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " under prefix '" + std::string(c.prefix) + "'");
    const auto result = resolve_path(c.raw, c.prefix);
    if (c.relative) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.relative);
    } else {
      // The message is built only when the expectation fails, that is when |result| holds a value,
      // so the dereference is reached only then.
      EXPECT_FALSE(result) << "resolved to '" << *result << "'";
    }
  }
}

// Here a backslash stays part of a name, so "a\\..\\.." is one ordinary component. "..", an
// absolute path, a drive component or an embedded NUL makes the join fail, and empty or "."
// components vanish.
TEST(SafeJoinTest, StaysUnderBase) {
  const fs::path base = "/srv/root";
  const struct {
    std::string_view relative;
    std::optional<std::string_view> joined;
  } cases[] = {
      {"", "/srv/root"},
      {"a", "/srv/root/a"},
      {"a/b", "/srv/root/a/b"},
      {"a\\b", "/srv/root/a\\b"},
      {"a//b/", "/srv/root/a/b"},
      {"./a/./b", "/srv/root/a/b"},
      {"a/x:y", "/srv/root/a/x:y"},
      {"..", std::nullopt},
      {"a/../../etc", std::nullopt},
      {"a\\..\\..", "/srv/root/a\\..\\.."},
      {"..\\", "/srv/root/..\\"},
      {"/etc/passwd", std::nullopt},
      {"\\etc", "/srv/root/\\etc"},
      {"C:", std::nullopt},
      {"c:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"a/C:", std::nullopt},
      {std::string_view("a.txt\0.html", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto result = safe_join(base, c.relative);
    if (c.joined) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->native(), *c.joined);
    } else {
      EXPECT_FALSE(result) << "joined to " << *result;
    }
  }
}

TEST(SafeJoinTest, BaseWithTrailingSeparator) {
  // A base ending in a separator gets no second one, and a relative base stays relative.
  EXPECT_EQ(safe_join("/", "a/b")->native(), "/a/b");
  EXPECT_EQ(safe_join("assets/", "index.js")->native(), "assets/index.js");
}

TEST(JoinPathTest, EmptyIsTheRootAndResolvedPathsJoin) {
  const fs::path root = "/srv/root";
  EXPECT_EQ(join_path(root, ""), root);
  EXPECT_EQ(join_path(root, "docs/a b.txt")->native(), "/srv/root/docs/a b.txt");
  EXPECT_FALSE(join_path(root, "../x"));
  // Whatever resolve_path accepts, join_path keeps under the root.
  for (std::string_view raw : {"/x/C:y", "/a%5Cb", "/%E4%BD%A0/..x", "/ab:c", "/x/a:b"}) {
    SCOPED_TRACE(raw);
    const auto relative = resolve_path(raw, "");
    ASSERT_TRUE(relative);
    const auto joined = join_path(root, *relative);
    ASSERT_TRUE(joined);
    // rfind from position 0 can match only at the start, so this checks that the joined text
    // begins with the root and a separator.
    EXPECT_EQ(joined->native().rfind("/srv/root/", 0), 0u);
  }
}

// root/
//   file.txt  in/  inlink -> in  out -> ../outside  escape.txt -> ../outside/secret.txt
//   dangling -> missing
// outside/secret.txt
// rootx/     (a sibling whose name starts with the root's)
class CheckContainmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovu_containment_XXXXXX").string();
    // mkdtemp fills in the trailing X characters in place, hence the string's own buffer is
    // passed, and it gives null on failure.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The base is made canonical so that no link above the root affects the comparison
    // check_containment makes with resolved paths.
    base_ = fs::canonical(pattern);
    root_ = base_ / "root";
    fs::create_directories(root_ / "in");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "rootx");
    std::ofstream(root_ / "file.txt") << "x";
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    std::ofstream(base_ / "rootx" / "f") << "x";
    // Link targets are read from the link's own folder: "in" leads to root/in, and "../outside"
    // leads to base/outside.
    fs::create_directory_symlink("in", root_ / "inlink");
    fs::create_directory_symlink("../outside", root_ / "out");
    fs::create_symlink("../outside/secret.txt", root_ / "escape.txt");
    fs::create_symlink("missing", root_ / "dangling");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_;
  fs::path root_;
};

// A missing path is judged by its nearest existing ancestor: root/out/new.txt escapes through out,
// while root/in/deep/er/new.txt stays inside. The rootx rows show that sharing the root's text as
// a prefix is not enough.
TEST_F(CheckContainmentTest, FollowsLinksFromTheNearestExistingAncestor) {
  const struct {
    fs::path path;
    bool contained;
  } cases[] = {
      {root_, true},
      {root_ / "file.txt", true},
      {root_ / "new.txt", true},
      {root_ / "in" / "deep" / "er" / "new.txt", true},
      {root_ / "inlink", true},
      {root_ / "inlink" / "new.txt", true},
      {root_ / "out", false},
      {root_ / "out" / "secret.txt", false},
      {root_ / "out" / "new.txt", false},  // missing, but its nearest ancestor escapes
      {root_ / "out" / "a" / "b", false},
      {root_ / "escape.txt", false},
      {root_ / "dangling", false},  // a link that resolves to nothing
      {root_ / ".." / "outside" / "secret.txt", false},
      {base_ / "rootx" / "f", false},  // shares the root's name as a text prefix only
      {base_ / "rootx" / "new", false},
      {base_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_containment(c.path, root_, false), c.contained);
  }
}

TEST_F(CheckContainmentTest, AllowSymlinkSkipsTheCheck) {
  // With links allowed, a path that leads outside through a link is accepted.
  EXPECT_TRUE(check_containment(root_ / "out" / "secret.txt", root_, true));
}

TEST_F(CheckContainmentTest, RootGivenWithTrailingSeparator) {
  // A trailing separator on the root changes neither answer.
  const fs::path root_slash = root_.string() + "/";
  EXPECT_TRUE(check_containment(root_ / "file.txt", root_slash, false));
  EXPECT_FALSE(check_containment(root_ / "out" / "new.txt", root_slash, false));
}

TEST(HiddenPatternsTest, MatchesNamesAndDirectoryOnlyPatterns) {
  // A pattern ending in "/" hides directories only, while the others hide files and directories
  // alike. Matching is case-sensitive, and "*" also matches an empty text, as ".log" shows.
  const HiddenPatterns hidden({".git", "tmp/", "*.log", "[", "cache[0-9]/"});
  const struct {
    std::string_view name;
    bool is_dir;
    bool hidden;
  } cases[] = {
      {".git", false, true},
      {".git", true, true},
      {".gitignore", false, false},
      {"tmp", true, true},
      {"tmp", false, false},
      {"a.log", false, true},
      {"a.log", true, true},
      {"a.LOG", false, false},
      {".log", false, true},
      {"[", false, false},  // an unclosed "[" compiles to nothing and matches nothing
      {"cache7", true, true},
      {"cache7", false, false},
      {"readme", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.is_dir ? " (dir)" : " (file)"));
    EXPECT_EQ(hidden.is_hidden(c.name, c.is_dir), c.hidden);
  }
}

TEST(HiddenPatternsTest, NoPatternsHideNothing) {
  const HiddenPatterns none;
  // The default set is empty and hides even a directory named .git.
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.is_hidden(".git", true));
  EXPECT_FALSE(HiddenPatterns({"tmp/"}).empty());
}

}  // namespace
}  // namespace tovu::server
