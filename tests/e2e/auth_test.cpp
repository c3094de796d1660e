// Access control against the running server: Basic and Digest logins, refusals and their
// challenges, download tokens, and the user name in the access log.

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// "secret" under SHA-512-crypt.
constexpr const char* kSecretHash =
    "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.";

// EVP_EncodeBlock writes 4 characters for each started 3-byte group plus a closing NUL, so the
// buffer is sized for both and then cut to the length it returns, which drops the NUL. Example:
// "alice:s3cr:t" is 12 bytes, (12 + 2) / 3 = 4 groups, a 17-byte buffer and a result of 16
// characters; empty input leaves "".
std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns a whole header line, as send() takes them; the user and password are joined with one ':'
// before encoding, so a password holding ':' such as "s3cr:t" goes through unchanged.
std::string basic(std::string_view user, std::string_view password) {
  return "Authorization: Basic " + base64(std::string(user) + ":" + std::string(password));
}

// Keeps every challenge in the order the response lists them, and the tests rely on that order:
// Digest first, Basic second. The name is matched exactly in lower case.
std::vector<std::string> challenges(const HttpResponse& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (name == "www-authenticate") out.push_back(value);
  }
  return out;
}

// Empty text passes, since nothing is found that is not hex; callers check the length themselves.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The nonce of a Digest challenge, or "" when |challenge| is not one in the expected form.
std::string digest_nonce(std::string_view challenge) {
  // The challenge must match this layout exactly: head, 34 characters of nonce, tail, nothing
  // else. Any other parameter order or extra parameter is rejected rather than parsed.
  constexpr std::string_view kHead = R"(Digest realm="TOVU", nonce=")";
  constexpr std::string_view kTail = R"(", qop="auth")";
  // Checking the total length first ensures the 34 characters taken below lie exactly between head
  // and tail.
  if (challenge.size() != kHead.size() + 34 + kTail.size() || !challenge.starts_with(kHead) ||
      !challenge.ends_with(kTail)) {
    return "";
  }
  const std::string_view nonce = challenge.substr(kHead.size(), 34);
  // Upper-case hex or any other character also gives "", which the tests treat as a malformed
  // challenge.
  return is_lower_hex(nonce) ? std::string(nonce) : "";
}

// A Digest "authorization" header line answering a challenge with |nonce|.
std::string digest(const std::string& user, const std::string& password, const std::string& method,
                   const std::string& uri, const std::string& nonce) {
  // Digest with qop=auth: HA1 over user, realm and password, HA2 over method and uri, then MD5 of
  // HA1:nonce:nc:cnonce:qop:HA2. The nonce count and client nonce are fixed, so the same arguments
  // always give the same header, which lets tests replay it; |uri| is both hashed and sent, so it
  // may differ from the real request target.
  const std::string ha1 = md5_hex(user + ":TOVU:" + password);
  const std::string ha2 = md5_hex(method + ":" + uri);
  const std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:abcd:auth:" + ha2);
  return "Authorization: Digest username=\"" + user + "\", realm=\"TOVU\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"abcd\", response=\"" +
         response + "\"";
}

// libcurl write callback: appends each chunk to the string given as CURLOPT_WRITEDATA and reports
// every byte taken, since returning less makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlAuthResult {
  long status = 0;
  std::string body;
};

