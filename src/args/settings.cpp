/*
 * Builds the final Settings from ParsedArgs: a config file, when given, is the base, command-line
 * or environment values replace its fields, and flags are ORed with it. Paths are canonicalized
 * against the working directory, and any bad input ends in a StartupError. Alongside sit the small
 * parsers it relies on for bind addresses, compression names, second counts and the three-part
 * timeouts. The TLS pair is checked only after both sources are merged.
 */
#include "args/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "args/config_file.hpp"
#include "args/options.hpp"
#include "server/paths/path_rules.hpp"
#include "util/startup_error.hpp"

namespace tovu::args {
namespace fs = std::filesystem;

std::optional<BindAddr> BindAddr::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would hide whatever follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string c_text(text);
  BindAddr addr;
  in_addr v4{};
  if (inet_pton(AF_INET, c_text.c_str(), &v4) == 1) {
    std::memcpy(addr.bytes.data(), &v4, sizeof v4);
    return addr;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, c_text.c_str(), &v6) == 1) {
    addr.v6 = true;
    std::memcpy(addr.bytes.data(), &v6, sizeof v6);
    return addr;
  }
  return std::nullopt;
}

std::string BindAddr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return text;
  }
  const bool zero_head =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](auto b) { return b == 0; });
  if (zero_head && (bytes[12] != 0 || bytes[13] != 0)) {
    // The C library writes the deprecated IPv4-compatible form (::1.2.3.4); the canonical text
    // keeps dotted quads for IPv4-mapped addresses only.
    std::snprintf(text, sizeof text, "::%x:%x", (bytes[12] << 8) | bytes[13],
                  (bytes[14] << 8) | bytes[15]);
    return text;
  }
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

bool BindAddr::is_unspecified() const {
  // An IPv4 address uses only the first four bytes, so the rest of the array is never looked at.
  const auto end = bytes.begin() + (v6 ? 16 : 4);
  return std::all_of(bytes.begin(), end, [](auto b) { return b == 0; });
}

std::optional<Compress> parse_compress(std::string_view name) {
  if (name == "none") return Compress::None;
  if (name == "low") return Compress::Low;
  if (name == "medium") return Compress::Medium;
  if (name == "high") return Compress::High;
  return std::nullopt;
}

// Accepts plain decimal digits from 0 to 86400: "" and "5s" fail, and a number too large for
// uint32 makes from_chars report an error; zero is allowed here.
std::optional<std::uint32_t> parse_seconds(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 86400) return std::nullopt;
  return value;
}

std::optional<Timeouts> parse_timeouts(std::string_view text) {
  std::array<std::uint32_t, 3> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto comma = text.find(',');
    // The first two pieces must end at a comma and the last must not: "10,20" fails at the second
    // piece, "10,20,30,40" at the third.
    if ((comma == std::string_view::npos) != (i + 1 == values.size())) return std::nullopt;
    const auto seconds = parse_seconds(text.substr(0, comma));
    // Unlike parse_seconds alone, each of the three timeouts must be at least one second.
    if (!seconds || *seconds == 0) return std::nullopt;
    values[i] = *seconds;
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return Timeouts{values[0], values[1], values[2]};
}

std::string_view compress_name(Compress level) {
  switch (level) {
    case Compress::None:
      return "none";
    case Compress::Low:
      return "low";
    case Compress::Medium:
      return "medium";
    case Compress::High:
      return "high";
  }
  // Reached only for a Compress value that is none of the four named enumerators.
  return "low";
}

std::vector<BindAddr> default_bind_addrs() {
  std::vector<BindAddr> addrs{*BindAddr::parse("0.0.0.0")};
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe >= 0) {
    ::close(probe);
    addrs.push_back(*BindAddr::parse("::"));
  }
  return addrs;
}

std::vector<BindAddr> parse_bind_addrs(const std::vector<std::string>& values) {
  std::vector<BindAddr> addrs;
  std::string invalid;
  bool any_invalid = false;
  for (const auto& value : values) {
    if (auto addr = BindAddr::parse(value)) {
      addrs.push_back(*addr);
    } else {
      if (any_invalid) invalid += ',';
      invalid += value;
      any_invalid = true;
    }
  }
  if (any_invalid) throw StartupError("Invalid bind address `" + invalid + "`");
  return addrs;
}

// Existence is checked first, then the path is joined to the working directory and canonicalized;
// an absolute path replaces the working directory in that join, and symlinks and ".." are
// resolved.
fs::path sanitize_path(const fs::path& path) {
  const std::string supplied = path.string();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) throw StartupError("Path `" + supplied + "` doesn't exist");
  auto access_failed = [&] {
    return StartupError("Failed to access path `" + supplied + "`",
                        std::vector<std::string>{ec.message()});
  };
  const fs::path cwd = fs::current_path(ec);
  if (ec) throw access_failed();
  fs::path canonical = fs::canonical(cwd / path, ec);
  if (ec) throw access_failed();
  return canonical;
}

namespace {

// Keeps empty pieces like the parser's own splitting: "a,,b" gives three pieces and "" gives one
// empty piece.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// symlink_status does not follow links, so a dangling symlink counts as present; an error reading
// the entry counts as absent.
bool has_entry(const fs::path& dir, const char* name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / name, ec));
}

}  // namespace

