#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "args/settings.hpp"

namespace tovu {

class Runtime;

// A listening TCP socket for (|addr|, |port|): IPv6 sockets are IPv6-only, no address reuse, backlog
// 1024, non-blocking. Throws std::system_error.
int create_listener(const args::BindAddr& addr, std::uint16_t port);

struct ListenerControls {
  // Called once, from any thread but the accepting one: takes the connections already waiting,
  // closes every listening socket and returns when no connection will be taken any more.
  std::function<void()> stop_accepting;
  // Reads the TLS certificate and key again; connections accepted from then on use them, open
  // ones keep what they have. A pair that fails to load is logged and the old one kept. Empty
  // without TLS. Not from the accepting thread.
  std::function<void()> reload_tls;
};

// Builds the one FileServer, binds every address and starts its accept loop on |runtime|. Throws
// StartupError ("Failed to bind `addr:port`", ...). With |activated| (listening sockets a service
// manager passed), those are served in place of binding, the i-th for bind_addrs[i].
ListenerControls serve_listeners(args::Settings settings, std::shared_ptr<std::atomic<bool>> running,
                                 Runtime& runtime, const std::vector<int>& activated = {});

}  // namespace tovu
