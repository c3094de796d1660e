// The same answers over every transport: HTTP/1.1 and HTTP/2 (prior knowledge), plain and over TLS
// (ALPN); TLS start-up failures; handshakes that never happen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files.
struct Credentials {
  fs::path cert;
  fs::path key;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Credentials make_credentials(const fs::path& dir, const std::string& stem) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1"), X509_EXTENSION_free);
  X509_add_ext(cert.get(), san.get(), -1);
  X509_sign(cert.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  Credentials out{dir / (stem + "-cert.pem"), dir / (stem + "-key.pem")};
  write_file(out.cert, bio_text(cert_bio.get()));
  write_file(out.key, bio_text(key_bio.get()));
  return out;
}

std::string https_url(const Server& server, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(server.port()) + path;
}

// One served directory behind a plain and a TLS listener.
class Transports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    fs::create_directory(root());
    write_file(root() / "file.txt", "hello, transports\n");
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
    write_file(root() / "big.bin", big);
    // Large and without a period, so a byte out of place cannot go unseen.
    std::string large((9 << 20) + 7, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (auto& c : large) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
    write_file(root() / "large.bin", large);
    fs::create_directory(root() / "sub dir");
    write_file(root() / "sub dir" / "note.md", "# note\n");
    credentials_ = make_credentials(dir_->path(), "server");
    plain_ = std::make_unique<Server>(ServerConfig{.args = {root().string()}, .pass_serve_path = false});
    tls_ = std::make_unique<Server>(ServerConfig{
        .args = {root().string(), "--tls-cert", credentials_.cert.string(), "--tls-key", credentials_.key.string()},
        .pass_serve_path = false});
  }
  static void TearDownTestSuite() {
    plain_.reset();
    tls_.reset();
    dir_.reset();
  }

  static fs::path root() { return dir_->path() / "root"; }

  static inline std::unique_ptr<TempDir> dir_;
  static inline Credentials credentials_;
  static inline std::unique_ptr<Server> plain_;
  static inline std::unique_ptr<Server> tls_;
};

TEST_F(Transports, AnnouncesHttpsUrls) {
  EXPECT_EQ(tls_->out(), "Listening on " + https_url(*tls_, "/") + "\n");
}