Settings resolve_settings(const ParsedArgs& args) {
  Settings settings;
  if (args.config) {
    // A config file replaces the whole default Settings; default bind addresses are filled in only
    // without one.
    settings = read_config_file(*args.config);
  } else {
    settings.bind_addrs = default_bind_addrs();
  }

  if (args.serve_path) settings.serve_path = *args.serve_path;
  // Runs whether or not the arguments gave a path, so a serve path from the config file or the
  // default is canonicalized and checked too.
  settings.serve_path = sanitize_path(settings.serve_path);

  if (args.port) settings.port = *args.port;
  if (args.bind) settings.bind_addrs = parse_bind_addrs(*args.bind);

  std::error_code ec;
  const auto serve_status = fs::status(settings.serve_path, ec);
  if (ec) throw StartupError(ec.message());
  settings.path_is_file = fs::is_regular_file(serve_status);

  if (args.path_prefix) settings.path_prefix = *args.path_prefix;
  auto& prefix = settings.path_prefix;
  // Slashes are stripped from both ends: "//files/" becomes "files" and a uri_prefix of "/files/",
  // while "" or "///" leave "/".
  prefix.erase(0, prefix.find_first_not_of('/'));
  prefix.erase(prefix.find_last_not_of('/') + 1);
  settings.uri_prefix = prefix.empty() ? "/" : "/" + server::percent_encode_path(prefix) + "/";

  // Values from the parser are already split; config entries are split here so "a,b" becomes two
  // patterns.
  if (args.hidden) {
    settings.hidden = *args.hidden;
  } else {
    std::vector<std::string> hidden;
    for (const auto& entry : settings.hidden) {
      auto pieces = split_commas(entry);
      hidden.insert(hidden.end(), pieces.begin(), pieces.end());
    }
    settings.hidden = std::move(hidden);
  }

  settings.enable_cors = settings.enable_cors || args.enable_cors;

  if (args.auth) settings.auth_rules = auth::parse_rules(*args.auth);

  // allow_all from either source switches on every permission below.
  settings.allow_all = settings.allow_all || args.allow_all;
  const bool all = settings.allow_all;
  settings.allow_upload = settings.allow_upload || all || args.allow_upload;
  settings.allow_delete = settings.allow_delete || all || args.allow_delete;
  settings.allow_search = settings.allow_search || all || args.allow_search;
  settings.allow_symlink = settings.allow_symlink || all || args.allow_symlink;
  settings.allow_hash = settings.allow_hash || all || args.allow_hash;
  settings.allow_archive = settings.allow_archive || all || args.allow_archive;

  settings.render_index = settings.render_index || args.render_index;
  settings.render_try_index = settings.render_try_index || args.render_try_index;
  settings.render_spa = settings.render_spa || args.render_spa;
  settings.no_fsync = settings.no_fsync || args.no_fsync;

  if (args.assets) settings.assets = *args.assets;
  // An assets directory from either source must hold index.html; 404.html is optional and, when
  // present, becomes the error page.
  if (settings.assets) {
    const fs::path dir = sanitize_path(*settings.assets);
    if (!has_entry(dir, "index.html")) {
      throw StartupError("Path `" + dir.string() + "` doesn't contains index.html");
    }
    if (has_entry(dir, "404.html")) settings.error_page = dir / "404.html";
    settings.assets = dir;
  }

  if (args.log_format) settings.log_format = http_logger::parse_log_format(*args.log_format);
  if (args.log_file) settings.log_file = *args.log_file;
  if (args.compress) settings.compress = *args.compress;
  if (args.tls_cert) settings.tls_cert = *args.tls_cert;
  if (args.tls_key) settings.tls_key = *args.tls_key;

  if (args.nonce_secret_file) settings.nonce_secret_file = *args.nonce_secret_file;
  // Zero seconds passes parse_seconds, so a shutdown timeout of 0 is accepted.
  if (args.shutdown_timeout) {
    auto seconds = parse_seconds(*args.shutdown_timeout);
    if (!seconds) throw StartupError("Invalid shutdown-timeout `" + *args.shutdown_timeout + "`");
    settings.shutdown_timeout = *seconds;
  }
  if (args.timeouts) {
    auto timeouts = parse_timeouts(*args.timeouts);
    if (!timeouts) throw StartupError("Invalid timeouts `" + *args.timeouts + "`");
    settings.timeouts = *timeouts;
  }

  if (args.trusted_proxy) {
    std::string invalid;
    auto proxies = TrustedProxies::parse(*args.trusted_proxy, invalid);
    if (!proxies) throw StartupError("Invalid trusted-proxy `" + invalid + "`");
    settings.trusted_proxies = std::move(*proxies);
  }
  settings.metrics = settings.metrics || args.metrics;

  // Checked after merging so a certificate from the config file and a key from the command line
  // still pair up.
  if (settings.tls_cert && !settings.tls_key) throw StartupError("No tls-key set");
  if (settings.tls_key && !settings.tls_cert) throw StartupError("No tls-cert set");
  return settings;
}

}  // namespace tovu::args
