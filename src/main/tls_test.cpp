/*
 * Tests load_certs, load_private_key and make_tls_context against keys and self-signed
 * certificates made with OpenSSL while the test runs. The TlsFiles fixture gives each test a fresh
 * temporary directory, into which the tests write PEM text built by the helpers. The loaders then
 * read those files back. Two helpers, handshake and agreed_suite, join a client SSL and a server
 * SSL with an in-memory BIO pair and step both until the handshake ends. This lets ALPN and TLS
 * 1.2 suite choice be checked without sockets.
 */
#include "main/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "util/startup_error.hpp"

namespace tovu {
namespace {

namespace fs = std::filesystem;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A fresh P-256 key per call, so every test case gets its own key.
Key ec_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }
// A fresh 2048-bit RSA key, for the RSA certificate and the PKCS#1 key form.
Key rsa_key() { return Key(EVP_RSA_gen(2048), EVP_PKEY_free); }

// A certificate valid for one hour from now, whose issuer is its own subject and which is signed
// with |key|, so |key| is both the certified key and the signer.
Cert self_signed(EVP_PKEY* key, const char* name) {
  Cert cert(X509_new(), X509_free);
  // Version field 2 is X.509 v3, since the field counts from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// The memory BIO owns the PEM text, so it is copied into the string before the BIO is freed at the
// end of the function.
std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// PKCS#8 when |traditional| is false, else the key type's own form (PKCS#1 for RSA, SEC1 for EC).
std::string key_pem(EVP_PKEY* key, bool traditional) {
  // Same memory-BIO copy as cert_pem; the BIO must outlive the copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Two-pass DER encoding: a null output pointer returns only the length, then the second call fills
// the buffer and advances |p|.
Der der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  Der der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// Each test gets its own directory, so file names such as "key.pem" may repeat across tests and
// across the cases of one test.
class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tovu_tls_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Overwrites any file of that name; the temporary ofstream is closed at the end of the
  // statement, so the text is on disk before the path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  fs::path dir_;
};

TEST_F(TlsFiles, LoadsEveryKeyFormAndBuildsAContext) {
  struct Case {
    const char* name;
    Key key;
    bool traditional;
    KeyForm form;
  };
  // One case per KeyForm: traditional output gives PKCS#1 for RSA and SEC1 for EC, and
  // non-traditional output gives PKCS#8 for both key types.
  Case cases[] = {
      {"pkcs8 ec", ec_key(), false, KeyForm::Pkcs8},
      {"pkcs8 rsa", rsa_key(), false, KeyForm::Pkcs8},
      {"pkcs1 rsa", rsa_key(), true, KeyForm::Pkcs1Rsa},
      {"sec1 ec", ec_key(), true, KeyForm::Sec1Ec},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert cert = self_signed(c.key.get(), "localhost");
    // Anything before the key (a certificate, comments) is skipped.
    auto key_path = write("key.pem", "comment\n" + cert_pem(cert.get()) + key_pem(c.key.get(), c.traditional));
    // The certificate is built from the same key, so make_tls_context must accept the pair.
    auto cert_path = write("cert.pem", cert_pem(cert.get()));
    PrivateKeyDer key = load_private_key(key_path);
    EXPECT_EQ(key.form, c.form);
    EXPECT_NO_THROW(make_tls_context(load_certs(cert_path), key));
  }
}

// Both certificates are signed by one key; only their order and DER bytes are checked here, not
// the chain between them.
TEST_F(TlsFiles, KeepsCertificatesInFileOrderAndSkipsOtherSections) {
  Key key = ec_key();
  Cert leaf = self_signed(key.get(), "leaf");
  Cert middle = self_signed(key.get(), "middle");
  // A key section sits between the two certificates and must not appear in the result.
  auto path = write("chain.pem", cert_pem(leaf.get()) + key_pem(key.get(), false) + cert_pem(middle.get()));
  auto certs = load_certs(path);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0], der_of(leaf.get()));
  EXPECT_EQ(certs[1], der_of(middle.get()));
}