// Status, headers (but the date and HTTP/1.1's own "connection") and body agree on all four.
TEST_F(Transports, EveryTransportGivesTheSameAnswer) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", "/__tovu__/health", {}, {}},
      {"HEAD", "/__tovu__/health", {}, {}},
      {"GET", "/file.txt", {}, {}},
      {"HEAD", "/file.txt", {}, {}},
      {"GET", "/file.txt", {"Range: bytes=2-6"}, {}},
      {"GET", "/file.txt", {"Range: bytes=0-1,4-5"}, {}},
      {"GET", "/big.bin", {}, {}},
      {"GET", "/?json", {}, {}},
      {"GET", "/sub%20dir/", {"Cookie: a=1", "Cookie: b=2"}, {}},
      {"GET", "/missing", {}, {}},
      {"GET", "/__tovu_v0.47.0__/index.js", {}, {}},
      {"PUT", "/upload.txt", {}, std::string(100000, 'u')},
      // Refused before the body is read: the client must still get the answer, not a reset.
      {"PUT", "/big-upload.bin", {}, std::string(5 << 20, 'u')},
      {"DELETE", "/file.txt", {}, {}},
  };
  struct Transport {
    const char* name;
    bool tls;
    HttpVersion version;
    long reported;
  };
  const Transport transports[] = {
      {"http/1.1", false, HttpVersion::Http11, 11},
      {"h2c", false, HttpVersion::Http2PriorKnowledge, 2},
      {"https/1.1", true, HttpVersion::Http11, 11},
      {"https/h2", true, HttpVersion::Http2PriorKnowledge, 2},
  };
  // Multipart boundaries are random per answer: compare them as one placeholder.
  auto comparable = [](HttpResponse r) {
    std::erase_if(r.headers, [](const auto& h) { return h.first == "date" || h.first == "connection"; });
    for (auto& [name, value] : r.headers) {
      const std::string marker = "boundary=";
      auto at = value.find(marker);
      if (name != "content-type" || at == std::string::npos) continue;
      const std::string boundary = value.substr(at + marker.size());
      for (auto pos = r.body.find(boundary); pos != std::string::npos; pos = r.body.find(boundary, pos)) {
        r.body.replace(pos, boundary.size(), "BOUNDARY");
      }
      value.replace(at + marker.size(), std::string::npos, "BOUNDARY");
    }
    return r;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::optional<HttpResponse> first;
    for (const auto& t : transports) {
      SCOPED_TRACE(t.name);
      HttpRequest request;
      request.method = c.method;
      request.url = t.tls ? https_url(*tls_, c.path) : plain_->url(c.path);
      request.headers = c.headers;
      request.body = c.body;
      request.version = t.version;
      if (t.tls) request.ca_file = credentials_.cert.string();
      HttpResponse response = comparable(http(request));
      EXPECT_EQ(response.http_version, t.reported);
      if (!first) {
        first = response;
        continue;
      }
      EXPECT_EQ(response.status, first->status);
      EXPECT_EQ(response.headers, first->headers);
      EXPECT_EQ(response.body.size(), first->body.size());
      EXPECT_TRUE(response.body == first->body);
    }
  }
  // The files are still there: the refused writes changed nothing.
  EXPECT_EQ(read_file(root() / "file.txt"), "hello, transports\n");
  EXPECT_FALSE(fs::exists(root() / "upload.txt"));
  EXPECT_FALSE(fs::exists(root() / "big-upload.bin"));
}

// Requests sent at once on one connection: a path and an optional byte range ("a-b").
using Asks = std::vector<std::pair<std::string, std::string>>;
struct Answer {
  long status = 0;
  std::string body;
};

// An HTTP/2 client driven by nghttp2 that sends all its requests at once on one connection: over
// plain TCP with prior knowledge, or over TLS with ALPN; its stream window is |window| bytes.
// (libcurl 7.88 reuses prior-knowledge connections wrongly and now and then leaves the last frame of
// a multiplexed TLS transfer undelivered, so it cannot be the judge here.)
class H2Client {
 public:
  H2Client(std::uint16_t port, std::uint32_t window, const std::optional<std::string>& ca_file = std::nullopt)
      : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect");
    }
    if (ca_file) {
      context_.reset(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_load_verify_locations(context_.get(), ca_file->c_str(), nullptr);
      SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
      static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
      SSL_CTX_set_alpn_protos(context_.get(), kAlpn, sizeof kAlpn);
      tls_.reset(SSL_new(context_.get()));
      SSL_set_fd(tls_.get(), fd_);
      const unsigned char* protocol = nullptr;
      unsigned length = 0;
      if (SSL_connect(tls_.get()) != 1) throw std::runtime_error("TLS handshake failed");
      SSL_get0_alpn_selected(tls_.get(), &protocol, &length);
      if (std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2") throw std::runtime_error("no h2");
    }
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, on_send);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &settings, 1);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    tls_.reset();
    ::close(fd_);
  }

  std::vector<Answer> fetch(const Asks& asks) {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    streams_.clear();
    answers_.assign(asks.size(), Answer{});
    for (std::size_t i = 0; i < asks.size(); ++i) {
      std::vector<std::pair<std::string, std::string>> fields = {{":method", "GET"},
                                                                 {":scheme", tls_ ? "https" : "http"},
                                                                 {":authority", authority},
                                                                 {":path", asks[i].first}};
      if (!asks[i].second.empty()) fields.emplace_back("range", "bytes=" + asks[i].second);
      std::vector<nghttp2_nv> nva;
      for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                       value.size(), NGHTTP2_NV_FLAG_NONE});
      }
      streams_[nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr)] = i;
    }
    open_ = asks.size();
    char buffer[64 * 1024];
    while (open_ > 0) {
      if (nghttp2_session_send(session_) != 0) throw std::runtime_error("send failed");
      if (!tls_ || SSL_pending(tls_.get()) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) throw std::runtime_error("no answer");
      }
      const ssize_t n = tls_ ? SSL_read(tls_.get(), buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)) != n) {
        throw std::runtime_error("bad frames");
      }
    }
    return answers_;
  }

 private:
  static H2Client& self(void* p) { return *static_cast<H2Client*>(p); }
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    H2Client& client = self(user);
    const ssize_t n = client.tls_ ? SSL_write(client.tls_.get(), data, static_cast<int>(length))
                                  : ::send(client.fd_, data, length, MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(length) ? n : ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE};
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it != self(user).streams_.end() && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self(user).answers_[it->second].status = std::stol(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto it = self(user).streams_.find(id);
    if (it != self(user).streams_.end()) self(user).answers_[it->second].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    if (self(user).streams_.count(id)) {
      if (error != NGHTTP2_NO_ERROR) self(user).answers_[self(user).streams_[id]].status = -1;
      --self(user).open_;
    }
    return 0;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> tls_{nullptr, SSL_free};
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::size_t> streams_;
  std::vector<Answer> answers_;
  std::size_t open_ = 0;
};

