// Clients that are slow, silent or greedy: each gets cut off in bounded time, and the server takes
// all the descriptors it may have.

#include <nghttp2/nghttp2.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

using namespace std::chrono_literals;

// Whether process |pid| has a file named |name| open.
bool holds_open(pid_t pid, std::string_view name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.filename() == name) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kIoTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

const std::string kHealth = "GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n";

// Timeouts of 2 s for a head, 3 s idle and 2 s without progress: each case below outlasts its
// bound several times over, so the server, not the client, ends it.
TEST(Timeouts, SlowSilentAndIdleConnectionsAreClosed) {
  Server server({.args = {"--timeouts", "2,3,2"}});
  RawConnection silent(server.port());
  RawConnection idle(server.port());
  idle.send(kHealth);
  EXPECT_EQ(idle.read_response().status, 200);

  // A head trickled a field every half second would take 15 s to finish.
  RawConnection trickle(server.port());
  bool cut = false;
  try {
    trickle.send("GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n");
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(500ms);
      trickle.send("X-Slow-" + std::to_string(i) + ": y\r\n");
    }
  } catch (const std::runtime_error&) {
    cut = true;
  }
  EXPECT_TRUE(cut || trickle.wait_closed(1s)) << "the trickled head was still being read after 15 s";
  EXPECT_TRUE(silent.wait_closed(1s));
  EXPECT_TRUE(idle.wait_closed(1s));

  // A connection in use is not idle: requests a second apart keep it open past the idle time.
  RawConnection busy(server.port());
  for (int i = 0; i < 5; ++i) {
    busy.send(kHealth);
    EXPECT_EQ(busy.read_response().status, 200);
    std::this_thread::sleep_for(1s);
  }
}

// A client that asks for a large file and never reads holds the file and the connection only for
// the stall time.
TEST(Timeouts, AClientThatStopsReadingIsCut) {
  Server server({.args = {"--timeouts", "30,30,2"}});
  {
    std::ofstream big(server.root() / "big.bin", std::ios::binary);
    big.seekp((64 << 20) - 1);
    big.put('\0');
  }
  // Judged by the file itself rather than a count of descriptors, which the server may also
  // open for itself on its first request.
  RawConnection stalled(server.port());
  stalled.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return holds_open(server.pid(), "big.bin"); })) << "the download never started";
  EXPECT_TRUE(eventually([&] { return !holds_open(server.pid(), "big.bin"); })) << "the file is still open";
  EXPECT_TRUE(stalled.wait_closed());
  EXPECT_EQ(http_get(server.url("/__tovu__/health")).status, 200);
}

// The bytes an HTTP/2 client sends (prior knowledge) to ask for |path| with windows so large that
// only the socket holds the answer back.
std::string h2_greedy_request(const std::string& path) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, 1);
  nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, (1 << 30));
  std::string method = ":method", get = "GET", scheme = ":scheme", http = "http", authority = ":authority",
              host = "t", path_name = ":path", target = path;
  const auto nv = [](std::string& name, std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv fields[] = {nv(method, get), nv(scheme, http), nv(authority, host), nv(path_name, target)};
  nghttp2_submit_request(session, nullptr, fields, 4, nullptr, nullptr);
  std::string bytes;
  const uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) bytes.append(reinterpret_cast<const char*>(data), n);
  nghttp2_session_del(session);
  return bytes;
}

// The same over HTTP/2, where the file goes out with sendfile(2) on a full socket.
TEST(Timeouts, AnHttp2ClientThatStopsReadingIsCut) {
  Server server({.args = {"--timeouts", "30,30,2"}});
  {
    std::ofstream big(server.root() / "big.bin", std::ios::binary);
    big.seekp((64 << 20) - 1);
    big.put('\0');
  }
  RawConnection stalled(server.port());
  stalled.send(h2_greedy_request("/big.bin"));
  EXPECT_TRUE(eventually([&] { return holds_open(server.pid(), "big.bin"); })) << "the download never started";
  EXPECT_TRUE(eventually([&] { return !holds_open(server.pid(), "big.bin"); })) << "the file is still open";
  EXPECT_TRUE(stalled.wait_closed());
  EXPECT_EQ(http_get(server.url("/__tovu__/health")).status, 200);
}

rlimit open_file_limit(pid_t pid) {
  rlimit limit{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  return limit;
}

TEST(Limits, TheOpenFileLimitIsRaisedToTheHardLimit) {
  const rlimit own = open_file_limit(0);
  ASSERT_GT(own.rlim_max, 256u);
  // The server inherits a soft limit below the hard one, as from a login shell.
  rlimit lowered = own;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>();
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &own);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
  const rlimit served = open_file_limit(server->pid());
  EXPECT_EQ(served.rlim_cur, served.rlim_max);
  EXPECT_EQ(served.rlim_max, own.rlim_max);
}

}  // namespace
}  // namespace tovu::e2e
