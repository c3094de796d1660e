#include "main/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_logger/process_log.hpp"
#include "main/connection.hpp"
#include "main/runtime.hpp"
#include "main/tls.hpp"
#include "server/core/file_server.hpp"
#include "server/writing/leftovers.hpp"
#include "util/startup_error.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace tovu {

namespace {

[[noreturn]] void throw_errno(int fd) {
  int err = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(err, std::generic_category());
}

constexpr int kBacklog = 1024;
// Connections taken at most in one go after a wake-up.
constexpr int kAcceptBatch = 256;

// The listeners, touched only on the thread that accepts.
struct Listeners {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  bool stopping = false;
  // The sockets were handed over by a service manager, which keeps them open: connections still
  // queued when this process stops wait there for the next one.
  bool handed_over = false;
  std::size_t loops = 0;  // accept loops still running
  // Kept once stopping and every accept loop has ended: no connection is taken after that.
  std::promise<void> stopped;

  void loop_ended() {
    if (--loops == 0 && stopping) stopped.set_value();
  }
};

// The TLS configuration a listener hands to the connections it accepts from now on. Read and
// replaced only on the accepting thread; a connection keeps the configuration it started with.
struct TlsSlot {
  std::shared_ptr<asio::ssl::context> context;
};

std::shared_ptr<asio::ssl::context> load_tls_context(const std::filesystem::path& cert,
                                                     const std::filesystem::path& key) {
  auto certs = load_certs(cert);
  auto private_key = load_private_key(key);
  return make_tls_context(certs, private_key);
}

// Each connection, TLS handshake included, runs as its own task: a client that connects and stays
// silent holds up nobody but itself.
void serve(std::shared_ptr<server::FileServer> server, const std::shared_ptr<asio::ssl::context>& tls,
           asio::io_context& worker, tcp::socket socket) {
  if (tls) {
    asio::co_spawn(worker, serve_tls_connection(std::move(server), tls, std::move(socket)), asio::detached);
  } else {
    asio::co_spawn(worker, serve_connection(std::move(server), std::move(socket)), asio::detached);
  }
}

// Accepts until the listeners stop. Connections the system had already completed by then are taken
// before the listener closes, since closing it would reset them: their clients may have sent a
// request already, and a balancer cannot tell whether such a request was served.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<Listeners> listeners,
                                  std::shared_ptr<server::FileServer> server, std::shared_ptr<TlsSlot> tls_slot,
                                  Runtime& runtime) {
  const std::shared_ptr<asio::ssl::context>& tls = tls_slot->context;
  struct Ended {
    Listeners& listeners;
    ~Ended() { listeners.loop_ended(); }
  } ended{*listeners};
  tcp::acceptor& acceptor = *listener;
  auto tuple = asio::as_tuple(asio::use_awaitable);
  // For the batches below; waiting for a connection stays asynchronous.
  boost::system::error_code blocking_ec;
  acceptor.non_blocking(true, blocking_ec);
  while (!listeners->stopping) {
    auto& worker = runtime.next_worker();
    auto [ec, socket] = co_await acceptor.async_accept(worker, tuple);
    if (!ec) {
      serve(server, tls, worker, std::move(socket));
      // What else waits in the queue is taken now. One connection per pass of the event loop
      // would keep a client that connects just after a burst of others (a crowd, or an attack)
      // waiting for a pass per connection ahead of it.
      for (int taken = 0; !blocking_ec && taken < kAcceptBatch && !listeners->stopping; ++taken) {
        auto& next = runtime.next_worker();
        tcp::socket more(next);
        boost::system::error_code more_ec;
        acceptor.accept(more, more_ec);
        if (more_ec) break;  // the queue is empty, or a failure the next asynchronous accept meets
        serve(server, tls, next, std::move(more));
      }
      continue;
    }
    if (listeners->stopping) break;
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // Out of descriptors or similar: back off a moment instead of spinning on the error.
    asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
    co_await pause.async_wait(tuple);
  }
  // No more than a full queue: clients that keep connecting meanwhile are refused, not waited for.
  // A queue the service manager keeps is left to the next process, which answers those clients
  // in full rather than taking them only to close them idle.
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  for (int taken = 0; !ec && !listeners->handed_over && taken < kBacklog; ++taken) {
    auto& worker = runtime.next_worker();
    tcp::socket socket(worker);
    acceptor.accept(socket, ec);
    if (!ec) serve(server, tls, worker, std::move(socket));
  }
  acceptor.close(ec);
}

}  // namespace

