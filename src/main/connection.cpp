#include "main/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/h1_session.hpp"
#include "main/h2_session.hpp"
#include "main/handshake_turns.hpp"
#include "main/proxy_protocol.hpp"
#include "main/tcp_counts.hpp"
#include "main/watchdog.hpp"
#include "server/core/file_server.hpp"
#include "server/http/metrics.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace tovu {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long a finished TLS connection waits for the peer's close_notify.
constexpr auto kTlsCloseTimeout = std::chrono::seconds(2);
constexpr auto kLingerTimeout = std::chrono::seconds(2);

std::string peer_address(tcp::socket& socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string address = ec ? std::string() : peer.address().to_string();
  socket.set_option(tcp::no_delay(true), ec);
  return address;
}

std::shared_ptr<H2Session> make_h2_session(const asio::any_io_executor& executor,
                                           std::shared_ptr<server::FileServer> server, std::string remote_addr) {
  auto session = H2Session::create(executor, [server, remote_addr](server::Request& request) {
    return server->handle_request(request, remote_addr);
  });
  session->set_quick_handler(
      [server = std::move(server), remote_addr = std::move(remote_addr)](server::Request& request,
                                                                         server::Response& response) {
        return server->answer_now(request, remote_addr, response);
      });
  return session;
}

// Cuts a connection whose deadline passed: the pending read or write, and any later one, fails
// at once, so the connection's task ends and releases what it holds.
void cut(void* socket) {
  auto& s = *static_cast<tcp::socket*>(socket);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.cancel(ec);
}

bool has_input(void* socket) {
  boost::system::error_code ec;
  const std::size_t waiting = static_cast<tcp::socket*>(socket)->available(ec);
  return !ec && waiting > 0;
}

// Closing while the client is still sending (an unread upload) would reset the connection and
// could destroy the answer in flight. Stop sending, then read and drop what arrives for a short
// while, so the client sees the answer before the close.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (total < (1u << 20)) {
      auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
      if (read_ec) break;
      total += n;
    }
  };
  asio::steady_timer deadline(socket.get_executor(), kLingerTimeout);
  co_await (drain() || deadline.async_wait(kTuple));
}

// Takes a PROXY protocol header off the front of |socket| when one is there, and puts the client it
// names into |remote_addr|. Only for peers that are trusted balancers. The bytes are looked at
// without taking them (MSG_PEEK) and only the header is read, so what follows it (a request, a TLS
// ClientHello) stays in the socket for whoever reads next. False when the connection is to be
// dropped: a broken header, one too long, or a peer that closed or was cut by the caller's deadline.
asio::awaitable<bool> take_proxy_header(tcp::socket& socket, std::string& remote_addr) {
  std::array<char, kMaxProxyHeader> peeked;
  for (;;) {
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (wait_ec) co_return false;
    const ssize_t n = ::recv(socket.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) co_return false;
    const ProxyHeader header = parse_proxy_header(std::string_view(peeked.data(), static_cast<std::size_t>(n)));
    switch (header.status) {
      case ProxyHeader::Status::NotProxy:
        co_return true;  // a trusted balancer may speak without one (X-Forwarded-For)
      case ProxyHeader::Status::Invalid:
        co_return false;
      case ProxyHeader::Status::NeedMore: {
        // The rest is on its way (a balancer sends the header in one piece, so this is rare):
        // the socket stays readable meanwhile, so wait a moment rather than spin on it.
        asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(5));
        auto [pause_ec] = co_await pause.async_wait(kTuple);
        if (pause_ec) co_return false;
        continue;
      }
      case ProxyHeader::Status::Done: {
        const ssize_t taken = ::recv(socket.native_handle(), peeked.data(), header.length, MSG_DONTWAIT);
        if (taken != static_cast<ssize_t>(header.length)) co_return false;
        if (header.source) remote_addr = *header.source;
        co_return true;
      }
    }
  }
}

