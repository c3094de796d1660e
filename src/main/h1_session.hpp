#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/tls.hpp"

namespace tovu {

namespace server {
class FileServer;
}
class Watch;

// Serves HTTP/1.1 requests on an established connection until it ends or must close; |initial|
// holds bytes already read from it. Returns true when the server chose to close after a complete
// answer, so the caller should close gracefully. Throws on transport errors. |watch| arrives armed
// for the first request head and bounds every wait on the client; when it expires it must cut the
// connection so that pending reads and writes fail.
boost::asio::awaitable<bool> serve_h1(server::FileServer& server, boost::asio::ip::tcp::socket& socket,
                                      std::span<const char> initial, std::string_view remote_addr, Watch& watch);
boost::asio::awaitable<bool> serve_h1(server::FileServer& server, TlsStream& stream, std::span<const char> initial,
                                      std::string_view remote_addr, Watch& watch);

}  // namespace tovu
