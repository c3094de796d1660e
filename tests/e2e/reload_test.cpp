// SIGHUP while serving: a renewed certificate is taken for new handshakes without failing any, and
// a log file moved away by rotation is reopened without losing a line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1 with serial |serial|, and its key, as PEM texts.
std::pair<std::string, std::string> make_pair_pem(long serial) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// A blocking TLS client connection to 127.0.0.1:|port| that accepts any certificate.
class TlsClient {
 public:
  explicit TlsClient(std::uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }

  // The serial number of the certificate the server presented; -1 without one.
  long serial() const {
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl_), X509_free);
    return cert ? ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())) : -1;
  }

  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Up to |limit| bytes; empty at the end of the stream or on failure.
  std::string read_some(std::size_t limit = 16384) {
    std::string out(limit, '\0');
    const int n = SSL_read(ssl_, out.data(), static_cast<int>(limit));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

TEST(Reload, SighupTakesARenewedCertificateWithoutFailingAHandshake) {
  TempDir keys;
  const fs::path cert = keys.path() / "cert.pem";
  const fs::path key = keys.path() / "key.pem";
  const auto first = make_pair_pem(1);
  write_file(cert, first.first);
  write_file(key, first.second);
  Server server({.args = {"--tls-cert", cert.string(), "--tls-key", key.string()}});
  const std::string big(24 << 20, 'b');
  write_file(server.root() / "big.bin", big);

  // A download opened with the old pair, read only in part before the swap.
  TlsClient download(server.port());
  ASSERT_TRUE(download.connected());
  EXPECT_EQ(download.serial(), 1);
  ASSERT_TRUE(download.send("GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string received = download.read_some();
  ASSERT_FALSE(received.empty());

  // Clients that keep handshaking through the swap.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<long> serials;
  std::thread handshakes([&] {
    while (!stop.load()) {
      TlsClient client(server.port());
      if (!client.connected()) {
        ++failed;
        continue;
      }
      serials.push_back(client.serial());
    }
  });

  const auto second = make_pair_pem(2);
  write_file(cert, second.first);
  write_file(key, second.second);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    TlsClient probe(server.port());
    if (probe.connected() && probe.serial() == 2) break;
    std::this_thread::sleep_for(10ms);
  }

  // A pair that does not load leaves the renewed one in place.
  write_file(cert, "not a certificate\n");
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  server.wait_for_out([](const std::string&) { return false; }, 300ms);
  stop = true;
  handshakes.join();

  EXPECT_EQ(failed.load(), 0);
  ASSERT_FALSE(serials.empty());
  EXPECT_EQ(serials.back(), 2);
  // Once the new certificate was seen, the old one never came back.
  const auto turned = std::find(serials.begin(), serials.end(), 2);
  EXPECT_TRUE(std::all_of(turned, serials.end(), [](long s) { return s == 2; }));
  TlsClient after(server.port());
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.serial(), 2);
  EXPECT_NE(server.err().find("Failed to reload the TLS certificate and key"), std::string::npos) << server.err();

  // The download begun before the swap ends whole.
  for (std::string more; !(more = download.read_some()).empty();) received += more;
  const auto body_at = received.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(received.size() - body_at - 4, big.size());
}

// The id of a request line "GET /line-<id> ..." in the access log, -1 for any other line.
int line_id(const std::string& line) {
  const auto at = line.find("\"GET /line-");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + 11));
}

TEST(Reload, SighupReopensAMovedLogFileWithoutLosingALine) {
  TempDir logs;
  const fs::path log = logs.path() / "access.log";
  const fs::path rotated = logs.path() / "access.log.1";
  // One worker keeps the lines in the order the requests were sent.
  Server server({.args = {"--log-file", log.string()}, .one_worker = true});

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread requests([&] {
    while (!stop.load()) {
      http_get(server.url("/line-" + std::to_string(sent.load())));
      ++sent;
    }
  });
  while (sent.load() < 20) std::this_thread::sleep_for(5ms);
  fs::rename(log, rotated);
  while (sent.load() < 40) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  // The new file appears a moment before lines go to it; the first request line in it shows the
  // switch was made.
  const auto switched = [&] {
    if (!fs::exists(log)) return false;
    const auto lines = split_lines(read_file(log));
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line_id(line) >= 0; });
  };
  const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  while (!switched() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const int reopened_at = sent.load();
  while (sent.load() < reopened_at + 20) std::this_thread::sleep_for(5ms);
  stop = true;
  requests.join();
  server.stop();

  std::vector<int> old_ids, new_ids;
  for (const auto& line : split_lines(read_file(rotated))) old_ids.push_back(line_id(line));
  for (const auto& line : split_lines(read_file(log))) new_ids.push_back(line_id(line));
  ASSERT_FALSE(old_ids.empty());
  ASSERT_FALSE(new_ids.empty());
  // Every request has its line once, in one file or the other: the moved file up to the reopen,
  // the new one after it.
  std::multiset<int> all(old_ids.begin(), old_ids.end());
  all.insert(new_ids.begin(), new_ids.end());
  std::multiset<int> expected;
  for (int i = 0; i < sent.load(); ++i) expected.insert(i);
  EXPECT_EQ(all, expected);
  EXPECT_LT(*std::max_element(old_ids.begin(), old_ids.end()), *std::min_element(new_ids.begin(), new_ids.end()));
  EXPECT_LE(*std::min_element(new_ids.begin(), new_ids.end()), reopened_at);
}

}  // namespace
}  // namespace tovu::e2e
