/*
 * Issues and checks stateless download tokens: each token is the hex of an Ed25519 signature over
 * the path and expiry, the expiry itself, and the user name. The signing key is never stored.
 * derive_user_key rebuilds it from SHA-256 of the user name and stored password, so issue_token
 * and verify_token must derive it the same way, and a password change or removed account voids old
 * tokens. verify_token parses the header and checks the expiry and the account before any key
 * work, and only then verifies the signature over a message rebuilt from the caller's path.
 */
#include "auth/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "auth/digest.hpp"
#include "util/utf8.hpp"

namespace tovu::auth {

namespace {

// The header is the 64-byte signature followed by the 8-byte expiry; everything after it is the
// user name.
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kHeaderSize = kSignatureSize + 8;
constexpr char kHexDigits[] = "0123456789abcdef";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Linear scan returning the first account whose name matches exactly, letter case included; the
// pointer is valid only while |rules| is unchanged.
const std::string* find_password(const AccessRules& rules, std::string_view user) {
  for (const UserAccount& account : rules.users) {
    if (account.name == user) return &account.password;
  }
  return nullptr;
}

std::uint64_t milliseconds_since_epoch(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Times before the epoch clamp to 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string signed_message(std::string_view relative_path, std::uint64_t expiry) {
  std::string message(relative_path);
  message += ':';
  // The expiry is written in decimal, and issue and verify must build the same text: path
  // "docs/a.txt" expiring at 5 gives "docs/a.txt:5".
  message += std::to_string(expiry);
  return message;
}

// The seed is the key itself: it is wiped as soon as the key object holds it.
PkeyPtr derive_key(const Ed25519Seed& seed) {
  // A null result means OpenSSL refused the 32 raw bytes as an Ed25519 private key.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
              &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key creation failed");
  return key;
}

PkeyPtr derive_user_key(std::string_view user, std::string_view password) {
  std::string input;
  // The hash input is "<user>:<password>", built in one buffer so it can be wiped after hashing.
  input.reserve(user.size() + 1 + password.size());
  input.append(user);
  input += ':';
  input.append(password);
  Ed25519Seed seed{};
  // Both buffers are wiped on success and on any exception, so neither the password nor the seed
  // lingers in freed memory.
  try {
    seed = sha256(input);
    OPENSSL_cleanse(input.data(), input.size());
    PkeyPtr key = derive_key(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
  } catch (...) {
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(seed.data(), seed.size());
    throw;
  }
}

Ed25519Signature sign_with(EVP_PKEY* key, std::string_view message) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // Ed25519 takes no digest name and signs the whole message in one call; anything but exactly 64
  // bytes of output counts as failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

// OpenSSL's Ed25519 verification refuses S >= L and compares R in constant time.
bool verify_with(EVP_PKEY* key, std::string_view message,
                 std::span<const unsigned char, 64> signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A setup failure throws, while a signature that does not verify just returns false.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    throw std::runtime_error("Ed25519 verification failed to start");
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An odd length cannot be whole bytes, so it is refused before allocating.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Either letter case decodes to the same byte, which is why an upper-cased token still
    // verifies.
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  PkeyPtr key = derive_key(seed);
  return sign_with(key.get(), message);
}

bool ed25519_verify(const Ed25519Seed& seed, std::string_view message,
                    std::span<const unsigned char, 64> signature) {
  PkeyPtr key = derive_key(seed);
  return verify_with(key.get(), message, signature);
}

std::optional<std::string> issue_token(std::string_view user, std::string_view relative_path,
                                       const AccessRules& rules,
                                       std::chrono::system_clock::time_point now) {
  const std::string* password = find_password(rules, user);
  if (password == nullptr) return std::nullopt;
  const std::uint64_t now_ms = milliseconds_since_epoch(now);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the largest value instead of wrapping, so an extreme clock still gives a
  // far-future expiry, not one in the past.
  const std::uint64_t expiry = now_ms > kMax - kTokenLifetimeMs ? kMax : now_ms + kTokenLifetimeMs;

  PkeyPtr key = derive_user_key(user, *password);
  const Ed25519Signature signature = sign_with(key.get(), signed_message(relative_path, expiry));

  std::string bytes(signature.begin(), signature.end());
  // Big-endian, top byte first: expiry 0x0102 becomes six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(expiry >> shift);
  // The name goes last with no length, so verify_token takes everything after the 72-byte header
  // as the name.
  bytes.append(user);

  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 15];
  }
  return text;
}

std::optional<std::string> verify_token(std::string_view token, std::string_view relative_path,
                                        const AccessRules& rules,
                                        std::chrono::system_clock::time_point now) {
  const std::optional<std::string> bytes = hex_decode(token);
  if (!bytes || bytes->size() < kHeaderSize) return std::nullopt;
  std::uint64_t expiry = 0;
  // Bytes 64 to 71 rebuild the expiry most significant byte first, mirroring issue_token.
  for (std::size_t i = kSignatureSize; i < kHeaderSize; ++i) {
    expiry = (expiry << 8) | static_cast<unsigned char>((*bytes)[i]);
  }
  // An expiry equal to now still passes, so a token works through its last millisecond.
  if (expiry < milliseconds_since_epoch(now)) return std::nullopt;
  std::string user = bytes->substr(kHeaderSize);
  // A name that is not valid UTF-8 is refused even when such an account exists.
  if (!is_valid_utf8(user)) return std::nullopt;
  const std::string* password = find_password(rules, user);
  // An unknown or removed account ends the check before any key derivation.
  if (password == nullptr) return std::nullopt;

  PkeyPtr key = derive_user_key(user, *password);
  const auto* signature = reinterpret_cast<const unsigned char*>(bytes->data());
  // The message uses the caller's path, not one carried in the token, so a token opens only the
  // exact path it was signed for; the name is covered through the key it selects.
  if (!verify_with(key.get(), signed_message(relative_path, expiry),
                   std::span<const unsigned char, 64>(signature, kSignatureSize))) {
    return std::nullopt;
  }
  return user;
}

}  // namespace tovu::auth
