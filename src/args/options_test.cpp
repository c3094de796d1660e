/*
 * Drives parse_command_line end to end through run(), which prepends the program name, builds
 * argc/argv from the words and captures what would go to stdout and stderr. Each test either
 * inspects the ParsedArgs that comes back or the exit status and messages of a help, version or
 * usage-error outcome. Environment variables are set through a test_support::ScopedEnv, either the
 * fixture member env_ or one declared inside a loop body. The cases cover defaults, "--name="
 * values, comma splitting, environment fallback, flag variables, refused input and the help and
 * version texts.
 */
#include "args/options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "args/option_table.hpp"
#include "args/test_support.hpp"

namespace tovu::args {
namespace {

// Keeps the parser's result next to the captured streams; args() and status() use std::get, which
// throws on the other alternative, so tests check parsed() first.
struct Outcome {
  std::variant<ParsedArgs, int> result;
  std::string out;
  std::string err;

  const ParsedArgs& args() const { return std::get<ParsedArgs>(result); }
  bool parsed() const { return std::holds_alternative<ParsedArgs>(result); }
  int status() const { return std::get<int>(result); }
};

// The words are taken by value so the inserted program name never touches the caller's vector; the
// argv pointers point into those strings, which live until parse_command_line returns.
Outcome run(std::vector<std::string> words) {
  words.insert(words.begin(), "tovu");
  std::vector<const char*> argv;
  for (const auto& word : words) argv.push_back(word.c_str());
  std::ostringstream out, err;
  auto result = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(result), out.str(), err.str()};
}

using Strings = std::vector<std::string>;

class OptionsTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv env_;
};

TEST_F(OptionsTest, NothingGivenLeavesEverythingAbsent) {
  const auto outcome = run({});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  const auto& args = outcome.args();
  // Every optional field must be disengaged when neither argv nor the environment names it.
  EXPECT_FALSE(args.serve_path || args.config || args.bind || args.port || args.hidden ||
               args.auth || args.compress || args.completions);
  // auth_method is a plain string, so its value comes from the struct's default initializer rather
  // than from parsing.
  EXPECT_EQ(args.auth_method, "digest");
  EXPECT_FALSE(args.allow_all || args.allow_upload || args.render_spa || args.enable_cors);
}

// "--name=" is an empty value: the next argument stays what it is.
TEST_F(OptionsTest, AnEmptyValueAfterAnEqualsSignTakesNothingAfterIt) {
  // The parser splits "--log-format=" into "--log-format" and "", so "/srv" stays the positional;
  // the trailing "--path-prefix=" checks the case with no following argument.
  const auto outcome = run({"--log-format=", "/srv", "--path-prefix="});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_EQ(outcome.args().log_format, "");
  EXPECT_EQ(outcome.args().path_prefix, "");
  EXPECT_EQ(outcome.args().serve_path, "/srv");
}

TEST_F(OptionsTest, ReadsEveryKindOfValue) {
  const auto outcome = run({"-c",         "site.yaml",     "-p",
                            "8080",       "--path-prefix", "/files/",
                            "--compress", "high",          "--assets",
                            "ui",         "--log-format",  "$status",
                            "--log-file", "x.log",         "--tls-cert",
                            "c",          "--tls-key",     "k",
                            "-A",         "--render-spa",  "--auth-method",
                            "basic",      "/srv"});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  const auto& args = outcome.args();
  EXPECT_EQ(args.config, "site.yaml");
  EXPECT_EQ(args.port, 8080);
  EXPECT_EQ(args.path_prefix, "/files/");
  EXPECT_EQ(args.compress, Compress::High);
  EXPECT_EQ(args.assets, "ui");
  EXPECT_EQ(args.log_format, "$status");
  EXPECT_EQ(args.log_file, "x.log");
  EXPECT_EQ(args.tls_cert, "c");
  EXPECT_EQ(args.tls_key, "k");
  EXPECT_TRUE(args.allow_all);
  EXPECT_TRUE(args.render_spa);
  EXPECT_FALSE(args.allow_upload);  // --allow-all is widened later, not by the parser
  EXPECT_EQ(args.auth_method, "basic");
  EXPECT_EQ(args.serve_path, "/srv");
}

TEST_F(OptionsTest, RepeatedValuesKeepOrderAndSplitOnlyWhereAllowed) {
  // bind and hidden are split at commas and their pieces kept in occurrence order, giving three
  // bind addresses from two -b; auth keeps each occurrence whole, commas included.
  const auto outcome = run({"-b", "127.0.0.1,::1", "-b", "10.0.0.1", "--hidden", "tmp,*.log",
                            "--hidden", "*.lock", "-a", "user:pass@/dir1:rw,/dir2", "-a", "@/pub"});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_EQ(outcome.args().bind, (Strings{"127.0.0.1", "::1", "10.0.0.1"}));
  EXPECT_EQ(outcome.args().hidden, (Strings{"tmp", "*.log", "*.lock"}));
  EXPECT_EQ(outcome.args().auth, (Strings{"user:pass@/dir1:rw,/dir2", "@/pub"}));
}

