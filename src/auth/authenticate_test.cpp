/*
 * Tests Digest parameter parsing, claimed user names, Basic and Digest checks, Digest "uri"
 * matching and the decisions of check_access. Small helpers build Basic and Digest headers from a
 * name and password, so each case states credentials rather than raw header text. run_check drives
 * the check_access coroutine on a private io_context with a one-thread pool that may be stopped
 * beforehand; a missing result then shows the check waited on blocking work. Most tests are tables
 * whose rows are named through SCOPED_TRACE. A fixture builds a temporary tree with symlinks so
 * that alias matching can consult a real file system.
 */
#include "auth/authenticate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "auth/digest.hpp"
#include "auth/token.hpp"
#include "server/listings/listing.hpp"

namespace tovu::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// "secret" under SHA-512-crypt, with the default and with explicit rounds.
constexpr std::string_view kSecretHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";
// With the hash above, this shows verify_basic accepts both the default form and one with an
// explicit "rounds=" field.
constexpr std::string_view kSecretHashRounds =
    "$6$rounds=1000$abcdefgh$nhYjN017qxiYztzyUpZtPnUQcnLy62KsunSLHNeLahp2EHPlAKmFFlrjEwSXGo2kgY5hR2.peKEg2VGUqIJJu1";

// kNow and kNowSeconds are the same instant. One is a time_point for AccessQuery::now and for
// issuing tokens, the other is the uint32 seconds that make_nonce and verify_digest take. They
// must stay equal, or a nonce made with one would be aged against the other.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::uint32_t kNowSeconds = 1'700'000'000;

std::string base64(std::string_view text) { return server::base64_encode(text); }

// The name ends at the first colon, so a colon inside |password| survives; the "p:w" cases rely on
// this.
std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + base64(std::string(user) + ":" + std::string(password));
}

// The defaults describe a valid GET of "/docs/" with qop "auth" and a nonce made at kNowSeconds,
// so it is fresh against the same clock. Each case changes one field.
struct DigestInput {
  std::string user;
  std::string password;
  std::string method = "GET";
  std::string uri = "/docs/";
  std::string nonce = make_nonce(kNowSeconds);
  // Resetting qop selects the older form, whose response and header carry no nc or cnonce.
  std::optional<std::string> qop = "auth";
};

// HA1 covers user, realm and password, and HA2 covers method and uri. The realm written here must
// equal kRealm. With qop, the fixed nc 00000001 and cnonce 0a4f113b enter the hash, matching what
// digest() writes into the header. HA2 is method:uri even for "auth-int", and that case still
// passes verify_digest.
std::string digest_response(const DigestInput& in) {
  const std::string ha1 = md5_hex(in.user + ":TOVU:" + in.password);
  const std::string ha2 = md5_hex(in.method + ":" + in.uri);
  if (in.qop) return md5_hex(ha1 + ":" + in.nonce + ":00000001:0a4f113b:" + *in.qop + ":" + ha2);
  return md5_hex(ha1 + ":" + in.nonce + ":" + ha2);
}

// Callers drop the first 7 characters ("Digest ") before parsing. qop is written unquoted, while
// the other values are quoted.
std::string digest(const DigestInput& in) {
  std::string header = "Digest username=\"" + in.user + "\", realm=\"TOVU\", nonce=\"" + in.nonce +
                       "\", uri=\"" + in.uri + "\", response=\"" + digest_response(in) + "\"";
  if (in.qop) header += ", qop=" + *in.qop + ", nc=00000001, cnonce=\"0a4f113b\"";
  return header;
}

