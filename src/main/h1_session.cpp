#include "main/h1_session.hpp"

#include <sys/sendfile.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "main/h1_parser.hpp"
#include "main/http_fields.hpp"
#include "main/watchdog.hpp"
#include "server/core/file_server.hpp"
#include "server/downloads/file_cache.hpp"
#include "util/ascii.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tovu {

namespace {

using namespace std::string_view_literals;

using server::Response;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Request heads may be large (long cookies, many WebDAV headers), but every connection may hold
// one unfinished head until its deadline, so the bound also caps what slow heads can pin.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// An unread request body up to this size is drained so the connection can stay open.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Text bodies up to this size are copied behind the head and sent with it in one piece.
constexpr std::size_t kJoinedBodyLimit = 4 * 1024;

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The connection's read buffer: request heads are parsed in place, and what follows a head (body
// bytes, pipelined requests) waits here for whoever reads next.
class InputBuffer {
 public:
  std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space at the end, made by moving what is kept to the front or, when that is not enough,
  // by doubling the storage.
  std::span<char> prepare() {
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_ || !storage_) grow(capacity_ == 0 ? kInitialCapacity : capacity_ * 2);
    return {storage_.get() + end_, capacity_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  void append(std::span<const char> bytes) {
    while (!bytes.empty()) {
      auto room = prepare();
      const std::size_t n = std::min(room.size(), bytes.size());
      std::memcpy(room.data(), bytes.data(), n);
      commit(n);
      bytes = bytes.subspan(n);
    }
  }
  // A buffer grown for one huge head is not kept for the life of the connection.
  void shrink_if_large() {
    if (capacity_ > kKeptCapacity && empty()) {
      storage_.reset();
      capacity_ = 0;
    }
  }

 private:
  // Most request heads fit; a connection that waits for its next request holds no more than this.
  static constexpr std::size_t kInitialCapacity = 2048;
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  void grow(std::size_t capacity) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > begin_) std::memcpy(bigger.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    storage_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

boost::system::system_error framing_error() {
  return boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::protocol_error));
}

// A body cut short by the peer is a reset, whatever the transport called it.
boost::system::system_error body_read_error(const boost::system::error_code& ec) {
  return boost::system::system_error(ec == asio::error::eof ? asio::error::connection_reset : ec);
}

template <class Stream>
class H1BodyReader final : public server::BodyReader {
 public:
  H1BodyReader(Stream& stream, InputBuffer& buffer, const h1::HeadInfo& info, Watch& watch, std::uint32_t stall)
      : stream_(stream),
        buffer_(buffer),
        watch_(watch),
        stall_(stall),
        kind_(info.body),
        remaining_(info.body == h1::BodyKind::Length ? info.content_length : 0),
        expect_continue_(info.expect_continue && info.body != h1::BodyKind::None) {}