TEST_F(OptionsTest, SplittingKeepsEmptyPieces) {
  // "," alone is two empty values (refused later as bind addresses), not a missing value that
  // would swallow the next option.
  const auto outcome = run({"-b", ",", "--completions", "bash", "--hidden", "a,,b"});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_EQ(outcome.args().bind, (Strings{"", ""}));
  EXPECT_EQ(outcome.args().completions, "bash");
  EXPECT_EQ(outcome.args().hidden, (Strings{"a", "", "b"}));
}

TEST_F(OptionsTest, RepeatedOptionTakesOneValuePerOccurrence) {
  // The word after the value is the serve path, not a second bind address.
  const auto outcome = run({"-b", "127.0.0.1", "/srv"});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_EQ(outcome.args().bind, (Strings{"127.0.0.1"}));
  EXPECT_EQ(outcome.args().serve_path, "/srv");
}

// First every value comes from the environment, and TOVU_AUTH is not split even though it contains
// a comma.
TEST_F(OptionsTest, EnvironmentFillsOnlyWhatTheCommandLineLeavesOut) {
  env_.set("TOVU_BIND", "127.0.0.1,::1");
  env_.set("TOVU_AUTH", "admin:pw@/:rw,/x");
  env_.set("TOVU_HIDDEN", "a,b");
  env_.set("TOVU_PORT", "8080");
  env_.set("TOVU_SERVE_PATH", "/from-env");
  env_.set("TOVU_COMPRESS", "none");

  auto outcome = run({});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_EQ(outcome.args().bind, (Strings{"127.0.0.1", "::1"}));
  EXPECT_EQ(outcome.args().auth, (Strings{"admin:pw@/:rw,/x"}));
  EXPECT_EQ(outcome.args().hidden, (Strings{"a", "b"}));
  EXPECT_EQ(outcome.args().port, 8080);
  EXPECT_EQ(outcome.args().serve_path, "/from-env");
  EXPECT_EQ(outcome.args().compress, Compress::None);

  outcome = run({"-b", "10.0.0.1", "-a", "u:p@/", "--hidden", "c", "-p", "9000", "--compress",
                 "medium", "/cli"});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_EQ(outcome.args().bind, (Strings{"10.0.0.1"}));
  EXPECT_EQ(outcome.args().auth, (Strings{"u:p@/"}));
  EXPECT_EQ(outcome.args().hidden, (Strings{"c"}));
  EXPECT_EQ(outcome.args().port, 9000);
  EXPECT_EQ(outcome.args().serve_path, "/cli");
  EXPECT_EQ(outcome.args().compress, Compress::Medium);
}