int create_listener(const args::BindAddr& addr, std::uint16_t port) {
  int family = addr.v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw_errno(fd);
  // Connections of a server that just stopped linger in TIME-WAIT for a minute; without this a
  // restart could not bind until they were gone. A port some other socket listens on still
  // refuses the bind (that needs SO_REUSEPORT, which is never set).
  int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) throw_errno(fd);
  if (addr.v6) {
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) throw_errno(fd);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, addr.bytes.data(), 16);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_errno(fd);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr.bytes.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_errno(fd);
  }
  if (::listen(fd, kBacklog) != 0) throw_errno(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(fd);
  return fd;
}

ListenerControls serve_listeners(args::Settings settings, std::shared_ptr<std::atomic<bool>> running,
                                 Runtime& runtime, const std::vector<int>& activated) {
  auto listeners = std::make_shared<Listeners>();
  listeners->handed_over = !activated.empty();
  const auto bind_addrs = settings.bind_addrs;
  const auto port = settings.port;
  const auto tls_cert = settings.tls_cert;
  const auto tls_key = settings.tls_key;
  if (tls_cert.has_value() != tls_key.has_value()) {
    throw StartupError("tls-cert and tls-key must be set together");
  }

  // Uploads write through work files; those a crash left behind are cleared once serving begins.
  const bool sweep_leftovers = settings.allow_upload && !settings.path_is_file;
  const auto serve_path = settings.serve_path;
  const auto leftover_age = server::leftover_age(settings.timeouts.stall);
  auto sweeps_running = running;
  auto server = std::make_shared<server::FileServer>(std::move(settings), std::move(running), runtime.blocking_pool());
  std::vector<std::shared_ptr<TlsSlot>> tls_slots;
  // Sockets handed over by the service manager are served as they are; bind_addrs then names them.
  for (std::size_t i = 0; i < bind_addrs.size(); ++i) {
    const auto& addr = bind_addrs[i];
    int fd;
    if (i < activated.size()) {
      fd = activated[i];
    } else {
      try {
        fd = create_listener(addr, port);
      } catch (const std::system_error& e) {
        throw StartupError("Failed to bind `" + addr.to_string() + ":" + std::to_string(port) + "`",
                           {e.code().message()});
      }
    }
    auto acceptor = std::make_shared<tcp::acceptor>(runtime.acceptor_context());
    acceptor->assign(addr.v6 ? tcp::v6() : tcp::v4(), fd);
    listeners->acceptors.push_back(acceptor);
    auto tls = std::make_shared<TlsSlot>();
    // Read again for every address, so each listener has its own configuration.
    if (tls_cert) tls->context = load_tls_context(*tls_cert, *tls_key);
    tls_slots.push_back(tls);
    ++listeners->loops;
    asio::co_spawn(runtime.acceptor_context(),
                   accept_loop(std::move(acceptor), listeners, server, std::move(tls), runtime), asio::detached);
  }
  if (sweep_leftovers) {
    server::start_leftover_sweeps(runtime.blocking_pool(), serve_path, leftover_age, std::move(sweeps_running));
  }
  // Each accept loop wakes, takes what is already waiting and closes its listener; the connections
  // it took are handed to their workers before this returns.
  ListenerControls controls;
  controls.stop_accepting = [listeners, &context = runtime.acceptor_context()] {
    std::future<void> stopped = listeners->stopped.get_future();
    asio::post(context, [listeners] {
      listeners->stopping = true;
      if (listeners->loops == 0) listeners->stopped.set_value();
      for (auto& acceptor : listeners->acceptors) {
        boost::system::error_code ec;
        acceptor->cancel(ec);
      }
    });
    stopped.wait();
  };
  if (tls_cert) {
    controls.reload_tls = [tls_slots = std::move(tls_slots), cert = *tls_cert, key = *tls_key,
                           &context = runtime.acceptor_context()] {
      // Every listener's new configuration is built before any is switched: a pair that fails to
      // load leaves all of them on the old one.
      std::vector<std::shared_ptr<asio::ssl::context>> fresh;
      try {
        for (std::size_t i = 0; i < tls_slots.size(); ++i) fresh.push_back(load_tls_context(cert, key));
      } catch (const StartupError& e) {
        std::string message = "Failed to reload the TLS certificate and key, kept the ones in use: " + std::string(e.what());
        for (const auto& cause : e.causes()) message += ": " + cause;
        http_logger::write_record(http_logger::Level::Error, "tovu::server", message);
        return;
      }
      asio::post(context, [tls_slots, fresh = std::move(fresh)] {
        for (std::size_t i = 0; i < tls_slots.size(); ++i) tls_slots[i]->context = fresh[i];
      });
      http_logger::write_record(http_logger::Level::Info, "tovu::server",
                                "Reloaded the TLS certificate and key from `" + cert.string() + "`");
    };
  }
  return controls;
}

}  // namespace tovu