TEST_F(TlsFiles, ReportsUnusableFiles) {
  Key key = ec_key();
  Cert cert = self_signed(key.get(), "x");
  const std::string cert_text = cert_pem(cert.get());
  std::string broken_cert = cert_text;
  // Overwrites four characters of the base64 body, just past the BEGIN line, with '!', which is
  // not a base64 character, so the PEM framing stays intact while the content cannot be decoded.
  broken_cert.replace(broken_cert.find('\n') + 5, 4, "!!!!");
  const std::string key_text = key_pem(key.get(), false);
  std::string broken_key = key_text;
  broken_key.replace(broken_key.find('\n') + 5, 4, "!!!!");
  std::string encrypted_key;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    char pass[] = "secret";
    // A PKCS#8 key encrypted under a passphrase; load_private_key has no passphrase, so it must
    // refuse it.
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    encrypted_key.assign(data, static_cast<std::size_t>(n));
  }

  struct Case {
    const char* name;
    bool cert;  // load_certs, else load_private_key
    std::optional<std::string> content;  // none: the file does not exist
    const char* message;                 // "{}" stands for the quoted path
    bool has_cause;
  };
  // Unreadable data gives a message with a cause attached, while a readable file with no
  // certificate gives a bare message. Every key failure shares one message.
  const Case cases[] = {
      {"missing cert file", true, std::nullopt, "Failed to load cert file at {}", true},
      {"key in the cert file", true, key_text, "No supported certificate in file {}", false},
      {"empty cert file", true, "", "No supported certificate in file {}", false},
      {"bad base64", true, broken_cert, "Invalid certificate data in file {}", true},
      {"missing key file", false, std::nullopt, "Failed to load key file at {}", true},
      {"certs in the key file", false, cert_text + cert_text, "Failed to load key file at {}", true},
      {"bad key base64", false, broken_key, "Failed to load key file at {}", true},
      {"encrypted key", false, encrypted_key, "Failed to load key file at {}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / "file.pem";
    // Removes the previous case's file, so the cases without content really find no file.
    fs::remove(path);
    if (c.content) write("file.pem", *c.content);
    std::string expected = c.message;
    // Builds the expected text the way the loaders quote the path, in backquotes.
    expected.replace(expected.find("{}"), 2, "`" + path.string() + "`");
    try {
      if (c.cert) {
        load_certs(path);
      } else {
        load_private_key(path);
      }
      // Reached only when nothing was thrown; an exception of any other type escapes the loop and
      // fails the test.
      ADD_FAILURE() << "no error";
    } catch (const StartupError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
      EXPECT_EQ(!e.causes().empty(), c.has_cause);
      // When a cause is expected, it must carry some text.
      if (!e.causes().empty()) {
        EXPECT_FALSE(e.causes().front().empty());
      }
    }
  }
}

// The key is a valid EC key on the same curve, but it is not the one in the certificate, so only
// the match check can refuse it.
TEST_F(TlsFiles, RefusesAKeyThatDoesNotMatchTheCertificate) {
  Key key = ec_key();
  Key other = ec_key();
  Cert cert = self_signed(key.get(), "x");
  auto cert_path = write("cert.pem", cert_pem(cert.get()));
  auto key_path = write("key.pem", key_pem(other.get(), false));
  try {
    make_tls_context(load_certs(cert_path), load_private_key(key_path));
    ADD_FAILURE() << "no error";
  } catch (const StartupError& e) {
    // Only a non-empty message is required, since the text comes from the TLS library.
    EXPECT_NE(std::string(e.what()), "");
  }
}