// A nullopt row must fail to parse. For a map row, each listed name is looked up and "(none)"
// stands for an absent name. The rows show a space before "=" staying in the name, and quotes
// being stripped only when they enclose the whole value. A trailing bare entry is tolerated, but a
// leading one or an empty entry is not.
TEST(DigestParams, ParsesAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::map<std::string, std::string>> expected;  // names asked: those listed
  };
  using M = std::map<std::string, std::string>;
  const Case cases[] = {
      {R"(username="a", nonce="n")", M{{"username", "a"}, {"nonce", "n"}}},
      {"a=1,b=2", M{{"a", "1"}, {"b", "2"}}},
      {R"(u="x,y=z", n=1)", M{{"u", "x,y=z"}, {"n", "1"}}},
      {R"(a="")", M{{"a", ""}}},
      {"a=b=c", M{{"a", "b=c"}}},
      {"   a=1", M{{"a", "1"}}},
      {"a=1, b", M{{"a", "1"}, {"b", "(none)"}}},
      {"a=1, a=2", M{{"a", "2"}}},
      {"a =1", M{{"a ", "1"}, {"a", "(none)"}}},
      {"a= 1", M{{"a", " 1"}}},
      {R"(a="1" )", M{{"a", R"("1" )"}}},
      {R"(a="x)", M{{"a", R"("x)"}}},
      {"", M{}},
      {R"(a=")", std::nullopt},
      {"a=", std::nullopt},
      {"a=1, b=", std::nullopt},
      {"=1", std::nullopt},
      {" =1", std::nullopt},
      {"a, b=1", std::nullopt},
      {"a=b=c, d=1", std::nullopt},
      {"a=1,,b=2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DigestParams> params = parse_digest_params(c.text);
    // Asserting on the parse outcome first stops a row whose success or failure is wrong, before
    // its values are compared.
    ASSERT_EQ(params.has_value(), c.expected.has_value());
    if (!params) continue;
    for (const auto& [name, value] : *c.expected) {
      EXPECT_EQ(std::string(params->get(name).value_or("(none)")), value) << name;
    }
  }
}