  bool done() const {
    switch (kind_) {
      case h1::BodyKind::None: return true;
      case h1::BodyKind::Length: return remaining_ == 0;
      case h1::BodyKind::Chunked: return chunked_.done();
    }
    return true;
  }
  // What is left of a body of known length; none for chunked bodies.
  std::optional<std::uint64_t> length_remaining() const {
    if (kind_ == h1::BodyKind::Chunked) return std::nullopt;
    return remaining_;
  }
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }
  std::optional<std::uint64_t> length_hint() const override { return length_remaining(); }

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    if (done() || out.empty()) co_return 0;
    if (expect_continue_ && !continue_sent_) {
      // The client waits for this before sending the body; send it only once the body is wanted,
      // so a refused upload never makes the client send it.
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) throw boost::system::system_error(ec);
    }
    if (kind_ == h1::BodyKind::Length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
      std::size_t got = 0;
      if (!buffer_.empty()) {
        got = std::min(want, buffer_.size());
        std::memcpy(out.data(), buffer_.data().data(), got);
        buffer_.consume(got);
      } else {
        // Nothing buffered: the body goes straight into the caller's memory. Never more than the
        // body, so a pipelined request behind it stays in the socket for the next head read.
        got = co_await read_from_client(asio::buffer(out.data(), want));
      }
      remaining_ -= got;
      co_return got;
    }
    for (;;) {
      if (!buffer_.empty()) {
        auto step = chunked_.decode(buffer_.data(), out);
        buffer_.consume(step.consumed);
        if (step.error) throw framing_error();
        if (step.produced > 0 || chunked_.done()) co_return step.produced;
      }
      if (const auto left = chunked_.data_left(); left > 0) {
        // Within a chunk with nothing buffered, its data goes straight into the caller's memory,
        // as for a body of known length; only the framing passes through the small buffer.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
        const std::size_t n = co_await read_from_client(asio::buffer(out.data(), want));
        chunked_.skip_data(n);
        co_return n;
      }
      auto room = buffer_.prepare();
      buffer_.commit(co_await read_from_client(asio::buffer(room.data(), room.size())));
    }
  }

 private:
  // Each read waits for the client at most |stall_| seconds; between reads the handler's own pace
  // (a slow disk, a long hash) is not the client's fault.
  template <class Buffer>
  asio::awaitable<std::size_t> read_from_client(const Buffer& buffer) {
    watch_.expire_after(stall_);
    auto [ec, n] = co_await stream_.async_read_some(buffer, kTuple);
    server::count_client_read();  // what it read may hold the next request's head
    watch_.clear();
    if (ec) throw body_read_error(ec);
    co_return n;
  }

  Stream& stream_;
  InputBuffer& buffer_;
  Watch& watch_;
  std::uint32_t stall_;
  h1::BodyKind kind_;
  std::uint64_t remaining_;
  h1::ChunkedDecoder chunked_;
  bool expect_continue_;
  bool continue_sent_ = false;
};

