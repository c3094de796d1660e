// Stopping: SIGTERM lets what is in flight finish (up to a deadline) while no new connection is
// taken; Ctrl+C stops at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string random_text(std::size_t size) {
  std::mt19937_64 gen(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Whether a new TCP connection to |port| is refused (nothing listens any more).
bool refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool failed = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return failed;
}

bool eventually_refused(std::uint16_t port) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    if (refused(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(GracefulStop, SigtermLetsADownloadFinishAndTakesNoNewConnection) {
  Server server;
  const std::string data = random_text(32 << 20);
  write_file(server.root() / "big.bin", data);
  RawConnection conn(server.port());
  // Far more than the socket buffers hold: the answer is still going out when the signal comes.
  conn.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  auto stopped = std::async(std::launch::async, [&] { return server.stop(SIGTERM); });
  EXPECT_TRUE(eventually_refused(server.port()));
  const HttpResponse r = conn.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), data.size());
  EXPECT_TRUE(r.body == data);
  // Its head went out before the signal; the connection closes after the answer all the same.
  EXPECT_TRUE(conn.wait_closed());
  EXPECT_EQ(stopped.get(), 0);
}

// Whether |pid| is stopped by SIGSTOP (waits for it, a while at most).
bool frozen(pid_t pid) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(") ");
    if (state != std::string::npos && stat[state + 2] == 'T') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Requests that reached the server as SIGTERM came are answered, not dropped: one on a kept-alive
// connection that was idle, and those on connections the system had completed but the server had
// not taken yet. Behind a balancer these are the requests it cannot tell apart from ones that were
// served. The server is frozen while they arrive, so the signal finds them all waiting.
TEST(GracefulStop, RequestsThatArrivedAsTheStopCameAreAnswered) {
  Server server;
  write_file(server.root() / "a.txt", "hello\n");
  const std::string request = "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  RawConnection kept(server.port());
  kept.send(request);
  ASSERT_EQ(kept.read_response().status, 200);

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  ASSERT_TRUE(frozen(server.pid()));
  kept.send(request);
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server.port()));
    waiting.back()->send(request);
  }
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);

  const HttpResponse again = kept.read_response();
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "hello\n");
  for (auto& connection : waiting) {
    const HttpResponse r = connection->read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_TRUE(connection->wait_closed());
  }
  EXPECT_EQ(server.stop(0), 0);
}

// Reads frames from a raw HTTP/2 connection until the server closes it; true when one of them
// was a GOAWAY.
bool h2_goaway_seen(int fd) {
  std::string in;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at + 9 <= in.size();) {
    const auto length = (static_cast<unsigned char>(in[at]) << 16) | (static_cast<unsigned char>(in[at + 1]) << 8) |
                        static_cast<unsigned char>(in[at + 2]);
    if (in[at + 3] == 0x07) return true;
    at += 9 + static_cast<std::size_t>(length);
  }
  return false;
}

TEST(GracefulStop, SigtermSendsGoawayToHttp2Clients) {
  Server server;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_EQ(::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL), static_cast<ssize_t>(preface.size()));
  std::this_thread::sleep_for(200ms);
  auto stopped = std::async(std::launch::async, [&] { return server.stop(SIGTERM); });
  EXPECT_TRUE(h2_goaway_seen(fd));
  ::close(fd);
  EXPECT_EQ(stopped.get(), 0);
}

// A client that stops reading holds the stop up only until the deadline, and an upload cut then
// leaves no work file and no half-written target behind.
TEST(GracefulStop, TheDeadlineCutsWhatIsStuck) {
  Server server({.args = {"--shutdown-timeout", "2", "-A"}});
  write_file(server.root() / "big.bin", random_text(32 << 20));
  RawConnection download(server.port());
  download.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  RawConnection upload(server.port());
  upload.send("PUT /new.bin HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\n\r\n" + random_text(1 << 20));
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Two seconds of grace, one for the clean-up; the rest is slack for a loaded machine.
  EXPECT_LT(Clock::now() - start, 5s);
  for (const auto& entry : fs::directory_iterator(server.root())) {
    EXPECT_EQ(entry.path().filename(), "big.bin") << "left behind: " << entry.path();
  }
}

TEST(GracefulStop, CtrlCStopsAtOnce) {
  Server server({.args = {"--shutdown-timeout", "60"}});
  write_file(server.root() / "big.bin", random_text(32 << 20));
  RawConnection download(server.port());
  download.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_EQ(server.stop(SIGINT), 0);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace tovu::e2e