// One request through libcurl's own authentication (|scheme| is CURLAUTH_BASIC or
// CURLAUTH_DIGEST): curl reads the 401 challenge and answers it, as a real client does.
CurlAuthResult curl_login(const std::string& method, const std::string& url, const std::string& user,
                          const std::string& password, long scheme, const std::vector<std::string>& headers = {}) {
  // Owning the handle in unique_ptr runs curl_easy_cleanup on every exit, including the throw
  // after a failed transfer.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  CURL* h = curl.get();
  CurlAuthResult result;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Timeouts must not rely on signals when requests run on several threads, as the race tests do.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kIoTimeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  // GET is libcurl's default; every other method, including CHECKAUTH and LOGOUT, goes through
  // CURLOPT_CUSTOMREQUEST.
  if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Allowing only one scheme makes libcurl answer that challenge even though the server offers
  // both.
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, scheme);
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  // release hands the current head to curl_slist_append and reset takes back the head it returns,
  // so one unique_ptr owns the whole list and frees it on return or throw.
  for (const auto& header : headers) list.reset(curl_slist_append(list.release(), header.c_str()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  const CURLcode rc = curl_easy_perform(h);
  // Only transport failures throw; a 401 or 403 is a finished transfer and comes back as the
  // status.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

// alice writes below /home, anonymous clients read /pub; missing files answer 404 once access
// is granted, so the status shows the access decision.
class AuthServer : public ::testing::Test {
 protected:
  // One server for the whole suite, started once before its first test. The rule with no user name
  // gives anonymous clients /pub, and the log format prints the user, method and target that
  // AccessLogNamesTheClaimedUser searches for.
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>(ServerConfig{
        .args = {"--auth", "alice:s3cr:t@/home:rw", "--auth", "@/pub", "--log-format",
                 "$remote_user $request_method $request_uri"},
        .one_worker = true});
    // Made after the server starts; they only need to exist before the first request.
    fs::create_directory(server_->root() / "home");
    fs::create_directory(server_->root() / "pub");
    fs::create_directory(server_->root() / "other");
  }
  // Stops the shared server after the suite's last test.
  static void TearDownTestSuite() { server_.reset(); }
  static std::string url(const std::string& path) { return server_->url(path); }

  static inline std::unique_ptr<Server> server_;
};

// Both schemes must give the same results. CHECKAUTH answers 200 with the user name as its body. A
// missing file under /home gives 404 (access granted), /other gives 403 (known user, no right),
// and a wrong password gives 401.
TEST_F(AuthServer, BasicAndDigestLogins) {
  for (long scheme : {CURLAUTH_BASIC, CURLAUTH_DIGEST}) {
    SCOPED_TRACE(scheme == CURLAUTH_BASIC ? "Basic" : "Digest");
    const auto who = curl_login("CHECKAUTH", url("/"), "alice", "s3cr:t", scheme);
    EXPECT_EQ(who.status, 200);
    EXPECT_EQ(who.body, "alice");
    EXPECT_EQ(curl_login("GET", url("/home/missing.txt"), "alice", "s3cr:t", scheme).status, 404);
    EXPECT_EQ(curl_login("GET", url("/other/missing.txt"), "alice", "s3cr:t", scheme).status, 403);
    EXPECT_EQ(curl_login("GET", url("/home/missing.txt"), "alice", "wrong", scheme).status, 401);
    // The client's own "uri" for an escaped name with a query names the request.
    EXPECT_EQ(curl_login("GET", url("/home/a%20%C3%A9.txt?hash"), "alice", "s3cr:t", scheme).status, 404);
  }
}

// One nonce is taken from an anonymous refusal, and every Digest case below reuses it; this works
// only because a nonce serves many requests.
TEST_F(AuthServer, RefusalsAndChallenges) {
  const auto offered = challenges(send("GET", url("/home/")));
  ASSERT_EQ(offered.size(), 2u);
  const std::string nonce = digest_nonce(offered[0]);
  ASSERT_NE(nonce, "") << offered[0];
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"anonymous reads /pub", "GET", "/pub/missing.txt", {}, 404},
      {"anonymous outside /pub", "GET", "/home/missing.txt", {}, 401},
      {"anonymous may not write /pub", "PUT", "/pub/new.txt", {}, 401},
      {"user outside their paths", "GET", "/other/missing.txt", {basic("alice", "s3cr:t")}, 403},
      {"user may not write /pub", "PUT", "/pub/new.txt", {basic("alice", "s3cr:t")}, 403},
      // Wrong credentials are refused even where anonymous clients get in.
      {"wrong password on /pub", "GET", "/pub/missing.txt", {basic("alice", "nope")}, 401},
      {"wrong Digest on /pub", "GET", "/pub/missing.txt",
       {digest("alice", "nope", "GET", "/pub/missing.txt", nonce)}, 401},
      {"right Digest on /pub", "GET", "/pub/missing.txt",
       {digest("alice", "s3cr:t", "GET", "/pub/missing.txt", nonce)}, 404},
      // A captured Digest header opens what it was made for and nothing else.
      {"Digest replayed on another path", "GET", "/home/missing.txt",
       {digest("alice", "s3cr:t", "GET", "/pub/missing.txt", nonce)}, 401},
      {"Digest without the query", "GET", "/home/missing.txt?hash",
       {digest("alice", "s3cr:t", "GET", "/home/missing.txt", nonce)}, 404},
      {"Digest with another query", "GET", "/home/missing.txt?hash",
       {digest("alice", "s3cr:t", "GET", "/home/missing.txt?zip", nonce)}, 401},
      {"Digest in absolute form, decoded", "GET", "/home/a%20b.txt",
       {digest("alice", "s3cr:t", "GET", "http://127.0.0.1/home/a b.txt", nonce)}, 404},
      {"unknown user", "GET", "/pub/missing.txt", {basic("mallory", "s3cr:t")}, 401},
      {"lower-case scheme", "GET", "/pub/missing.txt",
       {"Authorization: basic " + base64("alice:s3cr:t")}, 401},
      {"anonymous OPTIONS", "OPTIONS", "/home/", {}, 200},
      {"logout", "LOGOUT", "/", {basic("alice", "s3cr:t")}, 401},
      {"anonymous CHECKAUTH", "CHECKAUTH", "/", {}, 401},
  };
  // Extra checks for the refusals: a 403 carries "Forbidden", and each 401 has an empty body,
  // Allow and DAV headers, and both challenges, Digest with a well-formed nonce before Basic. Any
  // other status is checked only for its code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = send(c.method, url(c.path), c.headers);
    EXPECT_EQ(r.status, c.status);
    if (r.status == 403) {
      EXPECT_EQ(r.body, "Forbidden");
    }
    if (r.status != 401) continue;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.has_header("allow"));
    EXPECT_EQ(r.header("dav"), "1, 2, 3");
    const auto offered = challenges(r);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_NE(digest_nonce(offered[0]), "") << offered[0];
    EXPECT_EQ(offered[1], R"(Basic realm="TOVU")");
  }
}

