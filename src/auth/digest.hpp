#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovu::auth {

// A Digest nonce: |now| as 8 lower-case hex digits, then the first 26 hex digits of
// MD5(secret || now as 4 big-endian bytes). The secret is random, made once per process.
std::string make_nonce(std::uint32_t now);

}  // namespace tovu::auth