// The rows show that the scheme is case-sensitive and takes exactly one space. Base64 must be
// padded and carry no trailing newline, and a name with a byte such as 0xff gives none while
// "Élise" passes. Basic text without a colon still yields the name. A Digest header needs a
// "username" parameter that parses.
TEST(AuthUserName, ReadsTheClaimedName) {
  struct Case {
    std::string header;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {basic("alice", "pw"), "alice"},
      {basic("alice", "p:w"), "alice"},
      {"Basic " + base64("alice"), "alice"},
      {basic("Élise", "pw"), "Élise"},
      {"Basic " + base64("\xff:pw"), std::nullopt},
      {"Basic YWxpY2U6cHc", std::nullopt},   // padding missing
      {"Basic YWxpY2U6cHc=\n", std::nullopt},
      {"basic " + base64("alice:pw"), std::nullopt},
      {"Basic  " + base64("alice:pw"), std::nullopt},
      {R"(Digest username="bob", nonce="x")", "bob"},
      {R"(Digest nonce="x")", std::nullopt},
      {R"(Digest username=")", std::nullopt},
      {R"(digest username="bob")", std::nullopt},
      {"Bearer abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(auth_user_name(c.header), c.user);
  }
}

// Plain passwords compare byte for byte, and the name must be "alice". An extra "=" after valid
// base64 fails. A NUL after the right password fails against the hash, and so does offering the
// hash text itself. Truncated "$6$" texts match nothing.
TEST(VerifyBasic, PlainAndHashedPasswords) {
  struct Case {
    std::string offered;  // text after "Basic "
    std::string_view stored;
    bool ok;
  };
  const Case cases[] = {
      {base64("alice:secret"), "secret", true},
      {base64("alice:secret"), "Secret", false},
      {base64("alice:secre"), "secret", false},
      {base64("alice:secret "), "secret", false},
      {base64("alice:p:w"), "p:w", true},
      {base64("alice"), "secret", false},
      {base64("bob:secret"), "secret", false},
      {base64("alice:secret") + "=", "secret", false},
      {base64("alice:secret"), kSecretHash, true},
      {base64("alice:secret"), kSecretHashRounds, true},
      {base64("alice:Secret"), kSecretHash, false},
      {base64(std::string("alice:secret\0x", 14)), kSecretHash, false},
      {base64(std::string("alice:") + std::string(kSecretHash)), kSecretHash, false},
      {base64("alice:secret"), "$6$abcdefgh$", false},
      {base64("alice:secret"), "$6$", false},
      // Only "$6$" texts are hashes; other crypt schemes are compared as plain text.
      {base64("alice:secret"), "$5$abcdefgh$gruCpC7VkOTspMQTTSAR8mtlO9Upms.fwqE5y16JVM.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered + " vs " + std::string(c.stored));
    EXPECT_EQ(verify_basic(c.offered, "alice", c.stored), c.ok);
  }
}

TEST(VerifyDigest, Responses) {
  // check builds the header, strips "Digest " and verifies it as "alice" for the target "/docs/",
  // the uri DigestInput uses by default.
  const auto check = [](const DigestInput& in, std::string_view stored = "secret",
                        std::string_view method = "GET", std::uint32_t now = kNowSeconds) {
    const std::string header = digest(in);
    const auto params = parse_digest_params(std::string_view(header).substr(7));
    return params && verify_digest(*params, "alice", stored, method, "/docs/", now);
  };
  DigestInput good{.user = "alice", .password = "secret"};
  EXPECT_TRUE(check(good));
  EXPECT_FALSE(check(good, "secret", "PUT"));  // the method enters the digest
  EXPECT_FALSE(check(good, "other"));
  // A nonce made at kNowSeconds and checked kNonceLifetimeSeconds later is already refused, so the
  // lifetime is an exclusive bound.
  EXPECT_FALSE(check(good, "secret", "GET", kNowSeconds + kNonceLifetimeSeconds));

  DigestInput no_qop = good;
  no_qop.qop.reset();
  EXPECT_TRUE(check(no_qop));
  DigestInput auth_int = good;
  auth_int.qop = "auth-int";
  EXPECT_TRUE(check(auth_int));

  DigestInput wrong_user = good;
  wrong_user.user = "bob";
  EXPECT_FALSE(check(wrong_user));

  DigestInput foreign_nonce = good;
  // A nonce made under a freshly generated secret fails, even though its time is current.
  foreign_nonce.nonce = make_nonce(make_nonce_secret(), kNowSeconds);
  EXPECT_FALSE(check(foreign_nonce));

  // A hashed password works with Digest only when the hash text itself is the password.
  DigestInput hash_as_password = good;
  hash_as_password.password = std::string(kSecretHash);
  EXPECT_TRUE(check(hash_as_password, kSecretHash));
  // Digest hashes the stored text as it stands, so a "$6$" account accepts only its own hash text
  // as a Digest password.
  EXPECT_FALSE(check(good, kSecretHash));

  // The response is compared exactly: an upper-case copy of the right digest fails.
  std::string header = digest(good);
  const std::string response = digest_response(good);
  std::string upper = response;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  header.replace(header.find(response), response.size(), upper);
  const auto params = parse_digest_params(std::string_view(header).substr(7));
  ASSERT_TRUE(params);
  // The expectation is written as upper == response, so it holds even when the hex digest has no
  // letters and the upper-case copy equals the original.
  EXPECT_EQ(verify_digest(*params, "alice", "secret", "GET", "/docs/", kNowSeconds), upper == response);

  // Each required parameter is renamed to "x-<name>". The header still parses but lacks that
  // parameter, and verification must fail.
  for (const char* missing : {"username", "nonce", "response", "uri"}) {
    SCOPED_TRACE(missing);
    std::string text = digest(good).substr(7);
    // find takes the first occurrence, and "nonce=" comes before "cnonce=" in digest()'s output,
    // so the real nonce is the one renamed.
    const auto at = text.find(std::string(missing) + "=");
    text.replace(at, std::string(missing).size(), "x-" + std::string(missing));
    const auto p = parse_digest_params(text);
    ASSERT_TRUE(p);
    EXPECT_FALSE(verify_digest(*p, "alice", "secret", "GET", "/docs/", kNowSeconds));
  }

  // A header made for one target opens no other.
  const std::string made_for_docs = digest(good);
  const auto docs_params = parse_digest_params(std::string_view(made_for_docs).substr(7));
  ASSERT_TRUE(docs_params);
  // The same valid header sent for "/private/" fails, because its uri names "/docs/".
  EXPECT_FALSE(verify_digest(*docs_params, "alice", "secret", "GET", "/private/", kNowSeconds));
}

// The rows cover a client percent-decoding or keeping the escapes, a scheme and authority on
// either side, and a uri without the query. They also show that a differing query, path, trailing
// slash or letter case fails, as does an empty uri.
TEST(VerifyDigest, UriNamesTheTargetInTheFormsClientsSend) {
  const struct {
    const char* uri;
    const char* target;
    bool match;
  } cases[] = {
      {"/docs/a b.txt", "/docs/a%20b.txt", true},  // decoded by the client
      {"/docs/a%20b.txt", "/docs/a%20b.txt", true},
      {"/docs/%61.txt", "/docs/a.txt", true},
      {"/docs/a.txt", "/docs/a.txt?hash", true},  // the query left out
      {"/docs/a.txt?hash", "/docs/a.txt?hash", true},
      {"http://host:5000/docs/a.txt", "/docs/a.txt", true},
      {"/docs/a.txt", "http://host:5000/docs/a.txt", true},
      {"http://host", "/", true},
      {"*", "*", true},
      {"/docs/a.txt?zip", "/docs/a.txt?hash", false},
      {"/docs/a.txt?hash", "/docs/a.txt", false},
      {"/docs/a.txt", "/docs/b.txt", false},
      {"/docs/", "/docs/a.txt", false},
      {"/docs/a.txt", "/docs/a.txt/", false},
      {"/DOCS/a.txt", "/docs/a.txt", false},
      {"", "/docs/a.txt", false},
      {"/docs/a.txt", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " for " + c.target);
    EXPECT_EQ(digest_uri_matches(c.uri, c.target), c.match);
  }
}

// Runs check_access to completion. |pool_runs| false hands it a stopped pool: a result then
// proves the check never waited on it.
std::optional<AccessResult> run_check(const AccessRules& rules, AccessQuery query, bool pool_runs) {
  asio::io_context io;
  // One thread is enough, since each check waits on at most one blocking task at a time.
  asio::thread_pool pool(1);
  if (!pool_runs) pool.stop();
  std::optional<AccessResult> out;
  std::exception_ptr failure;
  asio::co_spawn(io, check_access(rules, query, pool),
                 [&](std::exception_ptr e, AccessResult r) {
                   failure = e;
                   out = std::move(r);
                 });
  if (pool_runs) {
    io.run();
  } else {
    // poll returns once no handler is ready, so the call cannot hang waiting for a stopped pool to
    // finish work.
    while (io.poll() > 0) {
    }
  }
  // An exception from check_access is rethrown so the test fails visibly instead of reading a
  // default result.
  if (failure) std::rethrow_exception(failure);
  return out;
}

// Renders a tree as "rw", "ro" or "-" for no permission, followed by its direct children's names
// in stored order. For example, the anonymous index at the root prints "-[pub]".
std::string describe(const std::optional<PathPermTree>& tree) {
  if (!tree) return "none";
  std::string out = tree->perm == Permission::ReadWrite  ? "rw"
                    : tree->perm == Permission::ReadOnly ? "ro"
                                                         : "-";
  if (tree->children.empty()) return out;
  out += '[';
  for (std::size_t i = 0; i < tree->children.size(); ++i) {
    if (i > 0) out += ',';
    out += tree->children[i].first;
  }
  return out + ']';
}

// needs_pool marks rows allowed to wait on the blocking pool. Every other row runs with a stopped
// pool, so a result proves it was answered inline. Since bob's password is hashed, any Basic login
// costs a hash and needs the pool.
TEST(CheckAccess, DecisionTable) {
  const AccessRules rules =
      parse_rules({"@/pub", "alice:secret@/home:rw", "bob:" + std::string(kSecretHash) + "@/:rw"});
  const AccessRules no_anonymous = parse_rules({"alice:secret@/home:rw"});
  const AccessRules no_rules = parse_rules({});
  // The token is issued to alice for "home/a.txt" at kNow. bad_token drops its last two characters
  // so it no longer verifies.
  const std::string token = *issue_token("alice", "home/a.txt", rules, kNow);
  const std::string bad_token = token.substr(0, token.size() - 2);

  struct Case {
    const char* name;
    const AccessRules* rules;
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
    std::optional<std::string> token;
    bool redirector;
    bool needs_pool;
    std::optional<std::string> user;
    std::string tree;
    bool token_authorized;
  };
  const std::string alice = basic("alice", "secret");
  const Case cases[] = {
      {"no rules ignore credentials", &no_rules, "PUT", "x", "Basic Zm9v", {}, false, false, {}, "rw", false},
      {"anonymous reads its path", &rules, "GET", "pub/a", {}, {}, false, false, {}, "ro", false},
      {"anonymous sees the index", &rules, "GET", "", {}, {}, false, false, {}, "-[pub]", false},
      {"anonymous elsewhere", &rules, "GET", "home", {}, {}, false, false, {}, "none", false},
      {"anonymous may not write", &rules, "PUT", "pub/a", {}, {}, false, false, {}, "none", false},
      {"no anonymous rule", &no_anonymous, "GET", "", {}, {}, false, false, {}, "none", false},
      {"OPTIONS without credentials", &rules, "OPTIONS", "home", {}, {}, false, false, {}, "ro", false},
      {"OPTIONS from the redirector", &rules, "OPTIONS", "home", {}, {}, true, false, {}, "none", false},
      {"OPTIONS from the redirector, anonymous path", &rules, "OPTIONS", "pub", {}, {}, true, false, {}, "ro", false},
      {"Basic user writes home", &rules, "PUT", "home/a", alice, {}, false, true, "alice", "rw", false},
      {"Basic user reads anonymous path", &rules, "GET", "pub", alice, {}, false, true, "alice", "ro", false},
      {"Basic user index", &rules, "GET", "", alice, {}, false, true, "alice", "-[home,pub]", false},
      {"Basic user outside paths", &rules, "GET", "other", alice, {}, false, true, "alice", "none", false},
      {"Basic user may not write pub", &rules, "PUT", "pub/a", alice, {}, false, true, "alice", "none", false},
      {"Basic user OPTIONS", &rules, "OPTIONS", "other", alice, {}, false, true, "alice", "ro", false},
      {"wrong password, anonymous path", &rules, "GET", "pub", basic("alice", "wrong"), {}, false, true, {}, "none", false},
      {"unknown user (costs a hash, as bob's password is one)", &rules, "GET", "pub", basic("carol", "secret"), {}, false, true, {}, "none", false},
      {"lower-case scheme", &rules, "GET", "pub", "basic " + base64("alice:secret"), {}, false, false, {}, "none", false},
      {"unknown scheme", &rules, "GET", "pub", "Bearer x", {}, false, false, {}, "none", false},
      {"empty header", &rules, "GET", "pub", "", {}, false, false, {}, "none", false},
      {"Digest user", &rules, "GET", "home", digest({.user = "alice", .password = "secret"}), {}, false, false, "alice", "rw", false},
      {"Digest stale nonce", &rules, "GET", "home",
       digest({.user = "alice", .password = "secret", .nonce = make_nonce(kNowSeconds - kNonceLifetimeSeconds)}),
       {}, false, false, {}, "none", false},
      {"Digest for another method", &rules, "PUT", "home", digest({.user = "alice", .password = "secret"}), {}, false, false, {}, "none", false},
      {"hashed password", &rules, "PUT", "x", basic("bob", "secret"), {}, false, true, "bob", "rw", false},
      {"hashed password, wrong", &rules, "GET", "x", basic("bob", "Secret"), {}, false, true, {}, "none", false},
      {"hash text by Digest", &rules, "GET", "x", digest({.user = "bob", .password = std::string(kSecretHash)}), {}, false, false, "bob", "rw", false},
      {"token", &rules, "GET", "home/a.txt", {}, token, false, false, "alice", "rw", true},
      {"token beats a wrong header", &rules, "GET", "home/a.txt", basic("alice", "wrong"), token, false, false, "alice", "rw", true},
      {"token on HEAD is ignored", &rules, "HEAD", "home/a.txt", {}, token, false, false, {}, "none", false},
      {"token on another path", &rules, "GET", "home/b.txt", {}, token, false, false, {}, "none", false},
      {"bad token falls back to anonymous", &rules, "GET", "pub", {}, bad_token, false, false, {}, "ro", false},
      {"bad token falls back to the header", &rules, "GET", "home/a.txt", alice, bad_token, false, true, "alice", "rw", false},
  };
  // The root does not exist, so alias matching can resolve nothing here.
  const fs::path root = "/nonexistent-root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessQuery query;
    query.relative_path = c.path;
    query.method = c.method;
    query.authorization = c.authorization ? &*c.authorization : nullptr;
    query.target = "/docs/";  // what the Digest headers of the table name
    query.token = c.token ? &*c.token : nullptr;
    query.webdav_redirector = c.redirector;
    query.serve_path = &root;
    query.now = kNow;
    const std::optional<AccessResult> result = run_check(*c.rules, query, c.needs_pool);
    ASSERT_TRUE(result) << "waited on the blocking pool";
    EXPECT_EQ(result->user, c.user);
    EXPECT_EQ(describe(result->tree), c.tree);
    EXPECT_EQ(result->token_authorized, c.token_authorized);
  }
}

// A wrong password for a hashed account costs a hash; so must a name that does not exist, or the
// time of a refusal would tell which names do.
TEST(CheckAccess, UnknownNamesCostAHashWhereAccountsAreHashed) {
  const AccessRules hashed = parse_rules({"bob:" + std::string(kSecretHash) + "@/:rw"});
  const AccessRules plain = parse_rules({"alice:secret@/:rw"});
  const std::string mallory = basic("mallory", "secret");
  AccessQuery query;
  query.relative_path = "x";
  query.method = "GET";
  query.authorization = &mallory;
  query.now = kNow;
  EXPECT_FALSE(run_check(hashed, query, false)) << "answered without hashing";
  const auto refused = run_check(hashed, query, true);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->user);
  EXPECT_FALSE(refused->tree);
  // Without hashed accounts every refusal is cheap and none waits.
  const auto cheap = run_check(plain, query, false);
  ASSERT_TRUE(cheap);
  EXPECT_FALSE(cheap->tree);
}

