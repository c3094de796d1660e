/*
 * Tests the completion scripts by writing each into a temporary directory and running the real
 * shell on it. Bash must be present; the zsh, fish, elvish and PowerShell tests skip themselves
 * when that shell is not installed. Completion results are gathered into sets of lines and
 * compared with visible_spellings() for names and kLevels for --compress values, so order and
 * duplicates do not matter. Bash, fish and elvish run their completers on sample command lines,
 * while zsh is checked for loading and registering and PowerShell only for parsing.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "args/option_table.hpp"
#include "args/options.hpp"
#include "args/test_support.hpp"

namespace tovu::args {
namespace {

using test_support::installed;
using test_support::run_shell;
using test_support::ShellRun;
using test_support::TempDir;

// Keeps each line up to its first tab and drops empty lines, so "--compress\tdescription" from
// fish counts as "--compress".
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.insert(line.substr(0, line.find('\t')));  // fish adds "\tdescription"
  }
  lines.erase("");
  return lines;
}

// Every option a user may be offered: the visible ones and the parser's own help and version.
std::set<std::string> visible_spellings() {
  // Help and version come from the parser itself, not from option_table(), so they are listed by
  // hand.
  std::set<std::string> names{"-h", "--help", "-V", "--version"};
  for (const auto& def : option_table()) {
    if (def.hidden || def.kind == OptionKind::Positional) continue;
    names.insert("--" + std::string(def.long_name));
    if (def.short_name != '\0') names.insert(std::string{'-', def.short_name});
  }
  return names;
}

// The values the --compress option is expected to offer, in any order.
const std::set<std::string> kLevels{"none", "low", "medium", "high"};

class CompletionsTest : public ::testing::Test {
 protected:
  // Writes the script as tovu.<shell> in this test's temporary directory and returns its path.
  std::string write(const std::string& shell) {
    return dir_.write("tovu." + shell, completion_script(shell)).string();
  }
  TempDir dir_;
};

// Fish names long options as "-l name" rather than "--name", so the searched text differs for it.
TEST_F(CompletionsTest, EveryScriptNamesTheProgramAndEveryVisibleOption) {
  for (const char* shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    SCOPED_TRACE(shell);
    const std::string script = completion_script(shell);
    EXPECT_NE(script.find("tovu"), std::string::npos);
    for (const auto& def : option_table()) {
      if (def.hidden || def.kind == OptionKind::Positional) continue;
      const std::string name(def.long_name);
      EXPECT_NE(script.find(std::string_view(shell) == "fish" ? "-l " + name : "--" + name),
                std::string::npos)
          << name;
    }
  }
  // Any shell name other than the five must be rejected.
  EXPECT_THROW(completion_script("csh"), std::invalid_argument);
}

TEST_F(CompletionsTest, BashCompletesOptionsAndValues) {
  const std::string path = write("bash");
  // bash -n parses the script without running it, so a syntax error fails here.
  ASSERT_EQ(run_shell("bash -n " + path + " 2>&1").status, 0);

  // Runs the completion function on |words| (the last one being completed) and prints COMPREPLY.
  auto complete = [&](const std::string& words) {
    // COMP_CWORD is set to the last index, so the final word is the one being completed; the body
    // is single-quoted for bash -c, so words must not contain single quotes.
    const std::string body = "source " + path + " && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )) && _tovu && "
                             "printf \"%s\\n\" \"${COMPREPLY[@]}\"";
    const ShellRun run =
        run_shell("cd " + dir_.path().string() + " && bash -c '" + body + "' 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    return lines_of(run.out);
  };

  EXPECT_EQ(complete("tovu -"), visible_spellings());
  EXPECT_EQ(complete("tovu --comp"), (std::set<std::string>{"--compress", "--completions"}));
  // No option starting with --auth-m may be offered, so --auth-method is never among the names.
  EXPECT_TRUE(complete("tovu --auth-m").empty());
  EXPECT_EQ(complete("tovu --compress \"\""), kLevels);
  // The "=" word stands for "--compress=" as bash splits it.
  EXPECT_EQ(complete("tovu --compress = \"\""), kLevels);  // --compress=
  EXPECT_EQ(complete("tovu --completions z"), std::set<std::string>{"zsh"});
  // Values of -b complete to nothing rather than to file names.
  EXPECT_TRUE(complete("tovu -b \"\"").empty());
  EXPECT_TRUE(complete("tovu --auth-method \"\"").empty());
  dir_.write("site.yaml", "");
  // Both the -c value and the positional argument complete the file written just above.
  EXPECT_EQ(complete("tovu -c si"), std::set<std::string>{"site.yaml"});
  EXPECT_EQ(complete("tovu si"), std::set<std::string>{"site.yaml"});
}

TEST_F(CompletionsTest, ZshScriptLoads) {
  if (!installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string path = write("zsh");
  const ShellRun check = run_shell("zsh -n " + path + " 2>&1");
  ASSERT_EQ(check.status, 0) << check.out;
  // -f skips the user's startup files and compinit -u -D skips the permission check and the dump
  // file; $_comps[tovu] then names the function that compdef registered.
  const ShellRun load = run_shell("zsh -f -c 'autoload -U compinit && compinit -u -D && source " +
                                  path + " && print -r -- $_comps[tovu]' 2>&1");
  EXPECT_EQ(load.status, 0) << load.out;
  EXPECT_EQ(load.out, "_tovu\n");
}

TEST_F(CompletionsTest, FishCompletesOptionsAndValues) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string path = write("fish");
  ASSERT_EQ(run_shell("fish --no-execute " + path + " 2>&1").status, 0);
  auto complete = [&](const std::string& line) {
    const ShellRun run =
        run_shell("fish --no-config -c 'source " + path + "; complete -C \"" + line + "\"' 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    return lines_of(run.out);
  };
  EXPECT_EQ(complete("tovu -"), visible_spellings());
  EXPECT_EQ(complete("tovu --compress "), kLevels);
  EXPECT_TRUE(complete("tovu --auth-m").empty());
}

TEST_F(CompletionsTest, ElvishCompleterRuns) {
  if (!installed("elvish")) GTEST_SKIP() << "elvish is not installed";
  // The edit: module exists only in an interactive shell: bind the completer to a variable and
  // stand in for the file-name completer.
  std::string script = completion_script("elvish");
  const std::string hook = "set edit:completion:arg-completer[tovu] = ";
  const auto at = script.find(hook);
  ASSERT_NE(at, std::string::npos);
  script.replace(at, hook.size(), "var completer = ");
  for (std::size_t pos; (pos = script.find("edit:complete-filename")) != std::string::npos;) {
    script.replace(pos, std::string("edit:complete-filename").size(), "put");
  }
  // Three calls whose outputs are separated by "#" lines, so each can be checked on its own.
  script += "$completer tovu - | to-lines\n";
  script += "echo '#'\n";
  script += "$completer tovu --compress '' | to-lines\n";
  script += "echo '#'\n";
  script += "$completer tovu --auth-method '' | to-lines\n";
  const auto path = dir_.write("test.elv", script);
  const ShellRun run = run_shell("elvish -norc " + path.string() + " 2>&1");
  ASSERT_EQ(run.status, 0) << run.out;

  // Starts with one set; each "#" line opens the next, so three calls give three sets.
  std::vector<std::set<std::string>> parts(1);
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line == "#") {
      parts.emplace_back();
    } else {
      parts.back().insert(line);
    }
  }
  ASSERT_EQ(parts.size(), 3u) << run.out;
  EXPECT_EQ(parts[0], visible_spellings());
  EXPECT_EQ(parts[1], kLevels);
  EXPECT_TRUE(parts[2].empty());
}

TEST_F(CompletionsTest, PowerShellScriptParses) {
  if (!installed("pwsh")) GTEST_SKIP() << "pwsh is not installed";
  const std::string path = write("powershell");
  // Parses the file with PowerShell's own parser and exits with the number of parse errors, so
  // status 0 means it parsed cleanly.
  const ShellRun run = run_shell(
      "pwsh -NoProfile -NonInteractive -Command '$e = $null; "
      "[System.Management.Automation.Language.Parser]::ParseFile(\"" +
      path + "\", [ref]$null, [ref]$e) | Out-Null; exit $e.Count' 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace tovu::args
