#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "args/settings.hpp"

namespace tovu {

class Runtime;

// A listening TCP socket for (|addr|, |port|): IPv6 sockets are IPv6-only, no address reuse, backlog
// 1024, non-blocking. Throws std::system_error.
int create_listener(const args::BindAddr& addr, std::uint16_t port);

// Builds the one FileServer, binds every address and starts its accept loop on |runtime|. Throws
// StartupError ("Failed to bind `addr:port`", ...). Returns what stops the accepting: called once,
// from any thread but the accepting one, it takes the connections already waiting, closes every
// listening socket and returns when no connection will be taken any more.
std::function<void()> serve_listeners(args::Settings settings, std::shared_ptr<std::atomic<bool>> running,
                                      Runtime& runtime);

}  // namespace tovu