// Runs a handshake in memory between a client offering |offer| (ALPN wire format, "" for no ALPN)
// and a server on |server_ctx|; returns the protocol chosen.
std::string handshake(SSL_CTX* server_ctx, const std::string& offer) {
  // A default client context that does not verify the server, so the self-signed certificate does
  // not stop the handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(client_ctx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(server_ctx), SSL_free);
  // With an empty |offer| the client sends no ALPN extension at all, which differs from offering
  // only names the server rejects.
  if (!offer.empty()) {
    SSL_set_alpn_protos(client.get(), reinterpret_cast<const unsigned char*>(offer.data()),
                        static_cast<unsigned>(offer.size()));
  }
  BIO *client_bio, *server_bio;
  // Zero sizes take the default buffer size. Each SSL gets one end of the pair for both reading
  // and writing, and it owns that end from then on.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  // Each call goes as far as it can before it needs the peer's next flight. Twenty rounds is only
  // an upper bound; the loop stops once both sides report success.
  for (int i = 0; i < 20; ++i) {
    int c = SSL_do_handshake(client.get());
    int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) break;
  }
  EXPECT_TRUE(SSL_is_init_finished(server.get()));
  const unsigned char* data = nullptr;
  unsigned len = 0;
  // The server's choice; the pointer stays null when ALPN picked nothing.
  SSL_get0_alpn_selected(server.get(), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

TEST_F(TlsFiles, AlpnPrefersHttp2) {
  Key key = ec_key();
  Cert cert = self_signed(key.get(), "x");
  auto context = make_tls_context({der_of(cert.get())},
                                  load_private_key(write("key.pem", key_pem(key.get(), false))));
  // Offers are in ALPN wire form, each name led by its length byte, with the string length given
  // explicitly.
  struct Case {
    std::string offer;
    std::string chosen;
  };
  // The first case lists http/1.1 before h2, so getting "h2" shows the server's order wins. An
  // offer with no shared name still completes the handshake with nothing chosen.
  const Case cases[] = {
      {std::string("\x08http/1.1\x02h2", 12), "h2"},
      {std::string("\x02h2", 3), "h2"},
      {std::string("\x08http/1.1", 9), "http/1.1"},
      {std::string("\x06spdy/3", 7), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The trace shows the expected result, so cases that expect the same protocol share a label.
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(handshake(context->native_handle(), c.offer), c.chosen);
  }
}

// Runs a handshake in memory between a client limited to |version| and offering the TLS 1.2 suites
// |ciphers|, and a server on |server_ctx|; returns the suite agreed, "" when the handshake failed.
std::string agreed_suite(SSL_CTX* server_ctx, int version, const char* ciphers) {
  // Min and max are pinned to one version, so the client cannot fall back to another.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(client_ctx.get(), version);
  SSL_CTX_set_max_proto_version(client_ctx.get(), version);
  // The cipher list covers TLS 1.2 and below only; TLS 1.3 suites are configured separately in
  // OpenSSL, which the last case of the suite test relies on.
  EXPECT_EQ(SSL_CTX_set_cipher_list(client_ctx.get(), ciphers), 1) << ciphers;
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(client_ctx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(server_ctx), SSL_free);
  BIO *client_bio, *server_bio;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  for (int i = 0; i < 20; ++i) {
    int c = SSL_do_handshake(client.get());
    int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) break;
  }
  // A refused handshake leaves errors on the thread's OpenSSL error queue; clearing them keeps
  // them out of later calls in the same test run.
  ERR_clear_error();
  // Both sides must have finished: a refusal can leave one side done and the other not.
  if (!SSL_is_init_finished(server.get()) || !SSL_is_init_finished(client.get())) return "";
  return SSL_CIPHER_get_name(SSL_get_current_cipher(server.get()));
}

// An EC server and an RSA server are both built, so ECDSA and RSA suites each meet a certificate
// that can sign them.
TEST_F(TlsFiles, Tls12AgreesOnlyOnForwardSecretAeadSuites) {
  Key ec = ec_key();
  Key rsa = rsa_key();
  Cert ec_cert = self_signed(ec.get(), "ec");
  Cert rsa_cert = self_signed(rsa.get(), "rsa");
  auto ec_ctx = make_tls_context({der_of(ec_cert.get())}, load_private_key(write("ec.pem", key_pem(ec.get(), false))));
  auto rsa_ctx =
      make_tls_context({der_of(rsa_cert.get())}, load_private_key(write("rsa.pem", key_pem(rsa.get(), false))));
  // Every CBC suite a TLS 1.2 client may offer, with and without forward secrecy.
  const char* cbc_only =
      "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:"
      "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
      "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256";
  struct Case {
    const char* what;
    SSL_CTX* server;
    int version;
    const char* ciphers;
    const char* agreed;  // "" for a refused handshake
  };
  // An empty |agreed| means the handshake must fail. The CBC and non-ECDHE cases check what the
  // server refuses, and the GCM-after-CBC case checks that the server does not simply take the
  // client's first choice.
  const Case cases[] = {
      {"CBC only, EC key", ec_ctx->native_handle(), TLS1_2_VERSION, cbc_only, ""},
      {"CBC only, RSA key", rsa_ctx->native_handle(), TLS1_2_VERSION, cbc_only, ""},
      {"GCM without forward secrecy", rsa_ctx->native_handle(), TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384",
       ""},
      {"GCM with finite-field DH", rsa_ctx->native_handle(), TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", ""},
      {"ECDHE AES-128-GCM, EC key", ec_ctx->native_handle(), TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE AES-256-GCM, RSA key", rsa_ctx->native_handle(), TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"ECDHE ChaCha20, RSA key", rsa_ctx->native_handle(), TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305",
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {"GCM preferred over CBC offered first", ec_ctx->native_handle(), TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      // TLS 1.3 suites are not governed by the TLS 1.2 list: a client is served as before.
      {"TLS 1.3", ec_ctx->native_handle(), TLS1_3_VERSION, "ECDHE-ECDSA-AES128-SHA", "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(agreed_suite(c.server, c.version, c.ciphers), c.agreed);
  }
}

}  // namespace
}  // namespace tovu