// Reads and drops what is left of a request body when it is small, so keep-alive survives a
// handler that answered without reading it. Returns false when the connection must close.
template <class Stream>
asio::awaitable<bool> drain_body(H1BodyReader<Stream>& reader) {
  if (reader.continue_pending()) co_return false;
  if (auto length = reader.length_remaining(); length && *length > kDrainLimit) co_return false;
  std::array<char, 8192> scratch;
  std::uint64_t drained = 0;
  try {
    // A chunked body tells its length only at its end: it is read up to the same limit.
    while (!reader.done() && drained <= kDrainLimit) {
      const std::size_t n = co_await reader.read_some(scratch);
      if (n == 0 && !reader.done()) co_return false;
      drained += n;
    }
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return reader.done();
}

// Writes the head into |head|, which the connection reuses from one response to the next. The
// room for the longest head these headers can make is set aside first and the pieces are copied
// into it, rather than appended one by one.
void response_head(std::string& head, const Response& res, const server::Framing& framing, bool keep_alive,
                   bool http10, bool chunked) {
  const auto reason = http::obsolete_reason(http::int_to_status(res.status));
  const std::string_view date = http_date();
  std::size_t room = 9 + 20 + 1 + reason.size() + 2 + 16 + 20 + 2 + 28 + 24 + 6 + date.size() + 4;
  for (const auto& [name, value] : res.headers) room += name.size() + value.size() + 4;
  head.resize(room);
  char* out = head.data();
  const auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  const auto put_number = [&out](std::uint64_t n) { out = std::to_chars(out, out + 20, n).ptr; };
  put("HTTP/1.1 "sv);
  put_number(res.status);
  put(" "sv);
  put({reason.data(), reason.size()});
  put("\r\n"sv);
  for (const auto& [name, value] : res.headers) {
    if (name == "content-length"sv || name == "transfer-encoding"sv || name == "connection"sv || name == "date"sv) continue;
    if (!safe_header_text(name) || !safe_header_text(value)) continue;
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (framing.content_length) {
    put("content-length: "sv);
    put_number(*framing.content_length);
    put("\r\n"sv);
  } else if (chunked) {
    put("transfer-encoding: chunked\r\n"sv);
  }
  if (!keep_alive) {
    put("connection: close\r\n"sv);
  } else if (http10) {
    put("connection: keep-alive\r\n"sv);
  }
  put("date: "sv);
  put(date);
  put("\r\n\r\n"sv);
  head.resize(static_cast<std::size_t>(out - head.data()));
}

void set_cork(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Zero-copy file body on a plain socket: sendfile(2) on the non-blocking descriptor, waiting for
// writability whenever the socket buffer is full.
asio::awaitable<bool> send_file_range(tcp::socket& socket, const server::FileBody& file, Watch& watch,
                                      std::uint32_t stall) {
  // The flag is cached by Asio; setting it again would cost an ioctl on every response.
  if (!socket.native_non_blocking()) socket.native_non_blocking(true);
  off_t offset = static_cast<off_t>(file.offset);
  std::uint64_t left = file.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(socket.native_handle(), file.file->fd(), &offset, want);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch.expire_after(stall);  // the client has taken everything so far
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      co_return false;  // the file shrank under us or the peer went away
    }
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> send_file_copy(Stream& stream, const server::FileBody& file, Watch& watch, std::uint32_t stall) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kChunk)));
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t n = ::pread(file.file->fd(), buf.data(), want, static_cast<off_t>(offset));
    if (n <= 0) co_return false;
    watch.expire_after(stall);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(buf.data(), static_cast<std::size_t>(n)), kTuple);
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> send_stream(Stream& stream, server::BodyStream& body, bool chunked, Watch& watch,
                                  std::uint32_t stall) {
  std::vector<char> buf(kChunk);
  for (;;) {
    // Making the next piece (reading, compressing) is not the client's delay.
    watch.clear();
    std::size_t n = co_await body.read_some(buf);
    watch.expire_after(stall);
    if (n == 0) break;
    if (chunked) {
      char size_line[24];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(len)),
                                              asio::buffer(buf.data(), n), asio::buffer("\r\n", 2)};
      auto [ec, w] = co_await asio::async_write(stream, parts, kTuple);
      if (ec) co_return false;
    } else {
      auto [ec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), kTuple);
      if (ec) co_return false;
    }
  }
  if (chunked) {
    auto [ec, w] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Sends |res|. The client must take each piece within |stall| seconds, or |watch| cuts the
// connection.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, std::string& head, Response& res, bool head_request,
                                     bool keep_alive, bool http10, Watch& watch, std::uint32_t stall) {
  watch.expire_after(stall);
  auto framing = server::response_framing(res, head_request);
  auto* streamed = std::get_if<std::unique_ptr<server::BodyStream>>(&res.body);
  bool chunked = framing.send_body && !framing.content_length && streamed && *streamed && !http10;
  if (framing.send_body && !framing.content_length && !chunked) keep_alive = false;  // framed by closing
  // A HEAD answer carries the headers its GET would, the chunked framing of a body of unknown
  // length included.
  const bool chunked_head = head_request && !framing.content_length && streamed && *streamed && !http10;
  response_head(head, res, framing, keep_alive, http10, chunked || chunked_head);

  std::string_view whole;  // the answer, when it goes out as one piece
  if (!framing.send_body) {
    whole = head;
  } else if (auto* body = std::get_if<std::string>(&res.body); body && body->size() <= kJoinedBodyLimit) {
    // A small body joins the head: one contiguous buffer goes out with send(2), which costs the
    // kernel less than a two-piece sendmsg(2), and the copy is cheaper than the difference.
    head += *body;
    whole = head;
  }
  if (!whole.empty()) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // The socket nearly always takes a small answer whole. Sent here, it costs one send(2);
      // through an asynchronous write its completion would be queued and the event loop would
      // poll once more before the connection went on to read its next request.
      const ssize_t n = ::send(stream.native_handle(), whole.data(), whole.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        whole.remove_prefix(static_cast<std::size_t>(n));
        if (whole.empty()) co_return true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return false;
      }
    }
    // The rest, if any, with one write_some at a time, without the layers of Asio's composed write.
    while (!whole.empty()) {
      auto [ec, n] = co_await stream.async_write_some(asio::buffer(whole.data(), whole.size()), kTuple);
      if (ec) co_return false;
      whole.remove_prefix(n);
    }
    co_return true;
  }
  if (auto* text = std::get_if<std::string>(&res.body)) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(*text)};
    auto [ec, n] = co_await asio::async_write(stream, parts, kTuple);
    co_return !ec;
  }
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    if (auto* file = std::get_if<server::FileBody>(&res.body)) {
      // Corked, the head rides in the first full segment and the file goes out in full-sized
      // segments however sendfile(2) slices it; with no delay set, each call would otherwise
      // push its tail as a small segment. Uncorking sends what is left at once.
      set_cork(stream, true);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      const bool sent = !ec && co_await send_file_range(stream, *file, watch, stall);
      if (sent) set_cork(stream, false);
      co_return sent;
    }
  }
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (ec) co_return false;
  // Plain sockets sent their file above; TLS copies it through a buffer.
  if (auto* file = std::get_if<server::FileBody>(&res.body)) co_return co_await send_file_copy(stream, *file, watch, stall);
  if (streamed && *streamed) {
    try {
      co_return co_await send_stream(stream, **streamed, chunked, watch, stall);
    } catch (const std::exception&) {
      co_return false;  // a failing body cuts the connection: the client sees a truncated answer
    }
  }
  co_return true;
}

