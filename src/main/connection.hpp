#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/tls.hpp"

namespace tovu {

namespace server {
class FileServer;
}

// Serves one accepted plain connection: HTTP/2 when it opens with the HTTP/2 connection preface
// (prior knowledge), else HTTP/1.1. Never throws: broken connections end quietly.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<server::FileServer> server,
                                              boost::asio::ip::tcp::socket socket);

// Runs the TLS handshake (10 seconds at most), then serves HTTP/2 when ALPN chose "h2", else
// HTTP/1.1. A failed or late handshake drops the connection without a word. Never throws.
boost::asio::awaitable<void> serve_tls_connection(std::shared_ptr<server::FileServer> server,
                                                  std::shared_ptr<boost::asio::ssl::context> context,
                                                  boost::asio::ip::tcp::socket socket);

}  // namespace tovu