// A large file over HTTP/2, sent straight from the file on plain TCP and through TLS otherwise:
// whole, in ranges that start and end inside frames, on many streams of one connection at once,
// and to a client whose window holds a few hundred bytes; every byte in place.
TEST_F(Transports, LargeFilesOverHttp2) {
  const std::string large = read_file(root() / "large.bin");
  const std::pair<std::string, std::string> cases[] = {
      {"", large},
      {"1000-8000000", large.substr(1000, 7999001)},
      {"-100000", large.substr(large.size() - 100000)},
      {"16384-32767", large.substr(16384, 16384)},
      {"5-5", large.substr(5, 1)},
  };
  Asks asks;
  std::vector<const std::string*> expected;
  for (int copy = 0; copy < 3; ++copy) {
    for (const auto& [range, bytes] : cases) {
      asks.emplace_back("/large.bin", range);
      expected.push_back(&bytes);
    }
  }
  const auto check = [&](const std::vector<Answer>& answers) {
    ASSERT_EQ(answers.size(), asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i) {
      SCOPED_TRACE("range " + asks[i].second);
      EXPECT_EQ(answers[i].status, asks[i].second.empty() ? 200 : 206);
      EXPECT_EQ(answers[i].body.size(), expected[i]->size());
      EXPECT_TRUE(answers[i].body == *expected[i]);
    }
  };
  {
    SCOPED_TRACE("h2c");
    H2Client client(plain_->port(), 1 << 24);
    check(client.fetch(asks));
  }
  {
    SCOPED_TRACE("https/h2");
    H2Client client(tls_->port(), 1 << 24, credentials_.cert.string());
    check(client.fetch(asks));
  }
  {
    SCOPED_TRACE("h2c, small window");
    H2Client client(plain_->port(), 500);
    const Asks few = {{"/large.bin", "1000-300000"}, {"/large.bin", "-70000"}};
    const std::vector<Answer> answers = client.fetch(few);
    EXPECT_EQ(answers[0].status, 206);
    EXPECT_TRUE(answers[0].body == large.substr(1000, 299001));
    EXPECT_EQ(answers[1].status, 206);
    EXPECT_TRUE(answers[1].body == large.substr(large.size() - 70000));
  }
}

