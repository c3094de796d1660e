#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args/settings.hpp"

namespace tovu::args {

// What the command line and the TOVU_* environment said. An option is present when it was given on
// the command line or, failing that, in its environment variable.
struct ParsedArgs {
  std::optional<std::string> serve_path;
  std::optional<std::string> config;
  std::optional<std::vector<std::string>> bind;  // split at ","
  std::optional<std::uint16_t> port;
  std::optional<std::string> path_prefix;
  std::optional<std::vector<std::string>> hidden;  // split at ","
  std::optional<std::vector<std::string>> auth;    // one rule string per occurrence
  std::string auth_method = "digest";
  bool allow_all = false;
  bool allow_upload = false;
  bool allow_delete = false;
  bool allow_search = false;
  bool allow_symlink = false;
  bool allow_archive = false;
  bool allow_hash = false;
  bool enable_cors = false;
  bool render_index = false;
  bool render_try_index = false;
  bool render_spa = false;
  bool no_fsync = false;
  std::optional<std::string> assets;
  std::optional<std::string> log_format;
  std::optional<std::string> log_file;
  std::optional<Compress> compress;
  std::optional<std::string> completions;  // bash, elvish, fish, powershell, zsh
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> shutdown_timeout;
  std::optional<std::string> nonce_secret_file;
  std::optional<std::string> timeouts;  // "head,idle,stall" in seconds
  std::optional<std::vector<std::string>> trusted_proxy;  // split at ","
  bool metrics = false;
  bool man_page = false;
};

// Exit status for every command-line usage error.
inline constexpr int kUsageExitStatus = 2;

// Parses |argv| and the TOVU_* environment. Help and version print to stdout and usage errors to
// stderr; those cases return the exit status the process should end with.
std::variant<ParsedArgs, int> parse_command_line(int argc, const char* const* argv);
// The same, printing to |out| and |err| in place of stdout and stderr.
std::variant<ParsedArgs, int> parse_command_line(int argc, const char* const* argv,
                                                 std::ostream& out, std::ostream& err);

// The completion script for |shell| (one of the --completions values), derived from the same option
// table the parser uses.
std::string completion_script(std::string_view shell);

// The manual page tovu(1) in roff, from the same option table: every option --help shows, with
// its environment variable and accepted values.
std::string man_page();

}  // namespace tovu::args