// A person's browser gets refusals and missing paths as the page, which shows them with a way back
// and a way to log in; the status and the challenges stay, so the browser still asks for a login.
// Every other client, and ?noscript, keeps the bare answer (RefusalsAndChallenges above).
TEST_F(AuthServer, BrowsersGetTheErrorPage) {
  const std::string browser_accept = std::string("Accept: ") + kBrowserAccept;
  const std::string browser_agent = std::string("User-Agent: ") + kBrowserAgent;
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> credentials;
    long status;
    std::string data;  // the page's data record
  };
  // Builds the data record the page must carry; it appears there Base64-encoded, so the test
  // searches for base64 of it. "user" is null when no login was accepted, and "refused" is true
  // only when credentials were sent and rejected. Example: the wrong-password case gives user
  // null, status 401, refused true.
  const auto data = [](const std::string& href, const char* user, long status, bool refused) {
    return R"({"href":")" + href + R"(","kind":"Error","uri_prefix":"/","allow_upload":false,"allow_delete":false,)" +
           R"("auth":true,"user":)" + (user ? "\"" + std::string(user) + "\"" : std::string("null")) +
           R"(,"status":)" + std::to_string(status) + R"(,"refused":)" + (refused ? "true" : "false") + "}";
  };
  const Case cases[] = {
      {"anonymous outside /pub", "/home/missing.txt", std::nullopt, 401, data("/home/missing.txt", nullptr, 401, false)},
      {"wrong password", "/home/missing.txt", basic("alice", "nope"), 401, data("/home/missing.txt", nullptr, 401, true)},
      {"user outside their paths", "/other/missing.txt", basic("alice", "s3cr:t"), 403,
       data("/other/missing.txt", "alice", 403, false)},
      {"missing", "/pub/missing.txt", std::nullopt, 404, data("/pub/missing.txt", nullptr, 404, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {browser_accept, browser_agent};
    if (c.credentials) headers.push_back(*c.credentials);
    const HttpResponse page = send("GET", url(c.path), headers);
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // rfind from position 0 tests for a prefix: the page must start with the doctype.
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.body.find(base64(c.data)), std::string::npos) << c.data;
    if (c.status == 401) {
      EXPECT_EQ(challenges(page).size(), 2u);
      EXPECT_EQ(page.header("dav"), "1, 2, 3");
    }

    const HttpResponse head = send("HEAD", url(c.path), headers);
    EXPECT_EQ(head.status, c.status);
    // HEAD answers with the page's status and its exact length, without the body.
    EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));

    // Script-free and non-browser requests keep the bare answer.
    const std::string bare = c.status == 401 ? "" : c.status == 403 ? "Forbidden" : "Not Found";
    const HttpResponse noscript = send("GET", url(c.path + "?noscript"), headers);
    EXPECT_EQ(noscript.status, c.status);
    EXPECT_EQ(noscript.body, bare);
    EXPECT_FALSE(noscript.has_header("content-type"));
    // A browser's agent with a generic Accept still gets the bare answer, so the Accept header
    // alone decides that the page is wanted.
    std::vector<std::string> fetch_headers = {"Accept: */*", browser_agent};
    if (c.credentials) fetch_headers.push_back(*c.credentials);
    EXPECT_EQ(send("GET", url(c.path), fetch_headers).body, bare);
    // A PROPFIND never gets the page, even with a browser's headers.
    EXPECT_EQ(send("PROPFIND", url(c.path), headers).body.find("<!DOCTYPE"), std::string::npos);
  }
}

