/*
 * Claims the listening sockets a service manager passed through LISTEN_PID and LISTEN_FDS and
 * describes them. take_activated_sockets checks the variables against this process's id, clears
 * them, and readies descriptors from kFirstActivatedFd on; activated_addrs then checks that each
 * is a listening stream socket and reads its address, keeping the first socket's port.
 */
#include "main/socket_activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/startup_error.hpp"

namespace tovu {

namespace {

// Accepts only a whole non-negative decimal: empty, "-1", "2x" and values that overflow long all
// give nullopt.
std::optional<long> parse_number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

}  // namespace

unsigned activated_socket_count(std::optional<std::string_view> listen_pid, std::optional<std::string_view> listen_fds,
                                long self_pid) {
  const auto pid = parse_number(listen_pid);
  const auto count = parse_number(listen_fds);
  if (!pid || *pid != self_pid || !count) return 0;
  // More than any service would pass: a broken value, not a reason to take every descriptor.
  if (*count > 1024) return 0;
  return static_cast<unsigned>(*count);
}

std::vector<int> take_activated_sockets() {
  // The count is read before the variables are unset, since the views point into the environment.
  const unsigned count = activated_socket_count(env("LISTEN_PID"), env("LISTEN_FDS"), static_cast<long>(::getpid()));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  std::vector<int> fds;
  for (unsigned i = 0; i < count; ++i) {
    const int fd = kFirstActivatedFd + static_cast<int>(i);
    const int fd_flags = ::fcntl(fd, F_GETFD);
    // A descriptor that fcntl cannot query is not open, and that stops startup instead of serving
    // a missing socket.
    if (fd_flags < 0) throw StartupError("Socket " + std::to_string(fd) + " passed by the service manager is not open");
    ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
    const int flags = ::fcntl(fd, F_GETFL);
    // A failure to set non-blocking is ignored, as is the result of the close-on-exec update.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    fds.push_back(fd);
  }
  return fds;
}

ActivatedAddrs activated_addrs(const std::vector<int>& fds) {
  ActivatedAddrs out;
  for (const int fd : fds) {
    const std::string refused = "Socket " + std::to_string(fd) + " passed by the service manager is not a listening TCP socket";
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) throw StartupError(refused);
    length = sizeof listening;
    // SO_ACCEPTCONN is nonzero only after listen(), so a bound but idle stream socket is refused
    // here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) throw StartupError(refused);
    sockaddr_storage address{};
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw StartupError(refused);
    args::BindAddr addr{};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      addr.v6 = false;
      std::memcpy(addr.bytes.data(), &v4.sin_addr, 4);
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      addr.v6 = true;
      std::memcpy(addr.bytes.data(), &v6.sin6_addr, 16);
      port = ntohs(v6.sin6_port);
    } else {
      throw StartupError(refused);
    }
    out.addrs.push_back(addr);
    // Only the first socket's port is kept: sockets on 8080 and 8443 give 8080.
    if (out.port == 0) out.port = port;
  }
  return out;
}

}  // namespace tovu
