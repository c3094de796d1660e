#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access_rules.hpp"
#include "http_logger/access_log.hpp"
#include "util/trusted_proxies.hpp"

namespace tovu::args {

struct ParsedArgs;

// One IP address to listen on. Ordering puts every IPv4 address before every IPv6 address, then
// compares the address bytes in network order.
struct BindAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4, the rest stay 0

  // Accepts a dotted quad or a textual IPv6 address, nothing else (no port, brackets or names).
  static std::optional<BindAddr> parse(std::string_view text);
  std::string to_string() const;  // plain form: 127.0.0.1, ::1
  bool is_unspecified() const;

  auto operator<=>(const BindAddr&) const = default;
};

enum class Compress { None, Low, Medium, High };
std::optional<Compress> parse_compress(std::string_view name);  // "none", "low", "medium", "high"
std::string_view compress_name(Compress level);

// How long a connection may wait on its peer, in seconds.
struct Timeouts {
  // A request head must be complete this long after its first byte (or after the connection
  // opened): a client trickling a head a line at a time holds a connection only this long.
  std::uint32_t head = 30;
  // A connection with no request in progress.
  std::uint32_t idle = 60;
  // A request body being read or an answer being sent with no byte moving.
  std::uint32_t stall = 60;
};

// "HEAD,IDLE,STALL", each a whole number of seconds from 1 to 86400.
std::optional<Timeouts> parse_timeouts(std::string_view text);

// A whole number of seconds from 0 to 86400.
std::optional<std::uint32_t> parse_seconds(std::string_view text);

struct Settings {
  std::filesystem::path serve_path = ".";
  std::vector<BindAddr> bind_addrs;
  std::uint16_t port = 5000;
  std::string path_prefix;
  std::vector<std::string> hidden;
  auth::AccessRules auth_rules;
  bool allow_all = false;
  bool allow_upload = false;
  bool allow_delete = false;
  bool allow_search = false;
  bool allow_symlink = false;
  bool allow_archive = false;
  bool allow_hash = false;
  bool render_index = false;
  bool render_spa = false;
  bool render_try_index = false;
  bool enable_cors = false;
  // Answer writes without waiting for them to reach the disk: for scratch trees only, since a
  // crash may then lose or empty files the clients were told were stored.
  bool no_fsync = false;
  std::optional<std::filesystem::path> assets;
  std::optional<std::filesystem::path> error_page;
  http_logger::LogFormat log_format = http_logger::default_log_format();
  std::optional<std::filesystem::path> log_file;
  Compress compress = Compress::Low;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  Timeouts timeouts;
  // A file whose bytes make the Digest nonce secret, shared by replicas; none: a random one.
  std::optional<std::filesystem::path> nonce_secret_file;
  // How long a stop by SIGTERM waits for requests in flight before it cuts them.
  std::uint32_t shutdown_timeout = 10;
  // Balancers whose PROXY protocol header and X-Forwarded-For name the client; none: every peer
  // is the client.
  TrustedProxies trusted_proxies;
  // Counters at /__tovu__/metrics.
  bool metrics = false;
  // Derived during resolution.
  bool path_is_file = false;
  std::string uri_prefix = "/";
};

// "0.0.0.0" and "::" when the host can open an IPv6 socket, else only "0.0.0.0".
std::vector<BindAddr> default_bind_addrs();

// Throws StartupError "Invalid bind address `a,b`" naming every invalid string.
std::vector<BindAddr> parse_bind_addrs(const std::vector<std::string>& values);

// Canonical absolute form of |path|; throws StartupError with the path as supplied.
std::filesystem::path sanitize_path(const std::filesystem::path& path);

// Builds the one Settings record from defaults, the config file, the environment and the command
// line. Throws StartupError.
Settings resolve_settings(const ParsedArgs& args);

}  // namespace tovu::args