// A token is issued only to a logged-in client, as plain lower-case hex ending in the user name's
// hex, and then opens only its own path for GET.
TEST_F(AuthServer, TokensOpenExactlyTheirPath) {
  const HttpResponse issued = send("GET", url("/home/a%20b.txt?tokengen"), {basic("alice", "s3cr:t")});
  ASSERT_EQ(issued.status, 200);
  EXPECT_EQ(issued.header("content-type"), "text/plain; charset=utf-8");
  const std::string& token = issued.body;
  EXPECT_EQ(token.size(), 154u);
  EXPECT_TRUE(is_lower_hex(token)) << token;
  EXPECT_TRUE(token.ends_with("616c696365")) << token;  // "alice"

  std::string tampered = token;
  // Flips one character between '0' and '1', so the token keeps its length and hex form and only
  // its content differs.
  tampered[10] = tampered[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    long status;
  };
  const Case cases[] = {
      {"its path", "GET", "/home/a%20b.txt?token=" + token, 404},
      {"its path, other query", "GET", "/home/a%20b.txt?json&token=" + token, 404},
      {"another path", "GET", "/home/other.txt?token=" + token, 401},
      {"other letter case", "GET", "/Home/a%20b.txt?token=" + token, 401},
      {"HEAD ignores tokens", "HEAD", "/home/a%20b.txt?token=" + token, 401},
      {"tampered", "GET", "/home/a%20b.txt?token=" + tampered, 401},
      {"truncated", "GET", "/home/a%20b.txt?token=" + token.substr(0, 142), 401},
      {"a token cannot make tokens", "GET", "/home/a%20b.txt?tokengen&token=" + token, 401},
      {"bad token falls back to anonymous", "GET", "/pub/missing.txt?token=" + tampered, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.method, url(c.target)).status, c.status);
  }
  // Without a login, tokengen is refused.
  EXPECT_EQ(send("GET", url("/home/?tokengen")).status, 401);  // anonymous
  const HttpResponse head = send("HEAD", url("/home/a%20b.txt?tokengen"), {basic("alice", "s3cr:t")});
  EXPECT_EQ(head.status, 200);
  // HEAD on tokengen reports the token's length without sending it.
  EXPECT_EQ(head.header("content-length"), "154");
}