// Reads until |buffer| starts with a whole request head, parsing what is already buffered first
// (pipelined requests). Returns its length, or 0 when the connection ended or the head is too large
// (|too_large| tells which).
//
// |watch| bounds the wait: |idle| seconds for the first byte when |idle| is set (a kept-alive
// connection between requests), then |head| seconds from the first byte for the whole head. With
// |idle| 0 the caller has armed it already.
template <class Stream>
asio::awaitable<std::size_t> read_head(Stream& stream, InputBuffer& buffer, bool& too_large, Watch& watch,
                                       std::uint32_t idle, std::uint32_t head) {
  std::size_t scanned = 0;
  bool head_started = false;
  for (;;) {
    if (const auto skip = h1::leading_empty_lines(buffer.data()); skip > 0) {
      buffer.consume(skip);
      scanned = 0;
    }
    if (const auto end = h1::find_head_end(buffer.data(), scanned); end > 0) co_return end;
    if (buffer.size() >= kHeaderLimit) {
      too_large = true;
      co_return 0;
    }
    if (!head_started) {
      if (idle == 0 || !buffer.empty()) {
        head_started = true;
        if (idle != 0) watch.expire_after(head);  // else the caller armed it when the connection opened
      } else if (!watch.armed()) {
        watch.expire_after(idle);
      }
    }
    // Between requests a stopping server closes the connection rather than wait for another; a
    // request that has already arrived is still answered (and the connection closed after it).
    if (buffer.empty() && draining() && !watch.has_input()) co_return 0;
    auto room = buffer.prepare();
    watch.set_idle(buffer.empty());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    server::count_client_read();
    watch.set_idle(false);
    if (ec) co_return 0;  // the end of the stream, or a failure: either way the connection is over
    buffer.commit(n);
  }
}

// A refused head ends the connection: after a head that cannot be trusted, nothing that follows can.
template <class Stream>
asio::awaitable<void> send_error(Stream& stream, h1::HeadError error) {
  std::string answer = "HTTP/1.1 ";
  const auto status = static_cast<unsigned>(error);
  append_number(answer, status);
  answer += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  answer.append(reason.data(), reason.size());
  answer += "\r\ncontent-length: 0\r\nconnection: close\r\ndate: ";
  answer += http_date();
  answer += "\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(answer), kTuple);
}

