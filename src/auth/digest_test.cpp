/*
 * Checks MD5 hex output against known digests and the joining rule of md5_hex_joined, then the
 * nonce format and each outcome of check_nonce under the process secret. kIssued is a fixed time,
 * so no result depends on the clock.
 */
#include "auth/digest.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tovu::auth {
namespace {

constexpr std::uint32_t kIssued = 1'700'000'000;

TEST(Md5Hex, KnownDigestsAndJoinedParts) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // An empty middle part still adds both separators, so the joined hash equals the hash of the
  // text with two colons.
  EXPECT_EQ(std::string(view(md5_hex_joined({"a", "", "c"}))), md5_hex("a::c"));
  EXPECT_EQ(std::string(view(md5_hex_joined({"abc"}))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Nonce, ShapeAndTime) {
  const std::string nonce = make_nonce(kIssued);
  ASSERT_EQ(nonce.size(), 34u);
  EXPECT_EQ(nonce.substr(0, 8), "6553f100");  // 1'700'000'000 in hex
  for (char c : nonce) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << nonce;
  // The same secret and time give the same nonce, since nothing random enters after the secret is
  // drawn.
  EXPECT_EQ(make_nonce(kIssued), nonce);
  // Only the tails are compared, because the heads differ by construction.
  EXPECT_NE(make_nonce(kIssued + 1).substr(8), nonce.substr(8));
}

TEST(Nonce, Checks) {
  const std::string nonce = make_nonce(kIssued);
  std::string upper_tail = nonce;
  for (std::size_t i = 8; i < upper_tail.size(); ++i) {
    upper_tail[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_tail[i])));
  }
  std::string upper_head = nonce;  // the time may be written in either case
  upper_head.replace(0, 8, "6553F100");
  std::string other_tail = nonce;
  // Swaps one tail character for another digit, so the length and alphabet stay valid and only the
  // tail comparison can refuse it.
  other_tail[20] = other_tail[20] == '0' ? '1' : '0';
  std::string moved_time = nonce;  // a tail made for another time
  // 0x6553f0ff is one second before kIssued: valid hex and in the past, yet the tail was made for
  // kIssued.
  moved_time.replace(0, 8, "6553f0ff");

  struct Case {
    const char* name;
    std::string nonce;
    std::uint32_t now;
    NonceCheck expected;
  };
  // The upper-case tail case expects Valid only when the tail has no letters, since toupper then
  // changes nothing.
  const Case cases[] = {
      {"fresh", nonce, kIssued, NonceCheck::Valid},
      {"just under 7 days", nonce, kIssued + kNonceLifetimeSeconds - 1, NonceCheck::Valid},
      {"7 days", nonce, kIssued + kNonceLifetimeSeconds, NonceCheck::Expired},
      {"from the future", nonce, kIssued - 1, NonceCheck::Invalid},
      {"33 characters", nonce.substr(0, 33), kIssued, NonceCheck::Invalid},
      {"35 characters", nonce + "0", kIssued, NonceCheck::Invalid},
      {"empty", "", kIssued, NonceCheck::Invalid},
      {"not hex", "g" + nonce.substr(1), kIssued, NonceCheck::Invalid},
      {"upper-case head", upper_head, kIssued, NonceCheck::Valid},
      {"upper-case tail", upper_tail, kIssued, upper_tail == nonce ? NonceCheck::Valid : NonceCheck::Invalid},
      {"changed tail", other_tail, kIssued, NonceCheck::Invalid},
      {"time rewritten", moved_time, kIssued, NonceCheck::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_nonce(c.nonce, c.now), c.expected);
  }
}

TEST(Nonce, AnotherProcessSecretIsRefused) {
  // Each process draws its own secret, so a nonce from an earlier run is refused.
  const NonceSecret earlier_run = make_nonce_secret();
  // Two equal random 16-byte draws would make the refusal below prove nothing.
  ASSERT_NE(earlier_run, process_nonce_secret());
  EXPECT_EQ(check_nonce(earlier_run, make_nonce(earlier_run, kIssued), kIssued), NonceCheck::Valid);
  // The one-argument overload uses the process secret, which differs, so the same nonce is Invalid
  // rather than Expired.
  EXPECT_EQ(check_nonce(make_nonce(earlier_run, kIssued), kIssued), NonceCheck::Invalid);
}

}  // namespace
}  // namespace tovu::auth
