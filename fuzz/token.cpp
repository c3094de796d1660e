// Download tokens: verify_token on attacker text, and tokens issued for any path that must verify
// there, and only there, until they expire.
// Input lines: a token text, the relative path, then a number choosing which digit of an issued
// token to change.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access_rules.hpp"
#include "auth/token.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace tovu::auth;
using tovu::fuzz::printable;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1'700'000'000'000));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AccessRules rules = parse_rules({"alice:secret@/docs:rw", "bob:$6$rounds=1000$s$hash@/pub"});
  const std::vector<std::string_view> lines = tovu::fuzz::split_lines(tovu::fuzz::as_text(data, size));
  const auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const std::string_view text = line(0);
  const std::string_view path = line(1);
  const std::uint64_t pick = tovu::fuzz::leading_number(line(2));

  // A token from outside names a user of the rules, or nothing.
  if (const auto user = verify_token(text, path, rules, kNow)) {
    FUZZ_CHECK(*user == "alice" || *user == "bob");
  }

  for (const std::string_view user : {"alice", "bob"}) {
    const std::optional<std::string> token = issue_token(user, path, rules, kNow);
    FUZZ_CHECK(token && token->size() == 2 * (72 + user.size()));
    FUZZ_CHECK_MSG(verify_token(*token, path, rules, kNow) == user, printable(path));
    const auto expiry = kNow + std::chrono::milliseconds(kTokenLifetimeMs);
    FUZZ_CHECK(verify_token(*token, path, rules, expiry) == user);
    FUZZ_CHECK(!verify_token(*token, path, rules, expiry + std::chrono::milliseconds(1)));
    if (text != path) FUZZ_CHECK_MSG(!verify_token(*token, text, rules, kNow), printable(path));

    // Any other value of any one digit breaks it; so does a token cut short or grown.
    std::string changed = *token;
    const std::size_t at = pick % changed.size();
    const char digits[] = "0123456789abcdef";
    changed[at] = digits[(std::string_view(digits).find(changed[at]) + 1 + pick / changed.size() % 15) % 16];
    FUZZ_CHECK_MSG(!verify_token(changed, path, rules, kNow), changed);
    FUZZ_CHECK(!verify_token(std::string_view(*token).substr(0, at), path, rules, kNow));
    FUZZ_CHECK(!verify_token(*token + "00", path, rules, kNow));
  }
  FUZZ_CHECK(!issue_token(text, path, rules, kNow) || text == "alice" || text == "bob");
  return 0;
}
