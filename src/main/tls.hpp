#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
template <typename Stream>
class stream;
class context;
}  // namespace boost::asio::ssl

namespace tovu {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using Der = std::vector<unsigned char>;

enum class KeyForm { Pkcs8, Pkcs1Rsa, Sec1Ec };

struct PrivateKeyDer {
  KeyForm form;
  Der der;
};

// Every CERTIFICATE section of a PEM file, in file order. Throws StartupError: "Failed to load cert
// file at `path`", "Invalid certificate data in file `path`", "No supported certificate in file
// `path`".
std::vector<Der> load_certs(const std::filesystem::path& path);

// The first private key section of a PEM file (PKCS#8, PKCS#1 RSA or SEC1 EC). Throws StartupError
// "Failed to load key file at `path`".
PrivateKeyDer load_private_key(const std::filesystem::path& path);

// A server context: the chain and key, TLS 1.2 (ECDHE with AES-GCM or ChaCha20-Poly1305 only) and
// 1.3, ALPN "h2" then "http/1.1" in the server's order of preference. Throws StartupError with the
// TLS library's message when it refuses the chain or the key (an unsupported kind, a key that does
// not match the certificate).
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::vector<Der>& certs,
                                                            const PrivateKeyDer& key);

// The protocol chosen by ALPN during the handshake, "" when the client offered none we speak.
std::string_view negotiated_protocol(TlsStream& stream);

}  // namespace tovu
