/*
 * Builds and checks stateless Digest nonces, and computes the MD5 and SHA-256 hashes the
 * authentication code needs, all through one helper that feeds parts into a per-thread OpenSSL
 * context. A nonce is the issue time in hex followed by part of a keyed MD5 over the secret and
 * that time, so check_nonce can recompute the tail from the head alone. The process secret lives
 * in one global guarded by a once flag. Whichever of process_nonce_secret and use_nonce_secret
 * runs first fixes it, and afterwards the other can only read it.
 */
#include "auth/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tovu::auth {

namespace {

// 34 characters in all: 8 hex digits hold a 32-bit time exactly, and the tail keeps 26 of the 32
// hex digits of MD5.
constexpr std::size_t kNonceHeadLength = 8;
constexpr std::size_t kNonceTailLength = 26;
constexpr char kHexDigits[] = "0123456789abcdef";

// Fetched once and kept for the life of the process, with one context per thread: an implicit
// fetch or a fresh context per digest costs as much as hashing a short text.
const EVP_MD* fetched(const char* name) {
  // A null library context and null property query pick the algorithm from the default library
  // context.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string(name) + " is not available");
  return md;
}

const EVP_MD* md5() {
  // A function-local static is initialised once even under concurrent first calls; if the fetch
  // throws, the static stays uninitialised and the next call tries again.
  static const EVP_MD* const md = fetched("MD5");
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* const md = fetched("SHA256");
  return md;
}

EVP_MD_CTX* thread_context() {
  // thread_local gives each thread its own context, so digest_parts needs no lock; a failed
  // allocation leaves a null pointer that stays null for that thread, so every later call on it
  // throws.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                               &EVP_MD_CTX_free);
  if (!ctx) throw std::runtime_error("Out of memory for a digest");
  return ctx.get();
}

// Hashes |parts| with |separator| between them into |out|, which holds the size of |md|. The
// final step wipes the buffered input, which may hold a password.
void digest_parts(const EVP_MD* md, std::initializer_list<std::string_view> parts,
                  std::string_view separator, unsigned char* out) {
  EVP_MD_CTX* ctx = thread_context();
  // Init_ex2 resets the reused context, so no state from an earlier digest on this thread carries
  // over.
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  bool first = true;
  for (std::string_view part : parts) {
    // The separator goes only between parts: parts "a", "", "c" with ":" hash the text "a::c", and
    // an empty separator just concatenates.
    if (!first) ok = ok && EVP_DigestUpdate(ctx, separator.data(), separator.size()) == 1;
    first = false;
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &length) == 1;
  // Any failed step short-circuits the rest through |ok|, and a reported length other than the
  // algorithm's size counts as failure too.
  if (!ok || length != static_cast<unsigned int>(EVP_MD_get_size(md))) {
    throw std::runtime_error("Digest failed");
  }
}

Md5Hex to_hex(const std::array<unsigned char, 16>& digest) {
  Md5Hex hex;
  for (std::size_t i = 0; i < 16; ++i) {
    // High nibble first, lower-case: the byte 0xa7 becomes 'a' then '7'.
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  return hex;
}

// The first 26 characters are the nonce's tail.
Md5Hex nonce_digest(const NonceSecret& secret, std::uint32_t t) {
  // Big-endian bytes make the hash independent of host byte order, so machines sharing a secret
  // agree on a tail.
  const unsigned char time[4] = {static_cast<unsigned char>(t >> 24),
                                 static_cast<unsigned char>(t >> 16),
                                 static_cast<unsigned char>(t >> 8), static_cast<unsigned char>(t)};
  std::array<unsigned char, 16> digest;
  // No separator: the secret's 20 bytes are followed directly by the 4 time bytes.
  digest_parts(md5(),
               {std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                std::string_view(reinterpret_cast<const char*>(time), sizeof time)},
               {}, digest.data());
  return to_hex(digest);
}

// Accepts both letter cases; check_nonce depends on that only for the time head, because the tail
// is compared byte for byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

NonceSecret make_nonce_secret() {
  NonceSecret secret{};
  // Only the first 16 bytes are random; the last 4 get the process id below.
  if (RAND_bytes(secret.data(), 16) != 1) throw std::runtime_error("Failed to create the nonce secret");
  const auto pid = static_cast<std::uint32_t>(::getpid());
  secret[16] = static_cast<unsigned char>(pid >> 24);
  secret[17] = static_cast<unsigned char>(pid >> 16);
  secret[18] = static_cast<unsigned char>(pid >> 8);
  secret[19] = static_cast<unsigned char>(pid);
  return secret;
}

namespace {
// Written only inside call_once, so after the first call returns, every thread reads a fixed value
// without a lock.
NonceSecret g_secret;
std::once_flag g_secret_made;
}  // namespace

const NonceSecret& process_nonce_secret() {
  std::call_once(g_secret_made, [] { g_secret = make_nonce_secret(); });
  return g_secret;
}

NonceSecret nonce_secret_from(std::string_view shared_bytes) {
  const auto digest = sha256(shared_bytes);
  NonceSecret secret{};
  // Keeps the first 20 of the 32 SHA-256 bytes, so every replica reading the same bytes gets the
  // same secret.
  std::copy_n(digest.begin(), secret.size(), secret.begin());
  return secret;
}

bool use_nonce_secret(const NonceSecret& secret) {
  // The lambda runs only if no secret was set yet; otherwise the comparison reports whether the
  // secret fixed earlier, random or given, matches this one.
  std::call_once(g_secret_made, [&] { g_secret = secret; });
  return g_secret == secret;
}

std::string make_nonce(const NonceSecret& secret, std::uint32_t now) {
  std::string out(kNonceHeadLength + kNonceTailLength, '0');
  for (std::size_t i = 0; i < kNonceHeadLength; ++i) {
    // Digit i takes bits 31-4i down to 28-4i, most significant first: now = 0x2a gives "0000002a".
    out[i] = kHexDigits[(now >> (28 - 4 * i)) & 15];
  }
  const Md5Hex tail = nonce_digest(secret, now);
  std::copy_n(tail.begin(), kNonceTailLength, out.begin() + kNonceHeadLength);
  return out;
}

std::string make_nonce(std::uint32_t now) { return make_nonce(process_nonce_secret(), now); }

NonceCheck check_nonce(const NonceSecret& secret, std::string_view nonce, std::uint32_t now) {
  // Every character, the tail included, must be hex before any hashing is done.
  if (nonce.size() != kNonceHeadLength + kNonceTailLength) return NonceCheck::Invalid;
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const int v = hex_value(nonce[i]);
    if (v < 0) return NonceCheck::Invalid;
    // Only the first 8 digits build the time; the other 26 are only validated here.
    if (i < kNonceHeadLength) t = (t << 4) | static_cast<std::uint32_t>(v);
  }
  // A time ahead of |now| is refused before the subtraction below, which would otherwise wrap
  // around.
  if (now < t) return NonceCheck::Invalid;
  // The tail is compared as written: an upper-case tail is not one this server made.
  const Md5Hex expected = nonce_digest(secret, t);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a tail matched.
  if (CRYPTO_memcmp(expected.data(), nonce.data() + kNonceHeadLength, kNonceTailLength) != 0) {
    return NonceCheck::Invalid;
  }
  // Expired is reported only for a genuine tail, so a made-up nonce never reads as merely expired;
  // exactly 604800 seconds old is already Expired.
  if (now - t >= kNonceLifetimeSeconds) return NonceCheck::Expired;
  return NonceCheck::Valid;
}

NonceCheck check_nonce(std::string_view nonce, std::uint32_t now) {
  return check_nonce(process_nonce_secret(), nonce, now);
}

Md5Hex md5_hex_joined(std::initializer_list<std::string_view> parts) {
  std::array<unsigned char, 16> digest;
  digest_parts(md5(), parts, ":", digest.data());
  return to_hex(digest);
}

std::string md5_hex(std::string_view text) {
  std::array<unsigned char, 16> digest;
  digest_parts(md5(), {text}, {}, digest.data());
  // Copies the fixed-size hex array into a string for callers that want one.
  return std::string(view(to_hex(digest)));
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  digest_parts(sha256_md(), {text}, {}, digest.data());
  return digest;
}

}  // namespace tovu::auth
