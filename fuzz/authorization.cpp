// Authorization headers: Basic decoding, Digest parameters, auth_user_name, verify_basic and
// verify_digest, and the whole check_access decision on fixed rules.
// Input lines: the authorization header value ("" for none), method ("" for GET), relative path,
// token ("" for none), then a user name, password, uri and cnonce from which genuine Basic and
// Digest headers are built.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/access_rules.hpp"
#include "auth/authenticate.hpp"
#include "auth/digest.hpp"
#include "auth/token.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "util/utf8.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovu::auth;
using tovu::fuzz::printable;

// The base64 alphabet; a character's index is its 6-bit value, used one way by the encoder and the
// other way by the decoder.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A fixed clock in seconds: a nonce made here is fresh when verified at kNow and stale at kNow +
// kNonceLifetimeSeconds.
constexpr std::uint32_t kNow = 1'700'000'000;

// Padded encoding: 3 bytes become 4 characters, a trailing byte 2 characters plus "==", two
// trailing bytes 3 plus "=". Example: "ab" gives v = 0x616200, which is 24, 22, 8 and so "YWI=".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Stops with 0, 1 or 2 bytes left over, which the branches below pad.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[v >> shift & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Only the canonical encoding of some bytes decodes: re-encoding must give the text back.
std::optional<std::string> strict_base64_decode(std::string_view text) {
  // Padded encoding always comes in groups of 4, so any other length is rejected at once.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t i = 0;
  // Decoding stops at the first '='; anything after it is not read here but fails the re-encoding
  // check below.
  for (; i < text.size() && text[i] != '='; ++i) {
    const std::size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    // Six bits per character; after four characters the 24 bits are emitted as 3 bytes.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Two leftover characters carry 12 bits, of which the top 8 form one byte; three carry 18 bits,
  // which give two bytes. The dropped low bits must be zero: "YWJ=" decodes to "ab" but re-encodes
  // as "YWI=", so it is refused.
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  // This one comparison rejects non-zero spare bits, misplaced padding and text after '='.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

// Fixed rules: alice with a plain password, carol with a "$6$" hashed one, and anonymous access to
// /pub.
struct Fixture {
  AccessRules rules = parse_rules({
      "alice:secret@/docs:rw,/pub",
      "carol:$6$rounds=1000$fuzzsalt$DxoAqbX5sZ0Jy/zXnN5Q8sBIYPNGppPdcVSnnYAUSQj0vJglEIXMT8dJ/1k74Of2KmwbLyV38ZQqZVF6ZbiQB1@/",
      "@/pub",
  });
  // One worker thread, handed to check_access.
  asio::thread_pool pool{1};
};

// Drives the check_access coroutine to completion on a fresh io_context. The handler records
// either the result or the exception, and an exception is rethrown so the fuzzer reports it.
AccessResult run_check_access(Fixture& f, const AccessQuery& query) {
  asio::io_context ctx;
  AccessResult result;
  std::exception_ptr error;
  asio::co_spawn(ctx, check_access(f.rules, query, f.pool), [&](std::exception_ptr e, AccessResult r) {
    error = e;
    result = std::move(r);
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return result;
}

// Exact name match; nullptr when no user has the name.
const UserAccount* find_user(const AccessRules& rules, std::string_view name) {
  for (const UserAccount& user : rules.users) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

// Every view a parse hands out lies inside the text it was given.
void check_inside(const DigestParams& params, std::string_view text) {
  for (const std::string_view name : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce"}) {
    const auto value = params.get(name);
    // Empty values are skipped because the data pointer of an empty view need not lie inside the
    // text.
    if (!value || value->empty()) continue;
    FUZZ_CHECK(value->data() >= text.data() && value->data() + value->size() <= text.data() + text.size());
  }
}

std::string digest_header(std::string_view user, std::string_view password, std::string_view method,
                          std::string_view uri, std::string_view cnonce, bool with_qop) {
  const std::string nonce = make_nonce(kNow);
  // HA1 is hashed from user, realm and password, HA2 from method and uri.
  const Md5Hex ha1 = md5_hex_joined({user, kRealm, password});
  const Md5Hex ha2 = md5_hex_joined({method, uri});
  std::string header = "Digest username=\"" + std::string(user) + "\", realm=\"TOVU\", nonce=\"" + nonce + "\", uri=\"" +
                       std::string(uri) + "\", ";
  // With qop, the response also hashes the count "00000001", the cnonce and "auth"; without it,
  // only HA1, the nonce and HA2.
  if (with_qop) {
    const Md5Hex response = md5_hex_joined({view(ha1), nonce, "00000001", cnonce, "auth", view(ha2)});
    header += "qop=auth, nc=00000001, cnonce=\"" + std::string(cnonce) + "\", response=\"" +
              std::string(view(response)) + "\"";
  } else {
    const Md5Hex response = md5_hex_joined({view(ha1), nonce, view(ha2)});
    header += "response=\"" + std::string(view(response)) + "\"";
  }
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for all later ones.
  static Fixture fixture;
  const std::vector<std::string_view> lines = tovu::fuzz::split_lines(tovu::fuzz::as_text(data, size));
  const auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const std::string header(line(0));
  // An empty method line means GET.
  const std::string method = line(1).empty() ? std::string("GET") : std::string(line(1));
  const std::string_view path = line(2);
  const std::string token(line(3));
  const std::string_view user = line(4);
  const std::string_view password = line(5);
  const std::string_view uri = line(6);
  const std::string_view cnonce = line(7);

  // The claimed name of any header.
  const std::optional<std::string> claimed = auth_user_name(header);
  if (claimed) FUZZ_CHECK(tovu::is_valid_utf8(*claimed));
  if (header.starts_with("Basic ")) {
    const auto decoded = strict_base64_decode(std::string_view(header).substr(6));
    std::optional<std::string> expected;
    // The expected name is the decoded text up to its first ':', or all of it when there is no
    // colon. It exists only when the base64 is canonical and the result is UTF-8.
    if (decoded && tovu::is_valid_utf8(*decoded)) expected = decoded->substr(0, decoded->find(':'));
    FUZZ_CHECK_MSG(claimed == expected, printable(header));
  } else if (header.starts_with("Digest ")) {
    const std::string_view text = std::string_view(header).substr(7);
    if (const auto params = parse_digest_params(text)) {
      check_inside(*params, text);
      // The result is ignored; any parsed parameters must simply verify without failing.
      verify_digest(*params, "alice", "secret", method, path, kNow);
    } else {
      FUZZ_CHECK(!claimed);
    }
  } else {
    FUZZ_CHECK(!claimed);
  }
  // The header goes through Basic verification whatever its scheme, with the "Basic " prefix
  // removed when present.
  verify_basic(std::string_view(header).substr(header.starts_with("Basic ") ? 6 : 0), "alice", "secret");

  // Genuine credentials for any name and password are accepted, and a changed password is not.
  if (user.find(':') == std::string_view::npos) {
    const std::string credentials = base64_encode(std::string(user) + ":" + std::string(password));
    const bool text = tovu::is_valid_utf8(user) && tovu::is_valid_utf8(password);
    // A password starting "$6$" has the form of carol's hashed one, so plain-password acceptance
    // is not checked for it.
    if (!password.starts_with("$6$")) {
      FUZZ_CHECK_MSG(verify_basic(credentials, user, password) == text, printable(user) + ":" + printable(password));
      FUZZ_CHECK(!verify_basic(credentials, user, std::string(password) + "x"));
    }
    const auto name = auth_user_name("Basic " + credentials);
    FUZZ_CHECK(text ? name && *name == user : !name);
  }
  // A value containing '"' could not sit inside the quoted Digest parameters.
  const auto quotable = [](std::string_view s) { return s.find('"') == std::string_view::npos; };
  if (quotable(user) && quotable(uri) && quotable(cnonce)) {
    for (const bool with_qop : {false, true}) {
      const std::string digest = digest_header(user, password, method, uri, cnonce, with_qop);
      const auto params = parse_digest_params(std::string_view(digest).substr(7));
      FUZZ_CHECK_MSG(params, printable(digest));
      FUZZ_CHECK_MSG(params->get("username") == user && params->get("uri") == uri, printable(digest));
      const bool text = tovu::is_valid_utf8(user);
      FUZZ_CHECK_MSG(verify_digest(*params, user, password, method, uri, kNow) == text, printable(digest));
      FUZZ_CHECK(!verify_digest(*params, user, std::string(password) + "x", method, uri, kNow));
      // The same header one nonce lifetime later must fail.
      FUZZ_CHECK(!verify_digest(*params, user, password, method, uri, kNow + kNonceLifetimeSeconds));
      // Made for one target, it opens only what names the same.
      if (!digest_uri_matches(uri, path)) FUZZ_CHECK(!verify_digest(*params, user, password, method, path, kNow));
      const auto name = auth_user_name(digest);
      FUZZ_CHECK(text ? name && *name == user : !name);
    }
  }

  // The decision on fixed rules. A header that fails is never retried as anonymous.
  AccessQuery query;
  query.relative_path = path;
  query.method = method;
  // An empty header or token line means that field is absent.
  query.authorization = header.empty() ? nullptr : &header;
  query.target = uri;
  query.token = token.empty() ? nullptr : &token;
  query.now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  const AccessResult result = run_check_access(fixture, query);
  // A token is honoured only on GET, only when one was sent, and it always names a user.
  if (result.token_authorized) FUZZ_CHECK(method == "GET" && query.token && result.user);
  if (query.authorization && !result.token_authorized) {
    if (!result.user) FUZZ_CHECK_MSG(!result.tree, printable(header));
    if (result.user) {
      // A named user must exist in the rules, and the header must verify against that user's
      // stored password with the query's method and uri.
      const UserAccount* account = find_user(fixture.rules, *result.user);
      FUZZ_CHECK(account != nullptr);
      bool verified = false;
      if (header.starts_with("Basic ")) {
        verified = verify_basic(std::string_view(header).substr(6), account->name, account->password);
      } else if (header.starts_with("Digest ")) {
        const auto params = parse_digest_params(std::string_view(header).substr(7));
        verified = params && verify_digest(*params, account->name, account->password, method, uri, kNow);
      }
      FUZZ_CHECK_MSG(verified, printable(header));
    }
  }
  if (!query.authorization && !result.token_authorized) {
    FUZZ_CHECK(!result.user);
    if (method == "OPTIONS") {
      // OPTIONS with no credentials gets read-only access at the root, with no children.
      FUZZ_CHECK(result.tree && *result.tree == (PathPermTree{Permission::ReadOnly, {}}));
    } else {
      FUZZ_CHECK(result.tree == path_access(*fixture.rules.anonymous, path, method, {}));
    }
  }

  // Genuine credentials of a user, on any request, give that user's own access; wrong ones give
  // nothing, whatever anonymous clients may reach there; a token issued for the path opens it on
  // GET. One of these per input (each costs a full check; a token two signatures), chosen by its
  // length.
  const UserAccount& alice = *find_user(fixture.rules, "alice");
  const std::optional<PathPermTree> alice_access =
      method == "OPTIONS" ? PathPermTree{Permission::ReadOnly, {}} : path_access(alice.paths, path, method, {});
  AccessQuery again = query;
  // The token is cleared so only the credentials chosen below decide.
  again.token = nullptr;
  std::string credentials;
  // Cases 0–5 (six of eight sizes) send alice's genuine credentials, case 6 a wrong password, case
  // 7 a token. Among 0–5, an even size sends Basic and an odd size sends Digest, unless uri or
  // cnonce holds a quote. Example: size 13 is case 5, odd, so Digest.
  switch (size % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      credentials = size % 2 == 0 || !quotable(uri) || !quotable(cnonce)
                        ? "Basic " + base64_encode("alice:secret")
                        : digest_header("alice", "secret", method, uri, cnonce, true);
      again.authorization = &credentials;
      {
        const AccessResult ok = run_check_access(fixture, again);
        FUZZ_CHECK_MSG(ok.user == "alice" && ok.tree == alice_access && !ok.token_authorized, printable(credentials));
      }
      break;
    case 6:
      // The appended '!' means the password can never equal "secret", whatever the input.
      credentials = "Basic " + base64_encode("alice:" + std::string(password) + "!");
      again.authorization = &credentials;
      {
        const AccessResult refused = run_check_access(fixture, again);
        FUZZ_CHECK(!refused.user && !refused.tree);
      }
      break;
    default:
      // The input's own authorization header stays in this query; only the token is added.
      credentials = *issue_token("alice", path, fixture.rules, query.now);
      again.token = &credentials;
      {
        const AccessResult by_token = run_check_access(fixture, again);
        // On any method other than GET the token must not authorize.
        if (method == "GET") {
          FUZZ_CHECK(by_token.user == "alice" && by_token.token_authorized && by_token.tree == alice_access);
        } else {
          FUZZ_CHECK(!by_token.token_authorized);
        }
      }
      break;
  }
  return 0;
}
