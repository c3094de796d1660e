#pragma once

#include <cstdint>

namespace tovu {

// The bytes the kernel counted on the TCP socket |fd|: acknowledged by the peer, and received from
// it. False when the system cannot tell.
bool tcp_byte_counts(int fd, std::uint64_t& sent, std::uint64_t& received);

}  // namespace tovu
