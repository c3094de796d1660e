// The kernel's own struct tcp_info: the C library's copy in <netinet/tcp.h> stops before the byte
// counts, and the two headers cannot meet in one file.
#include "main/tcp_counts.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace tovu {

bool tcp_byte_counts(int fd, std::uint64_t& sent, std::uint64_t& received) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // An older kernel fills less of the struct.
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  sent = info.tcpi_bytes_acked;
  received = info.tcpi_bytes_received;
  return true;
}

}  // namespace tovu
