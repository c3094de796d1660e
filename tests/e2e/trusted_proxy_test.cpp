// The client address behind a balancer: through the real HAProxy with the PROXY protocol (version
// 2, as send-proxy-v2 sends it) and with X-Forwarded-For, the access log shows the client; from a
// peer that is no trusted balancer both are ignored.
//
// Loopback has many addresses: the balancer reaches tovu from 127.0.0.1 (the trusted one), the
// clients come from 127.0.0.2 and 127.0.0.3.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// One exchange over a fresh connection from |source| to 127.0.0.1:|port|: sends |bytes| and
// returns all the server sent until it closed.
std::string exchange_from(const char* source, std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(extra_headers) +
         "\r\n";
}

// HAProxy in the foreground with a configuration of its own; killed with the test.
class Balancer {
 public:
  Balancer(const TempDir& dir, const std::string& config) {
    const fs::path file = dir.path() / "haproxy.cfg";
    write_file(file, config);
    const std::string binary = fs::exists("/usr/sbin/haproxy") ? "/usr/sbin/haproxy" : "haproxy";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execlp(binary.c_str(), binary.c_str(), "-db", "-q", "-f", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Balancer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

 private:
  pid_t pid_ = -1;
};

bool have_haproxy() { return fs::exists("/usr/sbin/haproxy") || std::system("command -v haproxy >/dev/null") == 0; }

// Waits until a request through the balancer on |port| is answered; false if none is in time.
bool wait_answered(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exchange_from("127.0.0.1", port, get("/__tovu__/health")).find(" 200 ") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(TrustedProxy, TheLogShowsTheClientBehindHaproxyAndIgnoresSpoofing) {
  if (!have_haproxy()) GTEST_SKIP() << "haproxy is not installed";
  Server server({.args = {"--trusted-proxy", "127.0.0.1/32,::1"}, .one_worker = true});
  const std::uint16_t proxy_port = free_port();
  const std::uint16_t forwarded_port = free_port();
  TempDir dir;
  const std::string backend = "127.0.0.1:" + std::to_string(server.port());
  Balancer balancer(dir, "defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                         "frontend proxied\n  bind 127.0.0.1:" + std::to_string(proxy_port) +
                             "\n  default_backend proxied\n"
                             "frontend forwarded\n  bind 127.0.0.1:" + std::to_string(forwarded_port) +
                             "\n  default_backend forwarded\n"
                             "backend proxied\n  server tovu " + backend + " send-proxy-v2 source 127.0.0.1\n"
                             "backend forwarded\n  option forwardfor\n  server tovu " + backend +
                             " source 127.0.0.1\n");
  ASSERT_TRUE(wait_answered(proxy_port));
  ASSERT_TRUE(wait_answered(forwarded_port));

  struct Case {
    const char* name;
    const char* source;
    std::uint16_t port;
    std::string request;
    const char* logged;  // the address the access line shows
  };
  const Case cases[] = {
      {"/proxy-v2", "127.0.0.2", proxy_port, get("/proxy-v2"), "127.0.0.2"},
      // What the client claims comes before what the balancer appends, and is not believed.
      {"/proxy-v2-spoofed", "127.0.0.2", proxy_port, get("/proxy-v2-spoofed", "X-Forwarded-For: 6.6.6.6\r\n"),
       "127.0.0.2"},
      {"/forwarded", "127.0.0.3", forwarded_port, get("/forwarded"), "127.0.0.3"},
      {"/forwarded-spoofed", "127.0.0.3", forwarded_port, get("/forwarded-spoofed", "X-Forwarded-For: 6.6.6.6\r\n"),
       "127.0.0.3"},
      // Straight to tovu from a peer it does not trust: the header is the client's word only.
      {"/direct-spoofed", "127.0.0.3", server.port(), get("/direct-spoofed", "X-Forwarded-For: 6.6.6.6\r\n"),
       "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange_from(c.source, c.port, c.request);
    EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
    const std::string request = std::string("\"GET ") + c.name + "\"";
    const std::string out =
        server.wait_for_out([&](const std::string& text) { return text.find(request) != std::string::npos; });
    bool found = false;
    for (const auto& l : split_lines(out)) {
      if (l.find(request) != std::string::npos) {
        found = true;
        EXPECT_NE(l.find(std::string(" - ") + c.logged + " \"GET"), std::string::npos) << l;
      }
    }
    EXPECT_TRUE(found) << out;
  }

  // A PROXY header from a peer that is no trusted balancer is no header: a bad request.
  const std::string forged = exchange_from("127.0.0.3", server.port(),
                                           "PROXY TCP4 6.6.6.6 127.0.0.1 1234 80\r\n" + get("/forged"));
  EXPECT_NE(forged.find("HTTP/1.1 400"), std::string::npos) << forged;
  EXPECT_EQ(server.out().find("6.6.6.6"), std::string::npos) << server.out();
}

// The header comes before the TLS handshake: HAProxy speaking TLS to tovu sends it first.
TEST(TrustedProxy, ProxyHeaderBeforeTlsThroughHaproxy) {
  if (!have_haproxy()) GTEST_SKIP() << "haproxy is not installed";
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem";
  const fs::path key = dir.path() / "key.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                           "-days 1 -keyout '" + key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  Server server({.args = {"--trusted-proxy", "127.0.0.1", "--tls-cert", cert.string(), "--tls-key", key.string()},
                 .one_worker = true});
  const std::uint16_t port = free_port();
  Balancer balancer(dir, "defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                         "frontend entry\n  bind 127.0.0.1:" + std::to_string(port) + "\n  default_backend tovu\n"
                         "backend tovu\n  server tovu 127.0.0.1:" + std::to_string(server.port()) +
                             " ssl verify none send-proxy-v2 source 127.0.0.1\n");
  ASSERT_TRUE(wait_answered(port));
  const std::string answer = exchange_from("127.0.0.2", port, get("/over-tls"));
  EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
  const std::string out = server.wait_for_out(
      [](const std::string& text) { return text.find("/over-tls") != std::string::npos; });
  EXPECT_NE(out.find("127.0.0.2 \"GET /over-tls\" 404"), std::string::npos) << out;
}

// From a trusted peer a broken or endless PROXY header ends the connection without an answer, and a
// plain request without one is served as it is.
TEST(TrustedProxy, ABrokenHeaderFromATrustedPeerIsDropped) {
  Server server({.args = {"--trusted-proxy", "127.0.0.0/8", "--timeouts", "2,5,5"}});
  EXPECT_EQ(exchange_from("127.0.0.2", server.port(), "PROXY TCP4 6.6.6.6 nonsense\r\n" + get("/")), "");
  EXPECT_EQ(exchange_from("127.0.0.2", server.port(), "PROXY TCP4 1.2.3.4 "), "");  // cut at the head timeout
  EXPECT_NE(exchange_from("127.0.0.2", server.port(), get("/__tovu__/health")).find("HTTP/1.1 200"),
            std::string::npos);
  std::string v1 = "PROXY TCP4 198.51.100.4 127.0.0.1 4000 80\r\n" + get("/__tovu__/health");
  EXPECT_NE(exchange_from("127.0.0.2", server.port(), v1).find("HTTP/1.1 200"), std::string::npos);
  const std::string out = server.wait_for_out(
      [](const std::string& text) { return text.find("198.51.100.4") != std::string::npos; });
  EXPECT_NE(out.find("198.51.100.4 \"GET /__tovu__/health\" 200"), std::string::npos) << out;
}

}  // namespace
}  // namespace tovu::e2e
