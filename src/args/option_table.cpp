/*
 * Defines the table of options from which ParsedArgs is filled. Each entry gives the kind, long
 * and short spellings, value name, environment variable, help, allowed choices, list delimiter,
 * value hint and ParsedArgs member. Entries use designated initializers, so every field an entry
 * leaves out takes OptionDef's default. --bind and --hidden split each value at ',', while --auth
 * does not, and auth-method, timeouts and man-page are marked hidden. --completions and --man-page
 * have no environment variable.
 */
#include "args/option_table.hpp"

#include <array>

namespace tovu::args {
namespace {

// Choice lists are kept at namespace scope so the table entries can refer to them; their order is
// the order the manual page prints.
constexpr std::array<std::string_view, 2> kAuthMethods{"basic", "digest"};
constexpr std::array<std::string_view, 4> kCompressLevels{"none", "low", "medium", "high"};
constexpr std::array<std::string_view, 5> kShells{"bash", "elvish", "fish", "powershell", "zsh"};

using K = OptionKind;
using H = ValueHint;
using P = ParsedArgs;

// Builds a Flag entry with no value name, choices or hint. The field must point to a bool member
// of ParsedArgs, so a flag can only set a boolean, and passing '\0' as short_name means the flag
// has no one-letter form.
constexpr OptionDef flag(std::string_view name, char short_name, std::string_view env,
                         std::string_view help, bool P::*field) {
  return {.kind = K::Flag,
          .long_name = name,
          .short_name = short_name,
          .env_name = env,
          .help = help,
          .field = field};
}

// The order is the order of the help text.
constexpr std::array kOptions{
    OptionDef{.kind = K::Positional,
              .long_name = "serve-path",
              .env_name = "TOVU_SERVE_PATH",
              .help = "Specific path to serve [default: .]",
              .hint = H::AnyPath,
              .field = &P::serve_path},
    OptionDef{.long_name = "config",
              .short_name = 'c',
              .value_name = "file",
              .env_name = "TOVU_CONFIG",
              .help = "Specify configuration file",
              .hint = H::FilePath,
              .field = &P::config},
    OptionDef{.kind = K::Repeated,
              .long_name = "bind",
              .short_name = 'b',
              .value_name = "addrs",
              .env_name = "TOVU_BIND",
              .help = "Specify bind address or unix socket",
              .delimiter = ',',
              .field = &P::bind},
    OptionDef{.long_name = "port",
              .short_name = 'p',
              .value_name = "port",
              .env_name = "TOVU_PORT",
              .help = "Specify port to listen on [default: 5000]",
              .field = &P::port},
    OptionDef{.long_name = "path-prefix",
              .value_name = "path",
              .env_name = "TOVU_PATH_PREFIX",
              .help = "Specify a path prefix",
              .field = &P::path_prefix},
    OptionDef{.kind = K::Repeated,
              .long_name = "hidden",
              .value_name = "value",
              .env_name = "TOVU_HIDDEN",
              .help = "Hide paths from directory listings, e.g. tmp,*.log,*.lock",
              .delimiter = ',',
              .field = &P::hidden},
    // Every occurrence is one rule: rules contain "," themselves.
    OptionDef{.kind = K::Repeated,
              .long_name = "auth",
              .short_name = 'a',
              .value_name = "rules",
              .env_name = "TOVU_AUTH",
              .help = "Add auth roles, e.g. user:pass@/dir1:rw,/dir2",
              .field = &P::auth},
    // Accepted and checked for compatibility; authentication does not depend on it.
    OptionDef{.long_name = "auth-method",
              .value_name = "value",
              .env_name = "TOVU_AUTH_METHOD",
              .help = "Select auth method",
              .choices = kAuthMethods,
              .hidden = true,
              .field = &P::auth_method},
    flag("allow-all", 'A', "TOVU_ALLOW_ALL", "Allow all operations", &P::allow_all),
    flag("allow-upload", '\0', "TOVU_ALLOW_UPLOAD", "Allow upload files/folders", &P::allow_upload),
    flag("allow-delete", '\0', "TOVU_ALLOW_DELETE", "Allow delete files/folders", &P::allow_delete),
    flag("allow-search", '\0', "TOVU_ALLOW_SEARCH", "Allow search files/folders", &P::allow_search),
    flag("allow-symlink", '\0', "TOVU_ALLOW_SYMLINK",
         "Allow symlink to files/folders outside root directory", &P::allow_symlink),
    flag("allow-archive", '\0', "TOVU_ALLOW_ARCHIVE", "Allow download folders as archive file",
         &P::allow_archive),
    flag("allow-hash", '\0', "TOVU_ALLOW_HASH", "Allow ?hash query to get file sha256 hash",
         &P::allow_hash),
    flag("enable-cors", '\0', "TOVU_ENABLE_CORS",
         "Enable CORS, sets `Access-Control-Allow-Origin: *`", &P::enable_cors),
    flag("render-index", '\0', "TOVU_RENDER_INDEX",
         "Serve index.html when requesting a directory, returns 404 if not found index.html",
         &P::render_index),
    flag("render-try-index", '\0', "TOVU_RENDER_TRY_INDEX",
         "Serve index.html when requesting a directory, returns directory listing if not found "
         "index.html",
         &P::render_try_index),
    flag("render-spa", '\0', "TOVU_RENDER_SPA", "Serve SPA(Single Page Application)",
         &P::render_spa),
    flag("no-fsync", '\0', "TOVU_NO_FSYNC",
         "Acknowledge writes before they reach the disk (faster; a crash may lose them)",
         &P::no_fsync),
    OptionDef{.long_name = "assets",
              .value_name = "path",
              .env_name = "TOVU_ASSETS",
              .help = "Set the path to the assets directory for overriding the built-in assets",
              .hint = H::DirPath,
              .field = &P::assets},
    OptionDef{.long_name = "log-format",
              .value_name = "format",
              .env_name = "TOVU_LOG_FORMAT",
              .help = "Customize http log format",
              .field = &P::log_format},
    OptionDef{.long_name = "log-file",
              .value_name = "file",
              .env_name = "TOVU_LOG_FILE",
              .help = "Specify the file to save logs to, other than stdout/stderr",
              .hint = H::FilePath,
              .field = &P::log_file},
    OptionDef{.long_name = "compress",
              .value_name = "level",
              .env_name = "TOVU_COMPRESS",
              .help = "Set zip compress level [default: low]",
              .choices = kCompressLevels,
              .field = &P::compress},
    // No environment variable: completions are asked for by hand.
    OptionDef{.long_name = "completions",
              .value_name = "shell",
              .help = "Print shell completion script for <shell>",
              .choices = kShells,
              .field = &P::completions},
    OptionDef{.long_name = "tls-cert",
              .value_name = "path",
              .env_name = "TOVU_TLS_CERT",
              .help = "Path to an SSL/TLS certificate to serve with HTTPS",
              .hint = H::FilePath,
              .field = &P::tls_cert},
    OptionDef{.long_name = "tls-key",
              .value_name = "path",
              .env_name = "TOVU_TLS_KEY",
              .help = "Path to the SSL/TLS certificate's private key",
              .hint = H::FilePath,
              .field = &P::tls_key},
    OptionDef{.long_name = "nonce-secret-file",
              .value_name = "path",
              .env_name = "TOVU_NONCE_SECRET_FILE",
              .help = "Read the Digest nonce secret from a file, to share it between replicas",
              .hint = H::FilePath,
              .field = &P::nonce_secret_file},
    OptionDef{.long_name = "shutdown-timeout",
              .value_name = "secs",
              .env_name = "TOVU_SHUTDOWN_TIMEOUT",
              .help = "Seconds SIGTERM lets requests in flight finish before the process exits [default: 10]",
              .field = &P::shutdown_timeout},
    // For tests and unusual networks; the defaults suit a server on the open internet.
    OptionDef{.long_name = "timeouts",
              .value_name = "head,idle,stall",
              .env_name = "TOVU_TIMEOUTS",
              .help = "Seconds a request head may take, an idle connection may stay, a transfer may stall",
              .hidden = true,
              .field = &P::timeouts},
    // Packaging writes the manual page with it at build time; no environment variable, like
    // --completions.
    OptionDef{.kind = K::Flag,
              .long_name = "man-page",
              .help = "Print the manual page in roff",
              .hidden = true,
              .field = &P::man_page},
};

}  // namespace

// kOptions has static storage, so the returned span stays valid for the whole program. Callers
// such as man_page walk it in table order, which is the order of the help text.
std::span<const OptionDef> option_table() { return kOptions; }

}  // namespace tovu::args
