/*
 * Turns PEM certificate and key files into DER bytes and builds a server TLS context from them.
 * load_certs and load_private_key read each file into a memory BIO and walk its sections with
 * read_pem_section; make_tls_context then decodes those bytes, sets the protocol floor, cipher
 * list, chain, key and ALPN callback, and hands the SSL_CTX to Boost.Asio. Library errors travel
 * as text through take_openssl_error, which also clears the error queue.
 */
#include "main/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "util/startup_error.hpp"

namespace tovu {

namespace {

// Deleters pair each OpenSSL object with its free function, so unique_ptr releases them on every
// throw path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The oldest queued library error as text (its reason when the library has one), clearing the queue.
std::string take_openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  } else {
    text = fallback;
  }
  // Clearing the rest keeps older entries from being reported by a later failure.
  ERR_clear_error();
  return text;
}

// Reads the whole file; on failure returns false with the system's reason in |cause|.
bool read_file(const std::filesystem::path& path, std::string& out, std::string& cause) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    cause = std::strerror(errno);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Only bad() marks a read error; reaching end of file sets eof and fail, which is the normal
  // result here.
  if (in.bad()) {
    cause = std::strerror(errno);
    return false;
  }
  return true;
}

struct PemSection {
  std::string name;
  Der der;
};

enum class PemRead { Section, End, Invalid };

// Reads the next PEM section of |bio|; |cause| is set for Invalid.
PemRead read_pem_section(BIO* bio, PemSection& section, std::string& cause) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Cleared first so the peek below sees only this call's error.
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    unsigned long code = ERR_peek_last_error();
    // No further BEGIN line, including trailing text or an empty file, ends the walk instead of
    // counting as an error.
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return PemRead::End;
    }
    cause = take_openssl_error("malformed PEM section");
    return PemRead::Invalid;
  }
  // The guards free the library's buffers on every return below.
  std::unique_ptr<char, OpenSslFree> name_guard(name);
  std::unique_ptr<char, OpenSslFree> header_guard(header);
  std::unique_ptr<unsigned char, OpenSslFree> data_guard(data);
  section.name = name;
  section.der.assign(data, data + length);
  // The buffer may hold private key bytes, so it is wiped before being freed.
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return PemRead::Section;
}

// BIO_new_mem_buf reads |text| in place without copying, so |text| must outlive the BIO, as the
// callers' locals do.
std::unique_ptr<BIO, BioFree> memory_bio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// ECDHE with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA certificates, strongest first.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

std::string quoted(const std::filesystem::path& path) { return "`" + path.string() + "`"; }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Ours first: SSL_select_next_proto picks the first of the server's list the client also offers.
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  // The server list is in wire form, each name after its length byte; sizeof minus one drops the
  // string's terminating NUL.
  if (SSL_select_next_proto(&chosen, &chosen_len, kProtocols, sizeof kProtocols - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: carry on without ALPN (HTTP/1.1)
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

std::unique_ptr<EVP_PKEY, PkeyFree> decode_key(const PrivateKeyDer& key) {
  const unsigned char* p = key.der.data();
  long length = static_cast<long>(key.der.size());
  switch (key.form) {
    case KeyForm::Pkcs8: {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
      if (!info) return nullptr;
      // The converted key is a new object; the info is freed by its guard on return.
      return std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_PKCS82PKEY(info.get()));
    }
    case KeyForm::Pkcs1Rsa:
      return std::unique_ptr<EVP_PKEY, PkeyFree>(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length));
    case KeyForm::Sec1Ec:
      return std::unique_ptr<EVP_PKEY, PkeyFree>(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length));
  }
  // Reached only for a form value outside the three enumerators.
  return nullptr;
}

}  // namespace

