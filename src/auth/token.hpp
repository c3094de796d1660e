#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/access_rules.hpp"

namespace tovu::auth {

// A download token opens one path for one user for this long.
inline constexpr std::uint64_t kTokenLifetimeMs = 259'200'000;  // 72 hours

// Hex of: Ed25519 signature (64 bytes) over "<relative path>:<expiry ms>", the expiry as 8
// big-endian bytes, then the user name. The key's seed is SHA-256 of "<user>:<stored password>",
// so tokens need no server state and die with a password change. nullopt when |user| has no
// account.
std::optional<std::string> issue_token(std::string_view user, std::string_view relative_path,
                                       const AccessRules& rules,
                                       std::chrono::system_clock::time_point now);

// The user a token was issued to, when it was issued for exactly |relative_path|, has not expired
// at |now| and carries a valid signature for that user's current password.
std::optional<std::string> verify_token(std::string_view token, std::string_view relative_path,
                                        const AccessRules& rules,
                                        std::chrono::system_clock::time_point now);

using Ed25519Seed = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// RFC 8032 Ed25519 with the key pair that |seed| (the 32-byte secret key) determines.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);
// Refuses a non-canonical S (S >= the group order) as well as a wrong signature.
bool ed25519_verify(const Ed25519Seed& seed, std::string_view message,
                    std::span<const unsigned char, 64> signature);

}  // namespace tovu::auth
