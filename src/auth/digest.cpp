#include "auth/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace tovu::auth {

namespace {

const std::array<unsigned char, 32>& nonce_secret() {
  static std::array<unsigned char, 32> secret;
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      throw std::runtime_error("Failed to create the nonce secret");
    }
  });
  return secret;
}

std::string nonce_tail(std::uint32_t t) {
  const auto& secret = nonce_secret();
  unsigned char input[36];
  std::copy(secret.begin(), secret.end(), input);
  input[32] = static_cast<unsigned char>(t >> 24);
  input[33] = static_cast<unsigned char>(t >> 16);
  input[34] = static_cast<unsigned char>(t >> 8);
  input[35] = static_cast<unsigned char>(t);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input, sizeof input, digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len && out.size() < 26; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  out.resize(26);
  return out;
}

}  // namespace

std::string make_nonce(std::uint32_t now) {
  char head[9];
  std::snprintf(head, sizeof head, "%08x", now);
  return std::string(head, 8) + nonce_tail(now);
}

}  // namespace tovu::auth
