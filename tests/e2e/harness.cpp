/*
 * Starts the server binary as a child process, talks to it over HTTP with libcurl or over a raw
 * loopback socket, and cleans up after it. Server uses the configured port or picks a free one,
 * spawns the binary with stdout and stderr going to files in its work directory, and polls stdout
 * for "Listening on" before its constructor returns. stop and the destructor signal the child and
 * reap it. http() uses a fresh easy handle for each request, and callbacks gather its headers and
 * body into a Transfer. RawConnection keeps unread bytes in buffer_ between read_response calls,
 * so several responses on one connection are parsed in order.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// The runner's environment, which make_plan copies as the base of the child's.
extern char** environ;

namespace tovu::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char keeps bytes above 0x7F, such as UTF-8 in header names, from reaching
// std::tolower as negative values, which would be undefined.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns an empty string when the text is all whitespace. For example " 12 \r\n" gives "12". curl
// passes header lines with their CRLF, so this matters for every header value.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// errno is read when the exception is built, so callers that close descriptors first must save and
// restore errno, as spawn and PortHolder do.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Everything the child needs, built before fork: only async-signal-safe calls happen after it.
struct SpawnPlan {
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  // Pointers into the storage strings, each list ending in nullptr as execve requires. They are
  // valid only while the storage vectors are left unchanged after the pointers are taken.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// argv is the binary path followed by args. The environment is the runner's, minus every TOVU_*
// name and every name that env overrides, followed by the env entries. For example, a runner with
// PATH and TOVU_X and env {PATH=/x} gives only PATH=/x, once.
SpawnPlan make_plan(const std::vector<std::string>& args, const EnvVars& env) {
  SpawnPlan plan;
  plan.argv_storage.push_back(TOVU_BINARY);
  plan.argv_storage.insert(plan.argv_storage.end(), args.begin(), args.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry with no '=' makes find return npos, so the whole entry is taken as the name.
    const auto name = entry.substr(0, entry.find('='));
    // The test runner's own TOVU_* settings must not leak into the server under test.
    if (name.starts_with("TOVU_")) continue;
    const bool replaced =
        std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (replaced) continue;
    plan.env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : env) plan.env_storage.push_back(name + "=" + value);
  // Pointers are taken only after every push into the storage, because growing a vector of strings
  // can move short strings' characters.
  for (auto& a : plan.argv_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  return plan;
}

// Starts the binary in |work_dir| with stdout/stderr redirected to the two files.
pid_t spawn(const std::vector<std::string>& args, const EnvVars& env, const fs::path& work_dir,
            const fs::path& out_path, const fs::path& err_path, bool one_cpu = false) {
  SpawnPlan plan = make_plan(args, env);
  // The first processor of ours, for a child that must run one worker thread.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (one_cpu) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) fail_errno("sched_getaffinity");
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &cpus);
        break;
      }
    }
  }
  // O_CLOEXEC keeps these descriptors out of the exec'd server. Only the dup2 copies on 1 and 2
  // remain, because dup2 does not carry the flag to the new descriptor.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0) fail_errno("open " + out_path.string());
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0) {
    ::close(out_fd);
    fail_errno("open " + err_path.string());
  }
  // Failing to open /dev/null is tolerated; the child then keeps the runner's stdin.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Built before fork so the child needs no allocation.
  const std::string dir = work_dir.string();
  // Taken before fork so the child can tell whether its parent died before prctl took effect.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A server must not outlive a crashed or killed test runner.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, no death signal would ever come, so the child
    // gives up. Every setup failure in the child exits with 127, which the parent sees through
    // waitpid.
    if (::getppid() != parent) ::_exit(127);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (one_cpu && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(127);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    ::_exit(127);
  }
  // close can overwrite errno before a fork failure is reported, so it is saved first.
  const int saved = errno;
  ::close(out_fd);
  ::close(err_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    errno = saved;
    fail_errno("fork");
  }
  return pid;
}

// Waits up to |timeout| for |pid|; the exit status, or nothing if it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_status_of(status);
    if (r < 0 && errno != EINTR) fail_errno("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Blocks until the child is reaped, so no zombie is left. If the pid was already reaped, waitpid
// fails with ECHILD and the loop ends.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void ensure_curl() {
  static std::once_flag once;
  // curl_global_init must run once before any easy handle is created; call_once also covers tests
  // that call http from several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- files and processes ----

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  std::string pattern = (fs::temp_directory_path() / "tovu-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

std::uint16_t free_port() {
  // Binding port 0 on loopback lets the kernel choose a port, which is read back and released when
  // the socket closes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fail_errno("bind port 0");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Signals map the shell way: SIGKILL (9) gives 137. Any other status, such as a stopped child,
// gives -1.
int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

fs::path page_dir() { return TOVU_PAGE_DIR; }

// A file that cannot be opened gives an empty string, because nothing is extracted from its
// buffer.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the file or truncates it, and throws if the write fails, for example when the parent
// folder is missing.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The capture folder is removed when this returns, after both files have been read. On timeout the
// child is killed, the test gets a failure, and exit_status keeps its default.
RunResult run_to_completion(const std::vector<std::string>& args, const EnvVars& env,
                            const fs::path& work_dir, std::chrono::milliseconds timeout) {
  TempDir capture;
  const auto out_path = capture.path() / "stdout.txt";
  const auto err_path = capture.path() / "stderr.txt";
  const pid_t pid = spawn(args, env, work_dir, out_path, err_path);
  RunResult result;
  if (auto status = wait_exit(pid, timeout)) {
    result.exit_status = *status;
  } else {
    kill_and_reap(pid);
    ADD_FAILURE() << "tovu did not exit within the time limit";
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

Server::Server(ServerConfig config) {
  // create_directory is not recursive, so work_dir() must already exist.
  fs::create_directory(root());
  // The port was free when picked, but another process may take it before tovu binds; try again
  // with a new one in that case only.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // At most five attempts, retried only when this code chose the port and stderr shows a bind
    // failure. Each try_start picks a new port and truncates the capture files.
    if (try_start(config)) return;
    if (config.port != 0 || err().find("Failed to bind") == std::string::npos) break;
  }
  throw std::runtime_error("tovu did not start (exit status " + std::to_string(exit_status_) +
                           ")\nstdout:\n" + out() + "\nstderr:\n" + err());
}

bool Server::try_start(const ServerConfig& config) {
  // An explicit port is used as given; otherwise a fresh free port is picked for each attempt.
  port_ = config.port != 0 ? config.port : free_port();
  std::vector<std::string> args = {"-b", "127.0.0.1", "-p", std::to_string(port_)};
  if (config.pass_serve_path) args.push_back(root().string());
  args.insert(args.end(), config.args.begin(), config.args.end());
  pid_ = spawn(args, config.env, work_dir(), work_dir() / "stdout.txt", work_dir() / "stderr.txt",
               config.one_worker);

  // A child that exits records its status. A child still silent at kStartTimeout is killed, and
  // exit_status_ is left as it was.
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    if (out().find("Listening on") != std::string::npos) return true;
    if (auto status = wait_exit(pid_, 0ms)) {
      exit_status_ = *status;
      pid_ = -1;
      return false;
    }
    if (Clock::now() >= deadline) {
      kill_and_reap(pid_);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Server::~Server() {
  // pid_ is -1 after stop or a failed start, so a child is never killed or reaped twice.
  if (pid_ > 0) kill_and_reap(pid_);
}

std::string Server::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Server::out() const { return read_file(work_dir() / "stdout.txt"); }
std::string Server::err() const { return read_file(work_dir() / "stderr.txt"); }

// Returns the last text read even when pred never held, so the caller must check it again.
std::string Server::wait_for_out(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string text = out();
    if (pred(text) || Clock::now() >= deadline) return text;
    std::this_thread::sleep_for(10ms);
  }
}

int Server::stop(int signal) {
  // After the child has stopped, further calls return the remembered status. A child that outlives
  // kStopTimeout is killed and reported as -1.
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, signal);
  if (auto status = wait_exit(pid_, kStopTimeout)) {
    exit_status_ = *status;
  } else {
    kill_and_reap(pid_);
    exit_status_ = -1;
  }
  pid_ = -1;
  return exit_status_;
}

// ---- libcurl client ----

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  // Names are stored lowercased, so lower_name must be lowercase; with duplicate headers the first
  // wins.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

namespace {

// State shared by the three callbacks through curl's user pointer. upload views the request body,
// which must outlive curl_easy_perform.
struct Transfer {
  HttpResponse response;
  std::string_view upload;
  std::size_t upload_pos = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  // Returning less than size * count would make curl abort the transfer.
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& response = static_cast<Transfer*>(user)->response;
  // curl calls this once per header line, the status line and the final blank line included; the
  // blank line has no colon and is skipped.
  const std::string_view line(data, size * count);
  // A new status line (after a 100 Continue, say) starts a fresh header list.
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
    response.raw_names.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // raw_names keeps the original case of each name, in step with headers, for tests that check
    // how names were written.
    response.raw_names.emplace_back(line.substr(0, colon));
    response.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Copies at most what the buffer holds from what is left; returning 0 ends the body. A 10-byte
  // body read into a 4-byte buffer gives 4, 4, 2, then 0.
  const size_t n = std::min(size * count, transfer->upload.size() - transfer->upload_pos);
  std::memcpy(buffer, transfer->upload.data() + transfer->upload_pos, n);
  transfer->upload_pos += n;
  return n;
}

}  // namespace

HttpResponse http(const HttpRequest& request) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  CURL* h = curl.get();
  Transfer transfer;
  // Zero-filled so an empty message can be told apart from one curl wrote on failure.
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals, which are process-wide and would reach other threads in the
  // runner.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keep the URL exactly as written: "/a/../b" must reach the server unresolved.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, request.version == HttpVersion::Http11
                                                ? CURL_HTTP_VERSION_1_1
                                                : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  if (request.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    transfer.upload = *request.body;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    // Without a declared size, libcurl sends the body chunked over HTTP/1.1.
    if (!request.stream_body) {
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    // CURLOPT_UPLOAD implies PUT; keep any other method asked for.
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // curl keeps only the list pointer, so the list must live until curl_easy_perform returns;
  // header_list frees it when this function ends.
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                         curl_slist_free_all);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  // Only transport failures throw; HTTP error statuses come back as ordinary responses.
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("curl: ") + (error[0] ? error : curl_easy_strerror(rc)) +
                             " (" + request.method + " " + request.url + ")");
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  // Any version other than HTTP/2 is reported as 11.
  transfer.response.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : 11;
  return std::move(transfer.response);
}

namespace {

// Each digest byte becomes two lowercase hex digits, high nibble first, so 0x3f gives "3f": 32
// characters for MD5, 64 for SHA-256.
std::string digest_hex(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

std::string md5_hex(std::string_view data) { return digest_hex(data, EVP_md5()); }
std::string sha256_hex(std::string_view data) { return digest_hex(data, EVP_sha256()); }

HttpResponse http_method(const std::string& method, const std::string& url,
                         std::optional<std::string> user_agent) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.user_agent = std::move(user_agent);
  return http(r);
}

HttpResponse http_get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return http(request);
}

HttpResponse browser_get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.user_agent = kBrowserAgent;
  request.headers = {std::string("Accept: ") + kBrowserAccept};
  return http(request);
}

// Splits on '\n' only and keeps any '\r'. A trailing newline adds no empty last line, "a\n\nb"
// gives "a", "" and "b", and empty input gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// ---- raw socket client ----

PortHolder::PortHolder() {
  // The socket stays bound and listening for the holder's lifetime, so the port stays taken until
  // the destructor closes it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
    fail_errno("hold a port");
  }
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() { ::close(fd_); }


RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved because close may change it before the connect failure is reported.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
    fail_errno("connect");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// A one-call wrapper that builds an HttpRequest and sends it through libcurl, not through a
// RawConnection.
HttpResponse send(const std::string& method, const std::string& url, std::vector<std::string> headers,
                  std::optional<std::string> body, HttpVersion version) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.version = version;
  return http(r);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error
    // instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("send");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Each successful call appends the bytes of one recv, at most 16 KiB. It returns false on an
// orderly close or a reset and throws once the deadline passes.
bool RawConnection::fill(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for the server");
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail_errno("poll");
    // A poll timeout comes back here, and the time left, now zero or less, triggers the timeout
    // exception.
    if (r == 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return false;
    if (n < 0) fail_errno("recv");
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// The body is framed in this order: none for HEAD and bodiless statuses, then chunked, then
// Content-Length, then up to the close. Bytes after the response stay in buffer_ for the next
// call.
HttpResponse RawConnection::read_response(bool head_request, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) throw std::runtime_error("connection closed before a response head");
  }
  HttpResponse response;
  // head_end + 2 keeps the CRLF of the last header line, so getline still yields that line.
  std::istringstream head(buffer_.substr(0, head_end + 2));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200 OK"
  if (!line.starts_with("HTTP/1.")) throw std::runtime_error("bad status line: " + line);
  response.http_version = 11;
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not Found" gives 404.
  response.status = std::stol(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    response.raw_names.push_back(line.substr(0, colon));
    response.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  buffer_.erase(0, head_end + 4);

  // HEAD responses and 1xx, 204 and 304 responses carry no body, whatever their headers say.
  const bool no_body = head_request || response.status < 200 || response.status == 204 ||
                       response.status == 304;
  if (no_body) return response;

  const auto te = response.header("transfer-encoding");
  if (te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) throw std::runtime_error("connection closed inside a chunk size");
      }
      // Base 16, and stoul stops at the first character that is not a digit, so "1a;ext" gives 26
      // and chunk extensions are ignored.
      const size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
      buffer_.erase(0, line_end + 2);
      if (size == 0) {
        // Trailers end with an empty line.
        size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) throw std::runtime_error("connection closed inside trailers");
        }
        while (end != 0) {
          buffer_.erase(0, end + 2);
          while ((end = buffer_.find("\r\n")) == std::string::npos) {
            if (!fill(deadline)) throw std::runtime_error("connection closed inside trailers");
          }
        }
        buffer_.erase(0, 2);
        return response;
      }
      // Waits for the chunk data and its trailing CRLF, which is erased with it.
      while (buffer_.size() < size + 2) {
        if (!fill(deadline)) throw std::runtime_error("connection closed inside a chunk");
      }
      response.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  if (auto length = response.header("content-length")) {
    const size_t size = std::stoul(*length);
    while (buffer_.size() < size) {
      if (!fill(deadline)) throw std::runtime_error("connection closed inside a body");
    }
    response.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return response;
  }
  // No length: the body runs to the end of the connection.
  while (fill(deadline)) {
  }
  // The moved-from string's contents are unspecified, so it is cleared explicitly.
  response.body = std::move(buffer_);
  buffer_.clear();
  return response;
}

// True when the peer closes or resets before the timeout; any bytes received meanwhile are
// dropped. A timeout, and any poll or recv error reported through fail_errno, gives false.
bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  try {
    while (fill(deadline)) {
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace tovu::e2e
