/*
 * Checks the socket count against a table of variable values for process 4242, and checks address
 * extraction with real loopback sockets, including the refusals for an idle socket and a datagram
 * socket.
 */
#include "main/socket_activation.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/startup_error.hpp"

namespace tovu {
namespace {

TEST(SocketActivation, CountsSocketsPassedToThisProcessOnly) {
  struct Case {
    std::optional<std::string_view> pid;
    std::optional<std::string_view> fds;
    unsigned count;
  };
  // "42420" fails the exact id match, "" is refused by the parser, and "100000" passes parsing but
  // exceeds the 1024 cap.
  const Case cases[] = {
      {"4242", "2", 2},
      {"4242", "0", 0},
      {std::nullopt, std::nullopt, 0},
      {"4243", "2", 0},   // left over from a parent that was activated itself
      {std::nullopt, "2", 0},
      {"4242", std::nullopt, 0},
      {"4242", "-1", 0},
      {"4242", "2x", 0},
      {"42420", "2", 0},
      {"", "2", 0},
      {"4242", "100000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pid.value_or("none")) + " " + std::string(c.fds.value_or("none")));
    EXPECT_EQ(activated_socket_count(c.pid, c.fds, 4242), c.count);
  }
}

TEST(SocketActivation, NamesTheAddressOfEachListeningSocket) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick one, which getsockname then reads back for the port
  // check.
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  socklen_t length = sizeof sa;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&sa), &length);
  const ActivatedAddrs addrs = activated_addrs({listening});
  ASSERT_EQ(addrs.addrs.size(), 1u);
  EXPECT_EQ(addrs.addrs[0].to_string(), "127.0.0.1");
  EXPECT_EQ(addrs.port, ntohs(sa.sin_port));

  // A socket that does not listen (or a datagram one) is no listener to serve.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The idle socket fails the SO_ACCEPTCONN check and the datagram one fails the SO_TYPE check.
  EXPECT_THROW(activated_addrs({idle}), StartupError);
  EXPECT_THROW(activated_addrs({datagram}), StartupError);
  ::close(listening);
  ::close(idle);
  ::close(datagram);
}

}  // namespace
}  // namespace tovu
