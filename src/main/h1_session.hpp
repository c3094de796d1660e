#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tovu {

namespace server {
class FileServer;
}

// Serves one accepted connection until it ends. Never throws: broken connections end quietly.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<server::FileServer> server,
                                              boost::asio::ip::tcp::socket socket);

}  // namespace tovu
