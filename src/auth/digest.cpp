#include "auth/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace tovu::auth {

namespace {

constexpr std::size_t kNonceHeadLength = 8;
constexpr std::size_t kNonceTailLength = 26;
constexpr char kHexDigits[] = "0123456789abcdef";

// Fetched once and kept for the life of the process: an implicit fetch on every digest costs
// more than hashing a short text.
const EVP_MD* md5() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw std::runtime_error("MD5 is not available");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available");
  return md;
}

// |out| receives 2 * |length| lower-case hex digits.
void append_hex(std::string& out, const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
}

std::string nonce_tail(const NonceSecret& secret, std::uint32_t t) {
  unsigned char input[sizeof(NonceSecret) + 4];
  std::copy(secret.begin(), secret.end(), input);
  input[20] = static_cast<unsigned char>(t >> 24);
  input[21] = static_cast<unsigned char>(t >> 16);
  input[22] = static_cast<unsigned char>(t >> 8);
  input[23] = static_cast<unsigned char>(t);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input, sizeof input, digest, &length, md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  std::string out;
  out.reserve(2 * length);
  append_hex(out, digest, length);
  out.resize(kNonceTailLength);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

NonceSecret make_nonce_secret() {
  NonceSecret secret{};
  if (RAND_bytes(secret.data(), 16) != 1) throw std::runtime_error("Failed to create the nonce secret");
  const auto pid = static_cast<std::uint32_t>(::getpid());
  secret[16] = static_cast<unsigned char>(pid >> 24);
  secret[17] = static_cast<unsigned char>(pid >> 16);
  secret[18] = static_cast<unsigned char>(pid >> 8);
  secret[19] = static_cast<unsigned char>(pid);
  return secret;
}

const NonceSecret& process_nonce_secret() {
  static NonceSecret secret;
  static std::once_flag once;
  std::call_once(once, [] { secret = make_nonce_secret(); });
  return secret;
}

std::string make_nonce(const NonceSecret& secret, std::uint32_t now) {
  const unsigned char head[4] = {static_cast<unsigned char>(now >> 24),
                                 static_cast<unsigned char>(now >> 16),
                                 static_cast<unsigned char>(now >> 8),
                                 static_cast<unsigned char>(now)};
  std::string out;
  out.reserve(kNonceHeadLength + kNonceTailLength);
  append_hex(out, head, sizeof head);
  out += nonce_tail(secret, now);
  return out;
}

std::string make_nonce(std::uint32_t now) { return make_nonce(process_nonce_secret(), now); }

NonceCheck check_nonce(const NonceSecret& secret, std::string_view nonce, std::uint32_t now) {
  if (nonce.size() != kNonceHeadLength + kNonceTailLength) return NonceCheck::Invalid;
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const int v = hex_value(nonce[i]);
    if (v < 0) return NonceCheck::Invalid;
    if (i < kNonceHeadLength) t = (t << 4) | static_cast<std::uint32_t>(v);
  }
  if (now < t) return NonceCheck::Invalid;
  // The tail is compared as written: an upper-case tail is not one this server made.
  const std::string expected = nonce_tail(secret, t);
  if (CRYPTO_memcmp(expected.data(), nonce.data() + kNonceHeadLength, kNonceTailLength) != 0) {
    return NonceCheck::Invalid;
  }
  if (now - t >= kNonceLifetimeSeconds) return NonceCheck::Expired;
  return NonceCheck::Valid;
}

NonceCheck check_nonce(std::string_view nonce, std::uint32_t now) {
  return check_nonce(process_nonce_secret(), nonce, now);
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  std::string out;
  out.reserve(2 * length);
  append_hex(out, digest, length);
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

}  // namespace tovu::auth