// Where one password is hashed, a plain password and an unknown name pay for a hash check as well;
// and of several hashes, the costliest stands in, so no name is answered sooner than a real one.
TEST(CheckAccess, PlainPasswordsCostAHashWhereAnotherIsHashed) {
  const std::string cheap = "$6$rounds=1000$abcdefgh$x";
  const std::string costly = "$6$rounds=20000$abcdefgh$x";
  const AccessRules mixed = parse_rules({"alice:secret@/:rw", "bob:" + cheap + "@/:rw", "carol:" + costly + "@/:rw",
                                         "dave:" + std::string(kSecretHash) + "@/:rw"});
  const AccessRules plain = parse_rules({"alice:secret@/:rw", "erin:other@/:rw"});
  const AccessRules default_rounds = parse_rules({"alice:secret@/:rw", "dave:" + std::string(kSecretHash) + "@/:rw",
                                                  "bob:" + cheap + "@/:rw"});
  struct Case {
    const char* name;
    const AccessRules* rules;
    const char* user;  // null: a name without an account
    const std::string* decoy;
  };
  const Case cases[] = {
      {"plain password", &mixed, "alice", &mixed.users[2].password},
      {"unknown name", &mixed, nullptr, &mixed.users[2].password},
      {"hashed account pays for its own hash", &mixed, "bob", nullptr},
      {"costliest hashed account", &mixed, "carol", nullptr},
      {"no hash anywhere: plain", &plain, "alice", nullptr},
      {"no hash anywhere: unknown", &plain, nullptr, nullptr},
      {"default rounds beat rounds=1000", &default_rounds, "alice",
       &default_rounds.users[1].password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserAccount* account = nullptr;
    for (const UserAccount& u : c.rules->users) {
      if (c.user && u.name == c.user) account = &u;
    }
    // The lookup must find an account exactly when the row names a user, so a misspelt row cannot
    // pass silently as an unknown name.
    ASSERT_EQ(account == nullptr, c.user == nullptr);
    EXPECT_EQ(decoy_hash(*c.rules, account), c.decoy);
  }

  // The plain account's login waits on the pool for the decoy, and still decides by its own
  // password.
  const AccessRules rules = parse_rules({"alice:secret@/:rw", "bob:" + std::string(kSecretHash) + "@/:rw"});
  struct Login {
    std::string header;
    std::optional<std::string> user;
  };
  // Every login here must first produce nothing with a stopped pool, showing that it paid for a
  // hash. With a running pool it must decide by the account's own password, so alice offering the
  // decoy's hash text is refused.
  const Login logins[] = {
      {basic("alice", "secret"), "alice"},
      {basic("alice", std::string(kSecretHash)), {}},  // the decoy's text is no password
      {basic("alice", "wrong"), {}},
      {basic("mallory", "secret"), {}},
      {basic("bob", "secret"), "bob"},
  };
  for (const Login& login : logins) {
    SCOPED_TRACE(login.header);
    AccessQuery query;
    query.relative_path = "x";
    query.method = "GET";
    query.authorization = &login.header;
    query.now = kNow;
    EXPECT_FALSE(run_check(rules, query, false)) << "answered without hashing";
    const auto result = run_check(rules, query, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->user, login.user);
    EXPECT_EQ(result->tree.has_value(), login.user.has_value());
  }
  // Digest stays cheap for everyone: it never involves a hash check.
  const std::string alice_digest = digest({.user = "alice", .password = "secret"});
  AccessQuery query;
  query.relative_path = "x";
  query.method = "GET";
  query.authorization = &alice_digest;
  query.target = "/docs/";
  query.now = kNow;
  // The Digest login for a plain account completes with a stopped pool, so no decoy hash is
  // charged.
  const auto digest_result = run_check(rules, query, false);
  ASSERT_TRUE(digest_result);
  EXPECT_EQ(digest_result->user, std::optional<std::string>("alice"));
}

class CheckAccessAlias : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id so that concurrent runs do not share it, and
    // remove_all clears anything left by an earlier run. "Docs" is a real folder, and "docs" and
    // "link" are symlinks to it.
    root_ = fs::temp_directory_path() / ("tovu-alias-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Docs");
    fs::create_directory_symlink("Docs", root_ / "docs");
    fs::create_directory_symlink("Docs", root_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The query sets no "now" or target, since a Basic login with a plain password reads neither;
  // "now" keeps its default of the current time.
  std::optional<AccessResult> check(std::string_view path, bool pool_runs) {
    AccessQuery query;
    query.relative_path = path;
    query.method = "PUT";
    query.authorization = &header_;
    query.serve_path = &root_;
    return run_check(rules_, query, pool_runs);
  }

  fs::path root_;
  AccessRules rules_ = parse_rules({"alice:secret@/Docs:rw"});
  std::string header_ = basic("alice", "secret");
};

// alice's password is plain and no account is hashed, so any wait on the pool here comes only from
// alias matching.
TEST_F(CheckAccessAlias, NamesThatCanAliasAskTheFileSystem) {
  // "docs" may name "Docs" on a case-folding file system, so the file system decides.
  EXPECT_FALSE(check("docs/a", false)) << "should have waited on the blocking pool";
  const auto aliased = check("docs/a", true);
  ASSERT_TRUE(aliased);
  EXPECT_EQ(describe(aliased->tree), "rw");
  // "link" reaches the same folder, but no file system spells "Docs" that way.
  const auto other_name = check("link/a", false);
  ASSERT_TRUE(other_name);
  EXPECT_EQ(describe(other_name->tree), "none");
  const auto exact = check("Docs/a", false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(describe(exact->tree), "rw");
}

}  // namespace
}  // namespace tovu::auth