// The log is read only once the last request's line shows up in the server's output; then all
// three lines are searched.
TEST_F(AuthServer, AccessLogNamesTheClaimedUser) {
  send("GET", url("/pub/logged-by-alice"), {basic("alice", "s3cr:t")});
  // The claimed user name is logged even though no such user exists, with its newline written as
  // \x0a and its quote escaped, so it cannot start a line of its own.
  send("GET", url("/pub/logged-by-forger"), {basic("x\nforged \"line", "pw")});
  send("GET", url("/pub/logged-by-nobody"));
  const std::string out = server_->wait_for_out([](const std::string& text) {
    return text.find("logged-by-nobody") != std::string::npos;
  });
  EXPECT_NE(out.find("alice GET /pub/logged-by-alice\n"), std::string::npos) << out;
  // A request with no credentials is logged with "-" as its user.
  EXPECT_NE(out.find("- GET /pub/logged-by-nobody\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x\\x0aforged \\\"line GET /pub/logged-by-forger\n"), std::string::npos) << out;
}

// With a hashed password only Basic is offered, since Digest needs the plain password for HA1. The
// plain password logs in, while a different letter case or the hash itself is refused.
TEST(AuthHashedPassword, BasicOnlyAndThePlainPasswordLogsIn) {
  Server server(ServerConfig{.args = {"--auth", std::string("bob:") + kSecretHash + "@/:rw"}});
  const HttpResponse refused = send("GET", server.url("/"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(challenges(refused), std::vector<std::string>{R"(Basic realm="TOVU")"});

  const auto who = curl_login("CHECKAUTH", server.url("/"), "bob", "secret", CURLAUTH_BASIC);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "bob");
  EXPECT_EQ(curl_login("CHECKAUTH", server.url("/"), "bob", "Secret", CURLAUTH_BASIC).status, 401);
  EXPECT_EQ(curl_login("CHECKAUTH", server.url("/"), "bob", kSecretHash, CURLAUTH_BASIC).status, 401);
}

// Replicas behind one balancer read one secret file, so a nonce from either serves at both.
TEST(AuthDigest, ReplicasSharingASecretFileAcceptEachOthersNonces) {
  // Two processes given the same secret file: a nonce issued by the first must be accepted by the
  // second.
  TempDir dir;
  const fs::path secret = dir.path() / "nonce-secret";
  // Long enough to pass the minimum checked below.
  write_file(secret, "thirty-two bytes of shared secret");
  const ServerConfig config{.args = {"--auth", "alice:pw@/:rw", "--nonce-secret-file", secret.string()}};
  Server first(config);
  Server second(config);
  const auto offered = challenges(send("GET", first.url("/")));
  ASSERT_EQ(offered.size(), 2u);
  const std::string nonce = digest_nonce(offered[0]);
  const auto answer = send("CHECKAUTH", second.url("/"), {digest("alice", "pw", "CHECKAUTH", "/", nonce)});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "alice");

  // Rewritten too short, the same option makes the server exit with status 1 and name the minimum.
  write_file(secret, "too short");
  const RunResult run = run_to_completion({"--nonce-secret-file", secret.string(), dir.path().string()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("must hold at least 16 bytes"), std::string::npos) << run.err;
}

// Without a secret file, a nonce works any number of times within one process and is refused by a
// new process with the same options.
TEST(AuthDigest, NoncesDieWithTheProcess) {
  const ServerConfig config{.args = {"--auth", "alice:pw@/:rw"}};
  auto answer = [](const Server& server, const std::string& nonce) {
    return send("CHECKAUTH", server.url("/"), {digest("alice", "pw", "CHECKAUTH", "/", nonce)});
  };
  std::string nonce;
  {
    Server first(config);
    const auto offered = challenges(send("GET", first.url("/")));
    ASSERT_EQ(offered.size(), 2u);
    nonce = digest_nonce(offered[0]);
    ASSERT_NE(nonce, "") << offered[0];
    // The same nonce serves any number of requests.
    EXPECT_EQ(answer(first, nonce).body, "alice");
    EXPECT_EQ(answer(first, nonce).body, "alice");
  }
  Server second(config);
  EXPECT_EQ(answer(second, nonce).status, 401);
}

// COPY and MOVE carry a second path, their Destination: a Digest answer names the request's own
// target, and the right at the destination comes from the same login without checking it again.
TEST(AuthDigest, CopyAndMoveCheckTheDestinationsRightsOnly) {
  // alice may write /home but only read /pub, so a COPY or MOVE into /pub is refused with 403
  // after the login succeeds.
  Server server(ServerConfig{.args = {"-A", "--auth", "alice:pw@/home:rw,/pub"}});
  fs::create_directory(server.root() / "home");
  fs::create_directory(server.root() / "pub");
  struct Step {
    const char* method;
    const char* path;
    const char* destination;
    long status;
  };
  const Step steps[] = {
      {"COPY", "/home/a.txt", "/home/b.txt", 204},
      {"MOVE", "/home/b.txt", "/home/c.txt", 204},
      {"COPY", "/home/a.txt", "/pub/a.txt", 403},
      {"MOVE", "/home/a.txt", "/pub/a.txt", 403},
  };
  // After the steps only c.txt should remain beside a.txt: b.txt was moved to c.txt and nothing
  // reached /pub. Removing c.txt lets the next round start from the same tree.
  const auto check_tree = [&] {
    EXPECT_EQ(read_file(server.root() / "home/c.txt"), "a");
    EXPECT_FALSE(fs::exists(server.root() / "home/b.txt"));
    EXPECT_FALSE(fs::exists(server.root() / "pub/a.txt"));
    fs::remove(server.root() / "home/c.txt");
  };
  // libcurl answers the challenge itself, as a real client does (over HTTP/1.1: its HTTP/2 retry
  // after a 401 never goes out).
  for (const long scheme : {CURLAUTH_BASIC, CURLAUTH_DIGEST}) {
    SCOPED_TRACE(scheme == CURLAUTH_BASIC ? "Basic" : "Digest");
    write_file(server.root() / "home/a.txt", "a");
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.method) + " " + step.destination);
      // The Destination header is a bare path, while the authorization covers only the request's
      // own target.
      EXPECT_EQ(curl_login(step.method, server.url(step.path), "alice", "pw", scheme,
                           {std::string("Destination: ") + step.destination})
                    .status,
                step.status);
    }
    check_tree();
  }
  // The same over h2c, with each Digest answer made here for a fresh challenge.
  write_file(server.root() / "home/a.txt", "a");
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("h2c ") + step.method + " " + step.destination);
    // Over h2c there is no libcurl login: the first request, sent without credentials, fetches a
    // challenge.
    HttpRequest r;
    r.method = step.method;
    r.url = server.url(step.path);
    r.version = HttpVersion::Http2PriorKnowledge;
    const HttpResponse challenge = http(r);
    ASSERT_EQ(challenge.status, 401);
    std::string nonce;
    // Takes the first challenge that parses as Digest; the Basic challenge gives "" and is passed
    // over.
    for (const auto& c : challenges(challenge)) {
      if (nonce.empty()) nonce = digest_nonce(c);
    }
    ASSERT_FALSE(nonce.empty());
    // The Digest uri is the step's own path, never its Destination, and the method is hashed as
    // sent.
    r.headers = {digest("alice", "pw", step.method, step.path, nonce), std::string("Destination: ") + step.destination};
    EXPECT_EQ(http(r).status, step.status);
  }
  check_tree();
}

}  // namespace
}  // namespace tovu::e2e
