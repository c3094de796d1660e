#include "main/h1_session.hpp"

// Beast's parser trips a false "may be used uninitialized" in optimised builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/sendfile.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory_resource>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "main/http_fields.hpp"
#include "server/file_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tovu {

namespace {

using namespace std::string_view_literals;

using server::Response;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The parser keeps each header field in its own allocation; they come from an arena the
// connection empties after every request instead of from malloc one by one.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = http::request_parser<http::buffer_body, FieldAllocator>;
// Request heads may be large (long cookies, many WebDAV headers).
constexpr std::uint32_t kHeaderLimit = 1 << 20;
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

template <class Stream>
class H1BodyReader final : public server::BodyReader {
 public:
  H1BodyReader(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
               bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    if (parser_.is_done() || out.empty()) co_return 0;
    if (expect_continue_ && !continue_sent_) {
      // The client waits for this before sending the body; send it only once the body is wanted,
      // so a refused upload never makes the client send it.
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) throw boost::system::system_error(ec);
    }
    auto& body = parser_.get().body();
    for (;;) {
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      std::size_t got = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
};

// Reads and drops what is left of a request body when it is small, so keep-alive survives a
// handler that answered without reading it. Returns false when the connection must close.
template <class Stream>
asio::awaitable<bool> drain_body(H1BodyReader<Stream>& reader, Parser& parser) {
  if (reader.continue_pending()) co_return false;
  auto length = parser.content_length_remaining();
  if (!length || *length > kDrainLimit) co_return false;
  std::array<char, 8192> scratch;
  try {
    while (!parser.is_done()) {
      if (co_await reader.read_some(scratch) == 0 && !parser.is_done()) co_return false;
    }
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

// Writes the head into |head|, which the connection reuses from one response to the next.
void response_head(std::string& head, const Response& res, const server::Framing& framing, bool keep_alive,
                   bool http10, bool chunked) {
  head.clear();
  head += "HTTP/1.1 "sv;
  append_number(head, res.status);
  head += ' ';
  auto reason = http::obsolete_reason(http::int_to_status(res.status));
  head.append(reason.data(), reason.size());
  head += "\r\n"sv;
  for (const auto& [name, value] : res.headers) {
    if (name == "content-length"sv || name == "transfer-encoding"sv || name == "connection"sv || name == "date"sv) continue;
    if (!safe_header_text(name) || !safe_header_text(value)) continue;
    head += name;
    head += ": "sv;
    head += value;
    head += "\r\n"sv;
  }
  if (framing.content_length) {
    head += "content-length: "sv;
    append_number(head, *framing.content_length);
    head += "\r\n"sv;
  } else if (chunked) {
    head += "transfer-encoding: chunked\r\n"sv;
  }
  if (!keep_alive) {
    head += "connection: close\r\n"sv;
  } else if (http10) {
    head += "connection: keep-alive\r\n"sv;
  }
  head += "date: "sv;
  head += http_date();
  head += "\r\n\r\n"sv;
}

void set_cork(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Zero-copy file body on a plain socket: sendfile(2) on the non-blocking descriptor, waiting for
// writability whenever the socket buffer is full.
asio::awaitable<bool> send_file_range(tcp::socket& socket, const server::FileBody& file) {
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
asio::awaitable<bool> send_file_copy(Stream& stream, const server::FileBody& file) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(file.length, kChunk)));
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t n = ::pread(file.file->fd(), buf.data(), want, static_cast<off_t>(offset));
    if (n <= 0) co_return false;
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(buf.data(), static_cast<std::size_t>(n)), kTuple);
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> send_stream(Stream& stream, server::BodyStream& body, bool chunked) {
  std::vector<char> buf(kChunk);
  for (;;) {
    std::size_t n = co_await body.read_some(buf);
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

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, std::string& head, Response& res, bool head_request,
                                     bool keep_alive, bool http10) {
  auto framing = server::response_framing(res, head_request);
  auto* streamed = std::get_if<std::unique_ptr<server::BodyStream>>(&res.body);
  bool chunked = framing.send_body && !framing.content_length && streamed && *streamed && !http10;
  if (framing.send_body && !framing.content_length && !chunked) keep_alive = false;  // framed by closing
  response_head(head, res, framing, keep_alive, http10, chunked);

  if (!framing.send_body) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
    co_return !ec;
  }
  if (auto* text = std::get_if<std::string>(&res.body)) {
    // A small body joins the head: one contiguous buffer goes out with send(2), which costs the
    // kernel less than a two-piece sendmsg(2), and the copy is cheaper than the difference.
    if (text->size() <= kJoinedBodyLimit) {
      head += *text;
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      co_return !ec;
    }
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
      const bool sent = !ec && co_await send_file_range(stream, *file);
      if (sent) set_cork(stream, false);
      co_return sent;
    }
  }
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (ec) co_return false;
  // Plain sockets sent their file above; TLS copies it through a buffer.
  if (auto* file = std::get_if<server::FileBody>(&res.body)) co_return co_await send_file_copy(stream, *file);
  if (streamed && *streamed) {
    try {
      co_return co_await send_stream(stream, **streamed, chunked);
    } catch (const std::exception&) {
      co_return false;  // a failing body cuts the connection: the client sees a truncated answer
    }
  }
  co_return true;
}

// Reads until |parser| has a whole request head, parsing what is already buffered first (pipelined
// requests). The same as Beast's header read, without its layers of composed operations, which
// cost more than the parsing on a small request.
template <class Stream>
asio::awaitable<boost::system::error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                     Parser& parser) {
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_header_done()) co_return boost::system::error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

template <class Stream>
asio::awaitable<void> send_bad_request(Stream& stream) {
  static constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(kBadRequest), kTuple);
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Serves requests until the connection ends. Returns true when the server chose to close after a
// complete answer, so the caller should close gracefully.
template <class Stream>
asio::awaitable<bool> serve_h1_on(server::FileServer& server, Stream& stream, std::span<const char> initial,
                                  std::string_view remote_addr) {
  beast::flat_buffer buffer;
  std::string head;
  // One request record per connection, refilled for each request: its strings keep their storage.
  server::Request request;
  std::array<std::byte, 1024> arena_space;
  std::pmr::monotonic_buffer_resource arena(arena_space.data(), arena_space.size());
  if (!initial.empty()) {
    buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial.data(), initial.size())));
  }
  for (;;) {
    arena.release();
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&arena)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    if (auto ec = co_await read_head(stream, buffer, parser)) {
      if (!is_parse_error(ec)) co_return false;
      co_await send_bad_request(stream);
      co_return true;
    }
    auto& msg = parser.get();
    // The strings are assigned, not built anew, so their storage is reused.
    request.method.assign(msg.method_string());
    request.target.assign(msg.target());
    std::size_t count = 0;
    std::size_t head_bytes = request.target.size();
    for (const auto& field : msg) {
      if (count == request.headers.size()) request.headers.emplace_back();
      auto& [name, value] = request.headers[count++];
      name.assign(field.name_string());
      for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      value.assign(field.value());
      head_bytes += name.size() + value.size();
    }
    request.headers.resize(count);
    const bool http10 = msg.version() < 11;
    const bool expect_continue = !http10 && beast::iequals(msg[http::field::expect], "100-continue");
    const bool head_request = msg.method() == http::verb::head;
    bool keep_alive = msg.keep_alive();

    H1BodyReader<Stream> reader(stream, buffer, parser, expect_continue);
    request.body = &reader;
    Response response = co_await server.handle_request(request, remote_addr);

    if (const std::string* c = response.header("connection"); c && beast::iequals(*c, "close")) keep_alive = false;
    if (keep_alive && !parser.is_done()) keep_alive = co_await drain_body(reader, parser);
    bool written = co_await write_response(stream, head, response, head_request, keep_alive, http10);
    // A rare huge head, ours or the client's, is not kept for the life of the connection.
    if (head.capacity() > 16 * 1024) std::string().swap(head);
    if (head_bytes > 16 * 1024) request = server::Request{};
    if (!written) co_return false;
    if (!keep_alive) co_return true;
  }
}

}  // namespace

asio::awaitable<bool> serve_h1(server::FileServer& server, tcp::socket& socket, std::span<const char> initial,
                               std::string_view remote_addr) {
  return serve_h1_on(server, socket, initial, remote_addr);
}

asio::awaitable<bool> serve_h1(server::FileServer& server, TlsStream& stream, std::span<const char> initial,
                               std::string_view remote_addr) {
  return serve_h1_on(server, stream, initial, remote_addr);
}

}  // namespace tovu