// Adds what the connection carried to the byte counters: one look at the kernel's own counts as it
// closes, rather than a count on every read and write.
void count_bytes(const server::FileServer& server, tcp::socket& socket) {
  if (!server.settings().metrics) return;
  std::uint64_t sent = 0, received = 0;
  if (!tcp_byte_counts(socket.native_handle(), sent, received)) return;
  server::metrics::add(server::metrics::kSentBytes, static_cast<std::int64_t>(sent));
  server::metrics::add(server::metrics::kReceivedBytes, static_cast<std::int64_t>(received));
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<server::FileServer> server, tcp::socket socket) {
  std::string remote_addr = peer_address(socket);
  const auto& timeouts = server->settings().timeouts;
  Watch watch(cut, &socket, has_input);
  watch.expire_after(timeouts.head);
  try {
    // Within the same deadline as the request head: a peer that stalls in its header is cut.
    const auto& proxies = server->settings().trusted_proxies;
    if (!proxies.empty() && proxies.contains(remote_addr) && !co_await take_proxy_header(socket, remote_addr)) {
      boost::system::error_code ec;
      socket.close(ec);
      co_return;
    }
    // The first bytes decide the protocol: the HTTP/2 preface, or anything else for HTTP/1.1.
    // Reading no more than the preface keeps this buffer small for the connection's lifetime.
    std::array<char, kPreface.size()> first;
    std::size_t have = 0;
    bool h2 = false;
    for (;;) {
      // A connection just accepted is not idle: its client connected to send a request, which is
      // on its way and is answered even when a stop began meanwhile (closing it unanswered would
      // fail a client that did nothing wrong; with a socket the service manager keeps, nobody
      // could retry it elsewhere). The stop's deadline still bounds a client that stays silent.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(first.data() + have, first.size() - have), kTuple);
      if (ec) break;
      have += n;
      std::size_t compared = std::min(have, kPreface.size());
      if (std::memcmp(first.data(), kPreface.data(), compared) != 0) break;
      if (have >= kPreface.size()) {
        h2 = true;
        break;
      }
    }
    std::span<const char> initial(first.data(), have);
    if (h2) {
      const server::metrics::InProgress open(server::metrics::kOpenHttp2);
      auto executor = co_await asio::this_coro::executor;
      co_await serve_h2(socket, make_h2_session(executor, server, remote_addr), initial, watch, timeouts);
    } else if (have > 0) {
      const server::metrics::InProgress open(server::metrics::kOpenHttp1);
      if (co_await serve_h1(*server, socket, initial, remote_addr, watch)) {
        watch.clear();
        co_await linger_close(socket);
      }
    }
  } catch (const std::exception&) {
    // Broken connections end quietly; nothing about one connection is logged.
  }
  count_bytes(*server, socket);
  boost::system::error_code ec;
  socket.close(ec);
}

asio::awaitable<void> serve_tls_connection(std::shared_ptr<server::FileServer> server,
                                           std::shared_ptr<asio::ssl::context> context, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string remote_addr = peer_address(socket);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kHandshakeTimeout);
  // Until the client says something the connection holds only its socket: the TLS engine and its
  // buffers (about 100 KiB with OpenSSL's) are made when the first bytes arrive, so a crowd of
  // silent connections costs neither that memory nor the time to set it up and clear it.
  auto first = co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
  if (first.index() != 0 || std::get<0>(std::get<0>(first))) {
    boost::system::error_code ec;
    socket.close(ec);
    co_return;
  }
  // A balancer's PROXY header comes before the ClientHello, within the handshake's time.
  const auto& proxies = server->settings().trusted_proxies;
  if (!proxies.empty() && proxies.contains(remote_addr)) {
    auto taken = co_await (take_proxy_header(socket, remote_addr) || timer.async_wait(kTuple));
    if (taken.index() != 0 || !std::get<0>(taken)) {
      boost::system::error_code ec;
      socket.close(ec);
      co_return;
    }
  }
  {
    // Answering the ClientHello is the costly part: it waits for this thread's turn, newest first.
    auto turn = HandshakeTurns::on_this_thread(executor).join();
    auto given = co_await (turn->timer.async_wait(kTuple) || timer.async_wait(kTuple));
    if (given.index() != 0) {
      boost::system::error_code ec;
      socket.close(ec);
      co_return;
    }
  }
  TlsStream stream(std::move(socket), *context);
  try {
    auto outcome = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTuple) || timer.async_wait(kTuple));
    const bool shook = outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
    server::metrics::add(shook ? server::metrics::kTlsHandshakes : server::metrics::kTlsHandshakeFailures);
    if (shook) {
      const auto& timeouts = server->settings().timeouts;
      Watch watch(cut, &stream.next_layer(), has_input);
      watch.expire_after(timeouts.head);
      const bool h2 = negotiated_protocol(stream) == "h2";
      const server::metrics::InProgress open(h2 ? server::metrics::kOpenHttp2Tls : server::metrics::kOpenHttp1Tls);
      if (h2) {
        co_await serve_h2(stream, make_h2_session(executor, server, remote_addr), {}, watch, timeouts);
      } else {
        co_await serve_h1(*server, stream, {}, remote_addr, watch);
      }
      watch.clear();
      // Say goodbye properly so a body framed by the connection's end is not taken for truncated.
      timer.expires_after(kTlsCloseTimeout);
      co_await (stream.async_shutdown(kTuple) || timer.async_wait(kTuple));
    }
  } catch (const std::exception&) {
    // A failed handshake or connection is dropped silently.
  }
  count_bytes(*server, stream.next_layer());
  boost::system::error_code ec;
  stream.lowest_layer().close(ec);
}

}  // namespace tovu
