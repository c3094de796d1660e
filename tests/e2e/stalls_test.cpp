// Clients that ask for long answers and then stop taking them: a folder's PROPFIND and file
// downloads behind shut windows. The server must hold little for them, let go of their
// descriptors when it runs short, and keep answering everyone else.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

using namespace std::chrono_literals;

// Resident memory of process |pid| in KiB.
long vm_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A loopback connection to |port| with a receive buffer of |rcvbuf| bytes (set before connecting, so
// the window it advertises stays small too).
int connect_to(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the server has begun to answer on |fd|: bytes wait to be read.
bool answer_waiting(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// An HTTP/2 client (prior knowledge) that gives every stream a window of 0 and never opens it: the
// server can send the answers' heads, never their bodies.
class ShutWindowClient {
 public:
  explicit ShutWindowClient(std::uint16_t port) : fd_(connect_to(port)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
                                               {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  }
  ~ShutWindowClient() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  void request(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::move(method)}, {":scheme", "http"}, {":authority", "t"}, {":path", std::move(path)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    flush();
  }

  // Reads until |count| answers have begun or the server closed the connection; false on timeout.
  bool wait_for_answers(std::size_t count, std::chrono::milliseconds timeout = kIoTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (statuses_.size() < count && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer), static_cast<std::size_t>(n)) < 0) {
        closed_ = true;
        break;
      }
      flush();
    }
    return true;
  }

  // Reads until the server closes the connection; false when it is still open after |timeout|.
  bool wait_closed(std::chrono::milliseconds timeout) {
    wait_for_answers(std::numeric_limits<std::size_t>::max(), timeout);
    return closed_;
  }

  // How many answers began with each status.
  std::map<std::string, int> status_counts() const {
    std::map<std::string, int> out;
    for (const auto& [id, status] : statuses_) ++out[status];
    return out;
  }
  bool closed() const { return closed_; }

 private:
  void flush() {
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      try {
        send_all(fd_, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
      } catch (const std::runtime_error&) {
        closed_ = true;
        return;
      }
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
                       const uint8_t* value, size_t value_length, uint8_t, void* user) {
    auto& self = *static_cast<ShutWindowClient*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
      self.statuses_[frame->hd.stream_id] = std::string(reinterpret_cast<const char*>(value), value_length);
    }
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::string> statuses_;
  bool closed_ = false;
};

void make_empty_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string name = (dir / ("entry-" + std::to_string(i) + ".txt")).string();
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A folder whose answer takes many pieces arrives whole, over both protocols: every entry once,
// between the opening and the closing.
TEST(StalledAnswers, LongPropfindArrivesWhole) {
  Server server;
  make_empty_files(server.root() / "long", 3000);
  for (const HttpVersion version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    SCOPED_TRACE(version == HttpVersion::Http11 ? "HTTP/1.1" : "HTTP/2");
    HttpRequest request;
    request.method = "PROPFIND";
    request.url = server.url("/long/");
    request.headers = {"Depth: 1"};
    request.version = version;
    const HttpResponse r = http(request);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(r.body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
                           "<D:response>\n<D:href>/long/</D:href>",
                           0),
              0u);
    EXPECT_TRUE(r.body.ends_with("</D:response>\n</D:multistatus>"));
    EXPECT_EQ(count_of(r.body, "<D:response>"), 3001u);
    for (const int i : {0, 1234, 2999}) {
      EXPECT_EQ(count_of(r.body, "<D:href>/long/entry-" + std::to_string(i) + ".txt</D:href>"), 1u) << i;
    }
  }
}

// A hundred HTTP/2 streams behind a shut window and twenty HTTP/1.1 clients that never read, all
// asking for the PROPFIND of a folder of 100,000 entries (tens of megabytes of XML each): the
// server holds a piece ahead of each, not the answer, and keeps answering others.
TEST(StalledAnswers, PropfindOfAHugeFolderHoldsLittleForClientsThatDoNotRead) {
  Server server;
  make_empty_files(server.root() / "many", 100'000);
  ASSERT_EQ(http_get(server.url("/__tovu__/health")).status, 200);
  const long before = vm_rss_kib(server.pid());
  ASSERT_GT(before, 0);

  const std::string propfind = "PROPFIND /many/ HTTP/1.1\r\nHost: t\r\nDepth: 1\r\n\r\n";
  std::vector<int> readerless;
  for (int i = 0; i < 20; ++i) {
    readerless.push_back(connect_to(server.port(), 4096));
    send_all(readerless.back(), propfind);
  }
  ShutWindowClient h2(server.port());
  for (int i = 0; i < 100; ++i) h2.request("PROPFIND", "/many/", {{"depth", "1"}});
  ASSERT_TRUE(h2.wait_for_answers(100));
  EXPECT_EQ(h2.status_counts(), (std::map<std::string, int>{{"207", 100}}));
  EXPECT_FALSE(h2.closed());
  const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  for (int fd : readerless) {
    while (!answer_waiting(fd) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(answer_waiting(fd)) << "an HTTP/1.1 answer never began";
  }

  // The answers wait on their clients now; whatever they hold has been made.
  long peak = 0;
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, vm_rss_kib(server.pid()));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(peak - before, 128 * 1024) << "RSS grew from " << before << " KiB to " << peak << " KiB";
  HttpRequest health;
  health.url = server.url("/__tovu__/health");
  health.timeout = 5s;
  EXPECT_EQ(http(health).status, 200);
  for (int fd : readerless) ::close(fd);
}

// Downloads stalled behind shut windows until the server is short of descriptors (three quarters of
// its limit in use): connections that only wait are let go within seconds, not at the stall
// timeout, and everyone else is still served. (Short of the limit itself: a sanitizer build cannot
// report on itself without a descriptor to spare.)
TEST(StalledAnswers, StalledDownloadsGiveWayWhenDescriptorsRunShort) {
  Server server;
  {
    std::ofstream big(server.root() / "big.bin", std::ios::binary);
    big.seekp((1 << 20) - 1);
    big.put('\0');
  }
  ASSERT_EQ(http_get(server.url("/__tovu__/health")).status, 200);
  const long base = open_descriptors(server.pid());
  ASSERT_LT(base, 40);
  const rlimit low{256, 256};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<ShutWindowClient>> clients;
  for (int c = 0; c < 2; ++c) {
    clients.push_back(std::make_unique<ShutWindowClient>(server.port()));
    for (int i = 0; i < 100; ++i) clients.back()->request("GET", "/big.bin");
    ASSERT_TRUE(clients.back()->wait_for_answers(100));
    EXPECT_EQ(clients.back()->status_counts(), (std::map<std::string, int>{{"200", 100}}));
  }
  EXPECT_GE(open_descriptors(server.pid()), 192) << "not short of descriptors yet";

  // The stall timeout is 60 s: the connections that only wait are closed long before it.
  for (auto& client : clients) {
    EXPECT_TRUE(client->wait_closed(15s)) << "a connection that only waits was kept";
  }
  // What they held is given back as their streams wind down.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open_descriptors(server.pid()) >= base + 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(open_descriptors(server.pid()), base + 16);
  HttpRequest health;
  health.url = server.url("/__tovu__/health");
  health.timeout = 5s;
  EXPECT_EQ(http(health).status, 200);
}

}  // namespace
}  // namespace tovu::e2e