TEST_F(OptionsTest, FlagEnvironmentIsTrueOrFalse) {
  struct Case {
    const char* value;
    bool usage_error;
    bool set;
  };
  // Only the exact lowercase spellings pass; "false" is accepted but leaves the flag off, and
  // every refused value must appear in the error message.
  const Case cases[] = {
      {"true", false, true}, {"false", false, false}, {"1", true, false},
      {"TRUE", true, false}, {"yes", true, false},    {"on", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("TOVU_ALLOW_UPLOAD", c.value);
    const auto outcome = run({});
    if (c.usage_error) {
      ASSERT_FALSE(outcome.parsed());
      EXPECT_EQ(outcome.status(), kUsageExitStatus);
      EXPECT_NE(outcome.err.find(c.value), std::string::npos) << outcome.err;
    } else {
      ASSERT_TRUE(outcome.parsed()) << outcome.err;
      EXPECT_EQ(outcome.args().allow_upload, c.set);
    }
  }
  // On the command line the flag wins over a "false" in the environment.
  env_.set("TOVU_ALLOW_UPLOAD", "false");
  // With the variable set to "false" the command-line occurrence still wins.
  const auto outcome = run({"--allow-upload"});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_TRUE(outcome.args().allow_upload);
}

// std::get throws if a Flag entry's field is not a bool member, which fails the test; the
// ScopedEnv declared in the loop body is destroyed at the end of each iteration.
TEST_F(OptionsTest, EveryFlagReadsItsOwnVariable) {
  for (const auto& def : option_table()) {
    if (def.kind != OptionKind::Flag || def.env_name.empty()) continue;
    SCOPED_TRACE(def.env_name);
    test_support::ScopedEnv env;
    env.set(std::string(def.env_name), "true");
    const auto outcome = run({});
    ASSERT_TRUE(outcome.parsed()) << outcome.err;
    EXPECT_TRUE(outcome.args().*std::get<bool ParsedArgs::*>(def.field));
  }
}

TEST_F(OptionsTest, UsageErrors) {
  struct Case {
    Strings words;
    std::vector<std::string> mentions;  // texts the error message must contain
  };
  // Ports with a sign, hex digits, letters or a value above 65535 are refused, as are values
  // outside a choice list, a second occurrence of a single option or flag (even mixing -p with
  // --port), "--flag=false", an unknown option, a missing value and a second positional.
  const Case cases[] = {
      {{"--port", "70000"}, {"70000"}},
      {{"--port", "http"}, {"http"}},
      {{"--port", "-1"}, {}},
      {{"--port", "+80"}, {"+80"}},
      {{"--port", "0x50"}, {"0x50"}},
      {{"--compress", "fast"}, {"fast", "none", "low", "medium", "high"}},
      {{"--completions", "csh"}, {"bash", "elvish", "fish", "powershell", "zsh"}},
      {{"--auth-method", "ntlm"}, {"basic", "digest"}},
      {{"--config", "a", "--config", "b"}, {"config"}},
      {{"-p", "1", "--port", "2"}, {"port"}},
      {{"-A", "--allow-all"}, {"allow-all"}},
      {{"--render-spa", "--render-spa"}, {"render-spa"}},
      {{"--allow-upload=false"}, {"allow-upload"}},
      {{"--no-such-option"}, {"--no-such-option"}},
      {{"--config"}, {"config"}},
      {{"one", "two"}, {"two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto outcome = run(c.words);
    ASSERT_FALSE(outcome.parsed());
    EXPECT_EQ(outcome.status(), kUsageExitStatus);
    // Usage errors write only to err, and each message carries a hint naming --help.
    EXPECT_TRUE(outcome.out.empty());
    for (const auto& text : c.mentions) {
      EXPECT_NE(outcome.err.find(text), std::string::npos) << outcome.err;
    }
    EXPECT_NE(outcome.err.find("--help"), std::string::npos) << outcome.err;  // the usage hint
  }
}

TEST_F(OptionsTest, PortRange) {
  // Both ends of the port range pass; the environment value goes through the same port check.
  for (const char* port : {"0", "65535"}) {
    const auto outcome = run({"--port", port});
    ASSERT_TRUE(outcome.parsed()) << outcome.err;
    EXPECT_EQ(outcome.args().port, std::stoi(port));
  }
  env_.set("TOVU_PORT", "99999");
  EXPECT_FALSE(run({}).parsed());
}

TEST_F(OptionsTest, CompletionsHasNoEnvironmentVariable) {
  // The completions entry has no environment name, so the variable is ignored and the option stays
  // absent.
  env_.set("TOVU_COMPLETIONS", "bash");
  const auto outcome = run({});
  ASSERT_TRUE(outcome.parsed()) << outcome.err;
  EXPECT_FALSE(outcome.args().completions);
}

// Help ends with status 0 on out alone; it names no environment variables and leaves out the
// hidden auth-method option.
TEST_F(OptionsTest, HelpListsVisibleOptionsInOrderWithoutEnvironmentNames) {
  const auto outcome = run({"--help"});
  ASSERT_FALSE(outcome.parsed());
  EXPECT_EQ(outcome.status(), 0);
  EXPECT_TRUE(outcome.err.empty());
  const std::string& help = outcome.out;
  EXPECT_EQ(help.find("TOVU_"), std::string::npos) << help;
  EXPECT_EQ(help.find("auth-method"), std::string::npos) << help;
  EXPECT_NE(help.find("serve-path"), std::string::npos) << help;
  EXPECT_NE(help.find("-V"), std::string::npos) << help;

  // Each option is searched as "--name " with a trailing blank, so a longer name that merely
  // starts with the same text cannot match; strictly growing positions prove table order.
  std::size_t last = 0;
  for (const auto& def : option_table()) {
    if (def.hidden || def.kind == OptionKind::Positional) continue;
    SCOPED_TRACE(def.long_name);
    const auto at = help.find("--" + std::string(def.long_name) + " ");
    ASSERT_NE(at, std::string::npos) << help;
    EXPECT_GT(at, last);
    last = at;
    EXPECT_NE(help.find(def.help), std::string::npos);
    if (def.kind != OptionKind::Flag) {
      EXPECT_NE(help.find("<" + std::string(def.value_name) + ">", at), std::string::npos);
    }
  }
}

TEST_F(OptionsTest, Version) {
  // Both spellings print the program name and version followed by a newline and exit with status
  // 0.
  for (const char* flag : {"--version", "-V"}) {
    const auto outcome = run({flag});
    ASSERT_FALSE(outcome.parsed());
    EXPECT_EQ(outcome.status(), 0);
    EXPECT_EQ(outcome.out, "tovu 0.47.0\n");
  }
}

}  // namespace
}  // namespace tovu::args
