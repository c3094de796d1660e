#pragma once

// Runs the real tovu binary on loopback and talks to it: a process fixture, a libcurl client and a
// raw-socket client for what curl hides (pipelining, requests that stop before their body).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovu::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// How long anything may take before the harness gives up on it. Generous: sanitizer builds on a
// busy machine are slow, and these bounds only keep a broken server from hanging the suite.
inline constexpr auto kStartTimeout = 30s;
inline constexpr auto kStopTimeout = 30s;
inline constexpr auto kIoTimeout = 20s;

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
std::uint16_t free_port();

// The exit code of a process that exited, or 128 + the signal number of one that was killed,
// the way a shell reports it.
int exit_status_of(int wait_status);

// The page files as the binary embeds them: the build's assets/ folder, where index.js is joined
// from its parts.
fs::path page_dir();

std::string read_file(const fs::path& path);

// Lower-case hex digests, as the server writes them.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
void write_file(const fs::path& path, std::string_view content);

// Whatever a finished run left behind.
struct RunResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs tovu with |args| (and |env| on top of the inherited environment) in |work_dir| until it
// exits; fails the calling test and kills the process if it runs longer than |timeout|.
RunResult run_to_completion(const std::vector<std::string>& args, const EnvVars& env = {},
                            const fs::path& work_dir = fs::temp_directory_path(),
                            std::chrono::milliseconds timeout = kStartTimeout);

struct ServerConfig {
  // Options after the served directory. "-b 127.0.0.1 -p <free port>" are added in front.
  std::vector<std::string> args;
  EnvVars env;
  // Pass the served directory (root() below) as the positional argument.
  bool pass_serve_path = true;
  // Run the server on one processor, hence with one worker thread. Each worker writes its access
  // lines once it has run what was ready, so only one worker keeps the lines of requests sent one
  // after another on different connections in the order they were sent.
  bool one_worker = false;
  // Listen on this port instead of a free one picked for the run (and make no second attempt).
  std::uint16_t port = 0;
};

// One running tovu, started in its own temp directory with stdout and stderr going to files.
// The constructor returns once stdout shows "Listening on"; on failure it throws with what the
// process printed. The destructor kills a server that was not stopped.
class Server {
 public:
  explicit Server(ServerConfig config = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>" followed by |path|.
  std::string url(std::string_view path = "/") const;
  // The work directory (current directory of the process; stdout.txt and stderr.txt live there).
  const fs::path& work_dir() const { return dir_.path(); }
  // The served directory: work_dir()/root, created empty.
  fs::path root() const { return dir_.path() / "root"; }

  std::string out() const;
  std::string err() const;

  // Polls stdout until |pred| holds for its whole text; returns the last text seen either way.
  std::string wait_for_out(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds timeout = kIoTimeout) const;

  // Sends |signal| (none for 0, when one was sent already) and waits for the exit; returns the
  // exit status (-1 if it had to be killed).
  int stop(int signal = 2 /* SIGINT */);
  bool running() const { return pid_ > 0; }

 private:
  bool try_start(const ServerConfig& config);

  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// ---- HTTP over libcurl ----

enum class HttpVersion { Http11, Http2PriorKnowledge };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  HttpVersion version = HttpVersion::Http11;
  std::optional<std::string> user_agent;  // none: curl sends no user-agent header
  // Send the body from a read callback with a chunked or unknown length, as `curl -T -` does.
  bool stream_body = false;
  // For https URLs: check the server certificate against this CA file; none accepts any.
  std::optional<std::string> ca_file;
  // The whole exchange's time limit; long bodies made on the fly need more than the default.
  std::chrono::milliseconds timeout = kIoTimeout;
};

struct HttpResponse {
  long status = 0;
  long http_version = 0;                                     // 11 or 2
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, wire order
  std::vector<std::string> raw_names;                        // names exactly as sent
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
  bool has_header(std::string_view lower_name) const { return header(lower_name).has_value(); }
};

// Sends one request on a fresh connection. Throws when the transfer itself fails.
HttpResponse http(const HttpRequest& request);
HttpResponse http_get(const std::string& url);
// One request with a method and, when given, a user agent; no other headers.
HttpResponse http_method(const std::string& method, const std::string& url,
                         std::optional<std::string> user_agent = std::nullopt);
// One request with a method, header lines ("Name: value") and, when given, a body.
HttpResponse send(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                  std::optional<std::string> body = std::nullopt, HttpVersion version = HttpVersion::Http11);

// What a browser sends when a person opens |url|: Chromium's navigation "accept" header and user
// agent. Pages meant for people are asked for this way.
inline constexpr const char* kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";
inline constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";
HttpResponse browser_get(const std::string& url);

// Splits |text| into lines without their line feeds; a last line without one is kept.
std::vector<std::string> split_lines(std::string_view text);

// ---- raw HTTP/1.1 over a plain socket ----

// A loopback socket that holds a port (bound and listening) until destroyed.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Reads one response; |head_request| means the response has no body whatever its headers say.
  // Throws on timeout or when the server closes before a whole response arrived.
  HttpResponse read_response(bool head_request = false,
                             std::chrono::milliseconds timeout = kIoTimeout);
  // True when the server closed the connection before |timeout|.
  bool wait_closed(std::chrono::milliseconds timeout = kIoTimeout);

 private:
  // Appends at least one byte to buffer_; false on end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tovu::e2e