// Serves requests until the connection ends. Returns true when the server chose to close after a
// complete answer, so the caller should close gracefully.
template <class Stream>
asio::awaitable<bool> serve_h1_on(server::FileServer& server, Stream& stream, std::span<const char> initial,
                                  std::string_view remote_addr, Watch& watch) {
  const auto& timeouts = server.settings().timeouts;
  InputBuffer buffer;
  std::string head;
  // One request record and one response record per connection, refilled for each request: their
  // strings keep their storage.
  server::Request request;
  Response response;
  h1::HeadInfo info;
  buffer.append(initial);
  server::count_client_read();  // |initial| was read before this count was taken
  // The first head is timed from the connection's start, later ones from their first byte.
  std::uint32_t idle = 0;
  for (;;) {
    bool too_large = false;
    const std::size_t head_length = co_await read_head(stream, buffer, too_large, watch, idle, timeouts.head);
    watch.clear();
    idle = timeouts.idle;
    if (head_length == 0) {
      if (!too_large) co_return false;
      co_await send_error(stream, h1::HeadError::TooLarge);
      co_return true;
    }
    if (auto error = h1::parse_head(buffer.data().substr(0, head_length), request, info);
        error != h1::HeadError::None) {
      co_await send_error(stream, error);
      co_return true;
    }
    buffer.consume(head_length);

    bool keep_alive = info.keep_alive;
    H1BodyReader<Stream> reader(stream, buffer, info, watch, timeouts.stall);
    request.body = &reader;
    request.reads = server::client_reads();
    // A download that may be answered from kept facts first lets the other connections ready now
    // read their requests: then one look for changes covers them all.
    if (info.head_method || request.method == "GET") {
      if (server::worker_file_cache().watched() != 0) co_await asio::post(stream.get_executor(), asio::use_awaitable);
    }
    // What needs no waiting is answered here, without the frames of a coroutine call.
    if (!server.answer_now(request, remote_addr, response)) co_await server.handle_request(request, remote_addr, response);

    if (const std::string* c = response.header("connection"); c && iequals_ascii(*c, "close")) keep_alive = false;
    if (draining()) keep_alive = false;
    if (keep_alive && !reader.done()) keep_alive = co_await drain_body(reader);
    bool written =
        co_await write_response(stream, head, response, info.head_method, keep_alive, info.http10, watch, timeouts.stall);
    watch.clear();
    // An open file or a stream is not held while the connection waits for its next request.
    if (!std::holds_alternative<std::string>(response.body)) response.body = std::monostate{};
    // A rare huge head or body, ours or the client's, is not kept for the life of the connection.
    if (head.capacity() > 16 * 1024) std::string().swap(head);
    if (auto* text = std::get_if<std::string>(&response.body);
        (text && text->capacity() > 64 * 1024) || response.headers.size() > 32) {
      response = Response{};
    }
    if (head_length > 16 * 1024) request = server::Request{};
    buffer.shrink_if_large();
    if (!written) co_return false;
    if (!keep_alive) co_return true;
    // The client sends its next request only once it has this answer: reading at once would mostly
    // find nothing and cost a system call more. Whatever else is ready on this thread runs first.
    if (buffer.empty()) co_await asio::post(stream.get_executor(), asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<bool> serve_h1(server::FileServer& server, tcp::socket& socket, std::span<const char> initial,
                               std::string_view remote_addr, Watch& watch) {
  return serve_h1_on(server, socket, initial, remote_addr, watch);
}

asio::awaitable<bool> serve_h1(server::FileServer& server, TlsStream& stream, std::span<const char> initial,
                               std::string_view remote_addr, Watch& watch) {
  return serve_h1_on(server, stream, initial, remote_addr, watch);
}

}  // namespace tovu
