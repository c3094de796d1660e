#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "args/settings.hpp"

namespace tovu {

// The first descriptor a service manager passes (after stdin, stdout and stderr).
inline constexpr int kFirstActivatedFd = 3;

// How many listening sockets the service manager passed, from the values of LISTEN_PID and
// LISTEN_FDS (absent: nullopt) and this process's id: none unless LISTEN_PID names this process,
// since the variables may be left over from a parent that was activated itself. Pure.
unsigned activated_socket_count(std::optional<std::string_view> listen_pid, std::optional<std::string_view> listen_fds,
                                long self_pid);

// The sockets a service manager handed over by socket activation (descriptors 3, 4, ...), made
// close-on-exec and non-blocking, with the variables removed so nothing started later takes them
// too. Empty when the process was not started that way.
std::vector<int> take_activated_sockets();

// The address and port each socket listens on, for the announce text and the listeners. Throws
// StartupError for a socket that is not a listening TCP socket.
struct ActivatedAddrs {
  std::vector<args::BindAddr> addrs;
  std::uint16_t port = 0;
};
ActivatedAddrs activated_addrs(const std::vector<int>& fds);

}  // namespace tovu