std::vector<Der> load_certs(const std::filesystem::path& path) {
  std::string text, cause;
  if (!read_file(path, text, cause)) {
    throw StartupError("Failed to load cert file at " + quoted(path), {cause});
  }
  auto bio = memory_bio(text);
  std::vector<Der> certs;
  PemSection section;
  for (;;) {
    PemRead r = read_pem_section(bio.get(), section, cause);
    if (r == PemRead::End) break;
    if (r == PemRead::Invalid) throw StartupError("Invalid certificate data in file " + quoted(path), {cause});
    // Only plain CERTIFICATE sections are kept, in file order, and the first one becomes the
    // served certificate in make_tls_context; keys or other sections in the same file are skipped.
    if (section.name == PEM_STRING_X509) certs.push_back(std::move(section.der));
  }
  if (certs.empty()) throw StartupError("No supported certificate in file " + quoted(path));
  return certs;
}

PrivateKeyDer load_private_key(const std::filesystem::path& path) {
  const std::string message = "Failed to load key file at " + quoted(path);
  std::string text, cause;
  if (!read_file(path, text, cause)) throw StartupError(message, {cause});
  auto bio = memory_bio(text);
  PemSection section;
  for (;;) {
    PemRead r = read_pem_section(bio.get(), section, cause);
    if (r == PemRead::End) break;
    if (r == PemRead::Invalid) throw StartupError(message, {cause});
    std::optional<KeyForm> form;
    if (section.name == PEM_STRING_PKCS8INF) form = KeyForm::Pkcs8;
    if (section.name == PEM_STRING_RSA) form = KeyForm::Pkcs1Rsa;
    if (section.name == PEM_STRING_ECPRIVATEKEY) form = KeyForm::Sec1Ec;
    // The first section with a key label wins; a file holding two keys yields the earlier one.
    if (form) return PrivateKeyDer{*form, std::move(section.der)};
    // Sections that are not keys are wiped before the buffer is reused.
    OPENSSL_cleanse(section.der.data(), section.der.size());
  }
  throw StartupError(message, {"no PKCS#8, PKCS#1 or SEC1 private key found"});
}

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::vector<Der>& certs,
                                                            const PrivateKeyDer& key) {
  // Cleared so a failure below reports this function's error, not a stale one.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw StartupError(take_openssl_error("cannot create a TLS context"));
  // TLS 1.0 and 1.1 clients fail the handshake.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // TLS 1.2 gets forward-secret AEAD suites only: the CBC ones are open to padding-oracle timing
  // attacks, and plain RSA key exchange gives up every past session with the key. TLS 1.3 keeps
  // the library's own list, which is all AEAD.
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
    throw StartupError(take_openssl_error("no usable TLS 1.2 cipher suite"));
  }

  for (std::size_t i = 0; i < certs.size(); ++i) {
    const unsigned char* p = certs[i].data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(certs[i].size())));
    if (!cert) throw StartupError(take_openssl_error("invalid certificate"));
    // Index 0 becomes the leaf, and later ones form the chain sent after it. Both calls take their
    // own reference, so the guard may free cert afterwards.
    int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get()) : SSL_CTX_add1_chain_cert(ctx.get(), cert.get());
    if (ok != 1) throw StartupError(take_openssl_error("certificate refused"));
  }

  auto pkey = decode_key(key);
  if (!pkey) throw StartupError(take_openssl_error("unsupported private key"));
  // SSL_CTX_check_private_key compares the key with the leaf set above, so a key from another
  // certificate is refused here.
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw StartupError(take_openssl_error("private key refused"));
  }

  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  // Boost.Asio's context takes ownership of the released SSL_CTX and frees it itself.
  return std::make_shared<boost::asio::ssl::context>(ctx.release());
}

std::string_view negotiated_protocol(TlsStream& stream) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &data, &length);
  // When no ALPN was agreed, data stays null and the result is an empty view; otherwise the view
  // points into the connection's own memory and is valid while the stream is.
  return data ? std::string_view(reinterpret_cast<const char*>(data), length) : std::string_view();
}

}  // namespace tovu
