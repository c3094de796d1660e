// The HTTP/2 adapter fed raw bytes from a client, in memory: receive() in random pieces, the
// requests it starts run on an io_context, and the output drained as a socket would. Requests get
// answers of every body kind, and handlers read request bodies in small pieces.
// Input: one byte seeding the piece sizes, then the bytes from the client (connection preface
// first).

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "main/h2_session.hpp"

namespace {

namespace asio = boost::asio;
using tovu::H2Limits;
using tovu::H2Session;
using tovu::server::Request;
using tovu::server::Response;

// A body of |size| bytes produced in pieces, or without a length up front.
class CountingBody final : public tovu::server::BodyStream {
 public:
  CountingBody(std::uint64_t size, bool known) : size_(size), known_(known) {}
  std::optional<std::uint64_t> size() const override {
    return known_ ? std::optional<std::uint64_t>(size_) : std::nullopt;
  }
  asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - produced_));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (produced_ + i) % 26);
    produced_ += n;
    co_return n;
  }

 private:
  std::uint64_t size_;
  bool known_;
  std::uint64_t produced_ = 0;
};

constexpr std::uint64_t kFileSize = 100000;

// A patterned file shared by every run: the body of /file and /range.
std::shared_ptr<tovu::server::FileHandle> shared_file() {
  static const std::shared_ptr<tovu::server::FileHandle> file = [] {
    const int fd = ::memfd_create("h2-body", MFD_CLOEXEC);
    std::string bytes(kFileSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
    return std::make_shared<tovu::server::FileHandle>(fd);
  }();
  return file;
}

asio::awaitable<Response> handle(Request& request) {
  // Bodies are read in small pieces, so flow control has work to do.
  std::array<char, 700> buffer;
  std::uint64_t received = 0;
  if (request.method != "GET" && request.method != "HEAD") {
    while (const std::size_t n = co_await request.body->read_some(buffer)) received += n;
  }
  Response response;
  const std::string_view path = request.path();
  if (path == "/stream") {
    response.body = std::make_unique<CountingBody>(70000, false);
  } else if (path == "/sized") {
    response.body = std::make_unique<CountingBody>(40000, true);
  } else if (path == "/short") {
    // Claims more than it has: the stream must be reset, not the framing broken.
    class Short final : public tovu::server::BodyStream {
     public:
      std::optional<std::uint64_t> size() const override { return 100; }
      asio::awaitable<std::size_t> read_some(std::span<char> out) override {
        const std::size_t n = done_ ? 0 : std::min<std::size_t>(out.size(), 10);
        done_ = true;
        co_return n;
      }

     private:
      bool done_ = false;
    };
    response.body = std::make_unique<Short>();
  } else if (path == "/file" || path == "/range") {
    // A file body; the range starts inside the file and leaves its end out.
    const std::uint64_t offset = path == "/range" ? 1000 : 0;
    response.body = tovu::server::FileBody{shared_file(), offset, kFileSize - 2 * offset};
  } else if (path == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (path == "/empty") {
    response.status = 204;
  } else {
    response.headers.emplace_back("content-type", "text/plain");
    response.headers.emplace_back("x-received", std::to_string(received));
    response.body = std::string(request.target.size() * 100, 'x');
  }
  co_return response;
}

struct Random {
  std::uint32_t state;
  std::size_t below(std::size_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  }
};

// The server's output must be whole frames, starting with its SETTINGS.
struct FrameChecker {
  std::string pending;
  bool first = true;
  void add(std::string_view bytes) {
    pending.append(bytes);
    while (pending.size() >= 9) {
      const auto length = static_cast<std::size_t>(static_cast<unsigned char>(pending[0]) << 16 |
                                                   static_cast<unsigned char>(pending[1]) << 8 |
                                                   static_cast<unsigned char>(pending[2]));
      if (first) {
        FUZZ_CHECK(pending[3] == 0x4);  // SETTINGS
        first = false;
      }
      if (pending.size() < 9 + length) return;
      pending.erase(0, 9 + length);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Random random{data[0]};
  const std::string_view input = tovu::fuzz::as_text(data + 1, size - 1);

  H2Limits limits;
  limits.stream_window = 1 << 16;
  limits.connection_window = 1 << 18;
  limits.max_concurrent_streams = 16;
  limits.drop_limit = 2000;
  limits.max_header_bytes = 4096;
  limits.flush_bytes = 2048;

  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  FrameChecker frames;
  std::weak_ptr<H2Session> weak;
  {
    const std::shared_ptr<H2Session> session = H2Session::create(ctx.get_executor(), handle, limits);
    weak = session;
    const auto drain = [&] {
      for (int round = 0; round < 1000; ++round) {
        bool moved = ctx.poll() > 0;
        const auto& pieces = session->prepare_output();
        for (const auto& piece : pieces) {
          frames.add(std::string_view(piece.data, piece.size));
          moved = true;
        }
        if (!pieces.empty()) session->output_written();
        moved = ctx.poll() > 0 || moved;
        // Request bodies held never outgrow what flow control lets the client send.
        FUZZ_CHECK(session->request_bytes_held() <= limits.connection_window);
        if (!moved) return;
      }
    };
    std::size_t pos = 0;
    bool open = true;
    while (pos < input.size() && open) {
      const std::size_t n = std::min(input.size() - pos, 1 + random.below(300));
      open = session->receive(std::span<const char>(input.data() + pos, n));
      pos += n;
      drain();
    }
    drain();
    session->close();
    ctx.poll();
  }
  // Once closed, every request stops and nothing refers to the session any more.
  work.reset();
  ctx.poll();
  FUZZ_CHECK(weak.expired());
  FUZZ_CHECK(frames.pending.empty());
  return 0;
}
