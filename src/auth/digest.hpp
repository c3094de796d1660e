#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tovu::auth {

// 16 random bytes, then the process id as 4 big-endian bytes. A restart makes a new one, which
// invalidates every nonce handed out before.
using NonceSecret = std::array<unsigned char, 20>;

NonceSecret make_nonce_secret();

// The secret of this process, made at its first use (once, even under concurrent first use).
const NonceSecret& process_nonce_secret();

// Replicas behind one balancer must accept each other's nonces: they share a secret derived from
// the bytes of one file. Empty or short bytes are refused by the caller, not here.
NonceSecret nonce_secret_from(std::string_view shared_bytes);
// Makes |secret| the process secret; false when a nonce was already made with another one.
bool use_nonce_secret(const NonceSecret& secret);

// Nonces live this long from the time written into them.
inline constexpr std::uint32_t kNonceLifetimeSeconds = 604800;

// A Digest nonce: |now| (seconds since the epoch) as 8 lower-case hex digits, then the first 26
// hex digits of MD5(secret || now as 4 big-endian bytes).
std::string make_nonce(const NonceSecret& secret, std::uint32_t now);
std::string make_nonce(std::uint32_t now);  // with the process secret

enum class NonceCheck {
  Valid,
  Invalid,  // not 34 hex digits, from the future, or not made with this secret
  Expired,  // made with this secret, but 7 days ago or more
};

NonceCheck check_nonce(const NonceSecret& secret, std::string_view nonce, std::uint32_t now);
NonceCheck check_nonce(std::string_view nonce, std::uint32_t now);  // with the process secret

// Lower-case hex MD5 of |parts| joined with ":", as Digest authentication builds its hashes.
using Md5Hex = std::array<char, 32>;
Md5Hex md5_hex_joined(std::initializer_list<std::string_view> parts);
inline std::string_view view(const Md5Hex& hex) { return {hex.data(), hex.size()}; }

// Lower-case hex MD5 of |text|.
std::string md5_hex(std::string_view text);

// SHA-256 of |text|.
std::array<unsigned char, 32> sha256(std::string_view text);

}  // namespace tovu::auth
