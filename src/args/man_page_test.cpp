/*
 * Renders the generated manual page with the system's man command and checks the plain text it
 * prints. The checks cover: no warnings, the version in the heading, each visible option's
 * spelling, help, environment variable and choices, and the absence of every hidden option. The
 * test skips itself where man is not installed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "args/option_table.hpp"
#include "args/options.hpp"
#include "args/test_support.hpp"

namespace tovu::args {
namespace {

using test_support::TempDir;

// Backticks in help become font changes that vanish in plain rendering, so the expected help text
// is compared without them.
std::string without_backticks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

// The page as a reader sees it: rendered by man in plain ASCII on lines too long to wrap, so
// every help text appears whole and a faulty escape shows as missing or mangled text.
TEST(ManPageTest, RendersCleanlyWithEveryVisibleOptionAndNoHiddenOne) {
  if (!test_support::installed("man")) GTEST_SKIP() << "man is not installed";
  TempDir dir;
  const auto page = dir.write("tovu.1", man_page());
  const auto warnings = dir.path() / "warnings";
  // MANWIDTH=1000 stops wrapping, LC_ALL=C keeps the output ASCII, and --nh --nj turn off
  // hyphenation and justification so each help text stays whole. Warnings go to a file so they can
  // be asserted empty.
  const auto run = test_support::run_shell("MANWIDTH=1000 LC_ALL=C man --warnings --nh --nj -l " +
                                           page.string() + " 2>" + warnings.string());
  ASSERT_EQ(run.status, 0);
  std::ostringstream messages;
  messages << std::ifstream(warnings).rdbuf();
  EXPECT_EQ(messages.str(), "");

  const std::string& text = run.out;
  EXPECT_NE(text.find("tovu " + std::string(kProgramVersion)), std::string::npos) << text;
  for (const auto& def : option_table()) {
    const std::string name(def.long_name);
    SCOPED_TRACE(name);
    if (def.hidden) {
      EXPECT_EQ(text.find("--" + name), std::string::npos);
      continue;
    }
    // Mirrors option_entry: a positional option shows its bare name; a single or repeated one
    // shows "--name value".
    std::string spelled = def.kind == OptionKind::Positional ? name : "--" + name;
    if (def.kind == OptionKind::Single || def.kind == OptionKind::Repeated) {
      spelled += " " + std::string(def.value_name);
    }
    EXPECT_NE(text.find(spelled), std::string::npos) << text;
    EXPECT_NE(text.find(without_backticks(def.help)), std::string::npos);
    if (!def.env_name.empty()) {
      EXPECT_NE(text.find(def.env_name), std::string::npos);
    }
    for (auto choice : def.choices) EXPECT_NE(text.find(choice), std::string::npos);
  }
  // TOVU_AUTH_METHOD belongs to the hidden auth-method option, so its variable must not appear
  // either.
  EXPECT_EQ(text.find("TOVU_AUTH_METHOD"), std::string::npos);
  for (const auto& flag : {kHelpFlag, kVersionFlag}) {
    EXPECT_NE(text.find(std::string{'-', flag.short_name} + ", --" + std::string(flag.long_name)),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tovu::args
