#include "server/paths/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovu::server {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(GlobTest, MatchesWholeNames) {
  const MatchCase cases[] = {
      // Literals, case-sensitive, whole name only.
      {"a.log", "a.log", true},
      {"a.log", "A.log", false},
      {"a.log", "a.log.1", false},
      {"a.log", "xa.log", false},
      {"", "", true},
      {"", "a", false},
      // "*" takes any run, none included, and a leading dot.
      {"*", ".git", true},
      {"*", "", true},
      {"*.log", "a.log", true},
      {"*.log", ".log", true},
      {"*.log", "a.LOG", false},
      {"*.log", "a.log.gz", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*b", "abab", true},
      {"*a*", "bab", true},
      {"*a*", "bbb", false},
      // "?" takes exactly one character, also a dot or a multi-byte one.
      {"?", ".", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xC3\xA9", true},             // é is one character
      {"??", "\xC3\xA9", false},
      {"\xE4\xBD\xA0*", "\xE4\xBD\xA0\xE5\xA5\xBD", true},
      {"?", "\xFF", true},                 // a stray byte still counts as one character
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
      // Sets, negated sets and ranges.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "Bx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[!a-c]x", "x", false},             // a negated set still takes one character
      {"[0-9][0-9]", "42", true},
      {"[a-]", "-", true},                 // a hyphen at either end is itself
      {"[-a]", "-", true},
      {"[]]", "]", true},                  // "]" first in a set is a member
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[*?]", "*", true},                 // no wildcards inside a set
      {"[*?]", "a", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // à-ÿ holds é
      {"[^a]", "^", true},                 // "^" does not negate
      {"[^a]", "b", false},
      // "**" as a whole part: leading parts a name does not have, or the rest of the name.
      {"**", "anything", true},
      {"**", ".hidden", true},
      {"**/x", "x", true},
      {"**/x", "ax", false},
      {"**/*.log", "a.log", true},
      {"**/**/node_modules", "node_modules", true},
      {"a/**", "a/b", true},
      // Everything else is itself, a backslash included.
      {"a\\*", "a\\b", true},
      {"a\\*", "a*", false},
      {".git", ".git", true},
      {".git", "git", false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string("pattern '") + c.pattern + "' name '" + c.name + "'");
    const auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob);
    EXPECT_EQ(glob->matches(c.name), c.matches);
  }
}

TEST(GlobTest, RejectsMalformedPatterns) {
  const char* const bad[] = {"[", "[abc", "a[", "[!", "[]", "[!]", "***", "a/***", "a**",
                             "**a", "a/**b", "x**/y", "****"};
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(Glob::compile(pattern));
  }
  const char* const good[] = {"**", "**/a", "a/**", "a/**/b", "*", "*/*", "[**]", "[[]", "]"};
  for (const char* pattern : good) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(Glob::compile(pattern));
  }
}

TEST(GlobTest, ManyStarsDoNotBacktrackExponentially) {
  // A naive recursive matcher explores every split of the name among the stars and never ends.
  const auto glob = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(glob);
  const std::string name(5000, 'a');
  EXPECT_FALSE(glob->matches(name));
  EXPECT_TRUE(glob->matches(name + "b"));
}

}  // namespace
}  // namespace tovu::server