// Each handshake runs on its own: a client that connects and says nothing delays nobody, and is
// dropped once the handshake time is up.
TEST_F(Transports, SilentTlsClientDelaysNobody) {
  RawConnection silent(tls_->port());
  HttpRequest request;
  request.url = https_url(*tls_, "/__tovu__/health");
  request.ca_file = credentials_.cert.string();
  EXPECT_EQ(http(request).status, 200);
  // Answered while the silent client was still waiting for its handshake.
  EXPECT_FALSE(silent.wait_closed(100ms));
  EXPECT_TRUE(silent.wait_closed(kIoTimeout));
}

TEST_F(Transports, PlainTextToTlsIsClosedWithoutAnswer) {
  RawConnection conn(tls_->port());
  conn.send("GET /__tovu__/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(conn.wait_closed());
  EXPECT_THROW(conn.read_response(), std::runtime_error);
  // The listener goes on.
  HttpRequest request;
  request.url = https_url(*tls_, "/__tovu__/health");
  request.ca_file = credentials_.cert.string();
  EXPECT_EQ(http(request).status, 200);
}

// Upload bodies stream through TLS on both protocols, sized or chunked, and arrive byte for byte.
TEST(TlsUploads, BodiesArriveWholeOverTls) {
  TempDir dir;
  const Credentials credentials = make_credentials(dir.path(), "upload");
  Server server(ServerConfig{.args = {"-A", "--tls-cert", credentials.cert.string(), "--tls-key", credentials.key.string()}});
  std::string body(5 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  struct Case {
    const char* name;
    HttpVersion version;
    bool chunked;
  };
  const Case cases[] = {{"https-1.1", HttpVersion::Http11, false},
                        {"https-1.1-chunked", HttpVersion::Http11, true},
                        {"https-h2", HttpVersion::Http2PriorKnowledge, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest put;
    put.method = "PUT";
    put.url = https_url(server, std::string("/") + c.name + ".bin");
    put.body = body;
    put.stream_body = c.chunked;
    put.version = c.version;
    put.ca_file = credentials.cert.string();
    EXPECT_EQ(http(put).status, 201);
    HttpRequest patch = put;
    patch.method = "PATCH";
    patch.headers = {"X-Update-Range: append"};
    patch.body = "tail";
    EXPECT_EQ(http(patch).status, 204);
    const std::string stored = read_file(server.root() / (std::string(c.name) + ".bin"));
    EXPECT_EQ(stored.size(), body.size() + 4);
    EXPECT_TRUE(stored == body + "tail");
  }
}

TEST(TlsStartup, UnusableCertificatesAndKeysStopStartUp) {
  TempDir dir;
  const Credentials good = make_credentials(dir.path(), "good");
  const Credentials other = make_credentials(dir.path(), "other");
  const fs::path missing = dir.path() / "missing.pem";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // empty: any message from the TLS library
  };
  const Case cases[] = {
      {"missing cert", {"--tls-cert", missing.string(), "--tls-key", good.key.string()},
       "Failed to load cert file at `" + missing.string() + "`"},
      {"key as cert", {"--tls-cert", good.key.string(), "--tls-key", good.key.string()},
       "No supported certificate in file `" + good.key.string() + "`"},
      {"missing key", {"--tls-cert", good.cert.string(), "--tls-key", missing.string()},
       "Failed to load key file at `" + missing.string() + "`"},
      {"cert as key", {"--tls-cert", good.cert.string(), "--tls-key", good.cert.string()},
       "Failed to load key file at `" + good.cert.string() + "`"},
      {"mismatched key", {"--tls-cert", good.cert.string(), "--tls-key", other.key.string()}, ""},
      {"cert alone", {"--tls-cert", good.cert.string()}, "No tls-key set"},
      {"key alone", {"--tls-key", good.key.string()}, "No tls-cert set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-b", "127.0.0.1", "-p", std::to_string(free_port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.path().string());
    const RunResult run = run_to_completion(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out.find("Listening on"), std::string::npos);
    EXPECT_TRUE(run.err.starts_with("Error: " + c.message)) << run.err;
    EXPECT_GT(run.err.size(), std::string("Error: \n").size());
  }
}

}  // namespace
}  // namespace tovu::e2e
