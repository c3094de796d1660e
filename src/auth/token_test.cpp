/*
 * Checks the Ed25519 wrappers against an RFC 8032 vector and a non-canonical S, then token layout,
 * determinism and each refusal of verify_token. rules_with builds two accounts, one with a chosen
 * password, so tests can change or remove the password behind an issued token. kIssued carries a
 * millisecond part so the expiry arithmetic shows in the layout test.
 */
#include "auth/token.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

namespace tovu::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

const system_clock::time_point kIssued{milliseconds(1'700'000'000'123)};

// Reads 64 hex digits into 32 bytes, two digits per byte, without checking its input.
std::array<unsigned char, 32> bytes32(std::string_view hex) {
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// Lower-case hex, the same form issue_token writes and the expected vector uses.
std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

AccessRules rules_with(std::string password) {
  AccessRules rules;
  rules.no_rules = false;
  rules.anonymous.reset();
  rules.users.push_back({"alice", std::move(password), PathPermTree{Permission::ReadWrite, {}}});
  // A non-ASCII name checks that the user name travels as raw UTF-8 bytes and passes the UTF-8
  // check on verify.
  rules.users.push_back({"Élise", "pw", PathPermTree{Permission::ReadOnly, {}}});
  return rules;
}

TEST(Ed25519, Rfc8032TestVector1) {
  const auto seed = bytes32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519Signature signature = ed25519_sign(seed, "");
  EXPECT_EQ(hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(seed, "", signature));
  EXPECT_FALSE(ed25519_verify(seed, "x", signature));
}

TEST(Ed25519, RefusesNonCanonicalS) {
  // S + L verifies under the equation but is not the canonical encoding.
  const auto seed = bytes32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519Signature signature = ed25519_sign(seed, "message");
  const auto order = bytes32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {  // little-endian addition
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  // A carry out of the top byte would mean the sum no longer fits 32 bytes, and the test would not
  // check what it means to.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(seed, "message", signature));
}

TEST(Token, LayoutAndDeterminism) {
  const AccessRules rules = rules_with("secret");
  const auto token = issue_token("alice", "docs/a.txt", rules, kIssued);
  ASSERT_TRUE(token);
  // 144 hex digits for the 72-byte header, plus two per byte of "alice".
  EXPECT_EQ(token->size(), 144u + 2 * 5);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Expiry 1'700'000'000'123 + 259'200'000 = 1'700'259'200'123 ms, big-endian.
  EXPECT_EQ(token->substr(128, 16), "0000018bdf587c7b");
  EXPECT_EQ(token->substr(144), "616c696365");  // "alice"
  // Ed25519 signing is deterministic, so the same inputs give the same token.
  EXPECT_EQ(issue_token("alice", "docs/a.txt", rules, kIssued), token);
  EXPECT_FALSE(issue_token("nobody", "docs/a.txt", rules, kIssued));
}

TEST(Token, OpensOnlyItsPathForItsLifetime) {
  const AccessRules rules = rules_with("secret");
  const std::string token = *issue_token("alice", "docs/a.txt", rules, kIssued);
  const std::string unicode = *issue_token("Élise", "docs", rules, kIssued);
  const milliseconds lifetime(kTokenLifetimeMs);

  struct Case {
    const char* name;
    std::string token;
    std::string path;
    system_clock::time_point now;
    std::optional<std::string> user;
  };
  auto changed_at = [&](std::size_t i) {
    std::string t = token;
    // Swapping a digit keeps the token valid hex of the same length, so only the signature or the
    // parsed fields can refuse it.
    t[i] = t[i] == '0' ? '1' : '0';
    return t;
  };
  // Hex offsets 0-63 are R, 64-127 S, 128-143 the expiry and 144 onward the user, so indices 3,
  // 100, 140 and 150 each hit a different field; "truncated" leaves 71 bytes, one short of the
  // header.
  const Case cases[] = {
      {"issued", token, "docs/a.txt", kIssued, "alice"},
      {"upper-case hex", [&] {
         std::string t = token;
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }(), "docs/a.txt", kIssued, "alice"},
      {"unicode user", unicode, "docs", kIssued, "Élise"},
      {"last millisecond", token, "docs/a.txt", kIssued + lifetime, "alice"},
      {"one millisecond late", token, "docs/a.txt", kIssued + lifetime + milliseconds(1), std::nullopt},
      {"other path", token, "docs/b.txt", kIssued, std::nullopt},
      {"other letter case", token, "Docs/a.txt", kIssued, std::nullopt},
      {"parent folder", token, "docs", kIssued, std::nullopt},
      {"R changed", changed_at(3), "docs/a.txt", kIssued, std::nullopt},
      {"S changed", changed_at(100), "docs/a.txt", kIssued, std::nullopt},
      {"expiry changed", changed_at(140), "docs/a.txt", kIssued, std::nullopt},
      {"user changed", changed_at(150), "docs/a.txt", kIssued, std::nullopt},
      {"odd length", token + "0", "docs/a.txt", kIssued, std::nullopt},
      {"not hex", "x" + token.substr(1), "docs/a.txt", kIssued, std::nullopt},
      {"header only", token.substr(0, 144), "docs/a.txt", kIssued, std::nullopt},
      {"truncated", token.substr(0, 142), "docs/a.txt", kIssued, std::nullopt},
      {"empty", "", "docs/a.txt", kIssued, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_token(c.token, c.path, rules, c.now), c.user);
  }
}

TEST(Token, DiesWithThePasswordOrTheAccount) {
  const std::string token = *issue_token("alice", "a", rules_with("secret"), kIssued);
  EXPECT_EQ(verify_token(token, "a", rules_with("secret"), kIssued), "alice");
  // A new password derives a different key, so the old signature fails though nothing else
  // changed.
  EXPECT_FALSE(verify_token(token, "a", rules_with("secret2"), kIssued));
  AccessRules without = rules_with("secret");
  without.users.erase(without.users.begin());
  // Erasing the first account removes alice, and an unknown user is refused before any signature
  // check.
  EXPECT_FALSE(verify_token(token, "a", without, kIssued));
}

TEST(Token, InvalidUtf8UserIsRefused) {
  AccessRules rules = rules_with("secret");
  rules.users.push_back({"\xff", "pw", PathPermTree{Permission::ReadOnly, {}}});
  // issue_token does no UTF-8 check, so the refusal comes only from verify_token.
  const auto token = issue_token("\xff", "a", rules, kIssued);
  ASSERT_TRUE(token);
  EXPECT_FALSE(verify_token(*token, "a", rules, kIssued));
}

}  // namespace
}  // namespace tovu::auth
