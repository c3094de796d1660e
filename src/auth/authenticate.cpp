#include "auth/authenticate.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "auth/digest.hpp"
#include "auth/token.hpp"
#include "server/paths/path_rules.hpp"
#include "util/blocking.hpp"
#include "util/utf8.hpp"

namespace asio = boost::asio;

namespace tovu::auth {

namespace {

constexpr std::string_view kBasicScheme = "Basic ";
constexpr std::string_view kDigestScheme = "Digest ";
constexpr std::string_view kHashPrefix = "$6$";

// Standard alphabet with "=" padding, nothing else: no line breaks, no missing padding, no stray
// bits after the last byte.
std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  const std::size_t data_length = text.size() - padding;
  for (std::size_t i = 0; i < data_length; ++i) {
    const int v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
    }
  }
  if (padding == 1) {  // 3 symbols: 2 bytes and 2 spare bits
    if ((bits & 0x3) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (padding == 2) {  // 2 symbols: 1 byte and 4 spare bits
    if ((bits & 0xF) != 0) return std::nullopt;
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

// Compares digests of both texts, so neither the content nor the length of the secret shows in
// the time taken.
bool equal_secret(std::string_view offered, std::string_view stored) {
  const auto a = sha256(offered);
  const auto b = sha256(stored);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verify_sha512_crypt(std::string_view password, std::string_view hash) {
  if (!hash.starts_with(kHashPrefix)) return false;
  // crypt reads C strings: an embedded NUL would cut the text short and let a prefix match.
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string password_text(password);
  const std::string hash_text(hash);
  // 32 KiB of scratch space: on the heap, zeroed as crypt_rn requires, wiped afterwards.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password_text.c_str(), hash_text.c_str(), data.get(), sizeof *data);
  bool match = false;
  if (out != nullptr && out[0] != '*') {
    const std::string_view computed(out);
    match = computed.size() == hash.size() &&
            CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
  }
  OPENSSL_cleanse(data.get(), sizeof *data);
  return match;
}

const UserAccount* find_user(const AccessRules& rules, std::string_view name) {
  for (const UserAccount& account : rules.users) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

// The rounds of a "$6$" hash, as the crypt scheme reads them: 5000 unless "rounds=N$" says
// otherwise, held between 1000 and 999999999.
std::uint64_t sha512_crypt_rounds(std::string_view hash) {
  constexpr std::string_view kRounds = "rounds=";
  std::string_view rest = hash.substr(kHashPrefix.size());
  if (!rest.starts_with(kRounds)) return 5000;
  rest.remove_prefix(kRounds.size());
  std::uint64_t rounds = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), rounds);
  if (error == std::errc::result_out_of_range) return 999'999'999;
  if (error != std::errc() || end == rest.data() + rest.size() || *end != '$') return 5000;
  return std::clamp<std::uint64_t>(rounds, 1000, 999'999'999);
}

// The path and query of a request target or a Digest "uri": the absolute form loses its scheme
// and authority.
std::string_view origin_form(std::string_view target) {
  if (target.starts_with('/') || target == "*") return target;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  const auto path = target.find_first_of("/?", scheme_end + 3);
  if (path == std::string_view::npos) return "/";
  return target.substr(path);  // "?q" alone stands for the root with a query
}

// A plain name is one that every file system spells the same way, up to ASCII letter case.
bool is_plain_name(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || c == ':' || c == '~') return false;
  }
  return name.empty() || (name.back() != ' ' && name.back() != '.');
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool may_alias(std::string_view a, std::string_view b) {
  return !is_plain_name(a) || !is_plain_name(b) || equal_ignoring_ascii_case(a, b);
}

bool has_possible_alias(const PathPermTree& node, std::string_view segment) {
  for (const auto& [name, child] : node.children) {
    if (may_alias(name, segment)) return true;
  }
  return false;
}

// Asks the file system only about children whose names could name the same entry as the
// request segment, and of those only the ones that could name the entry it resolves to.
AliasResolver gated_alias_resolver(const std::filesystem::path& served_root) {
  return [by_file = file_alias_resolver(served_root), root = served_root](
             std::span<const std::string_view> parent, std::string_view segment,
             const PathPermTree& node) -> std::optional<std::size_t> {
    if (!has_possible_alias(node, segment)) return std::nullopt;
    std::filesystem::path dir = root;
    for (const std::string_view matched : parent) dir /= matched;
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(dir / segment, ec);
    if (ec) return std::nullopt;
    const std::string final_name = resolved.filename().string();
    const bool any_child = !is_valid_utf8(final_name);
    PathPermTree candidates;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (any_child || may_alias(node.children[i].first, final_name)) {
        candidates.children.emplace_back(node.children[i].first, PathPermTree{});
        indexes.push_back(i);
      }
    }
    if (indexes.empty()) return std::nullopt;
    const std::optional<std::size_t> hit = by_file(parent, segment, candidates);
    if (!hit || *hit >= indexes.size()) return std::nullopt;
    return indexes[*hit];
  };
}

// path_access that touches the file system only when a segment has no exact match and some
// child's name could alias it; the common case stays on the request's thread.
asio::awaitable<std::optional<PathPermTree>> lookup(const PathPermTree& tree,
                                                    const AccessQuery& query,
                                                    asio::thread_pool& blocking_pool) {
  bool needs_file_system = false;
  const AliasResolver probe = [&needs_file_system](std::span<const std::string_view>,
                                                   std::string_view segment,
                                                   const PathPermTree& node)
      -> std::optional<std::size_t> {
    if (has_possible_alias(node, segment)) needs_file_system = true;
    return std::nullopt;
  };
  std::optional<PathPermTree> result = path_access(tree, query.relative_path, query.method, probe);
  if (!needs_file_system || query.serve_path == nullptr) co_return result;
  co_return co_await run_blocking(blocking_pool, [&tree, &query] {
    return path_access(tree, query.relative_path, query.method,
                       gated_alias_resolver(*query.serve_path));
  });
}

PathPermTree root_tree(Permission perm) { return PathPermTree{perm, {}}; }

std::uint32_t seconds_since_epoch(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint32_t>(s);
}

}  // namespace

std::optional<std::string_view> DigestParams::get(std::string_view name) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

void DigestParams::set(std::string_view name, std::string_view value) {
  entries_.emplace_back(name, value);
}

namespace {

// Walks the positions of one character outside double quotes, left to right. Every double quote
// toggles the quoted state, so two walkers over the same text agree on what is quoted.
class UnquotedScanner {
 public:
  UnquotedScanner(std::string_view text, char wanted) : text_(text), wanted_(wanted) {}

  // The next position of the character, or the text's size when there is none.
  std::size_t next() {
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '"') {
        quoted_ = !quoted_;
      } else if (c == wanted_ && !quoted_) {
        return pos_++;
      }
    }
    return text_.size();
  }

 private:
  std::string_view text_;
  char wanted_;
  std::size_t pos_ = 0;
  bool quoted_ = false;
};

}  // namespace

std::optional<DigestParams> parse_digest_params(std::string_view text) {
  // Commas outside quotes cut the entries; the n-th entry pairs with the n-th "=" outside quotes,
  // for as many pairs as both give.
  UnquotedScanner commas(text, ',');
  UnquotedScanner equals(text, '=');
  DigestParams params;
  std::size_t entry_start = 0;
  while (entry_start <= text.size()) {
    const std::size_t eq = equals.next();
    if (eq == text.size()) break;
    const std::size_t end = commas.next();
    std::size_t name_start = entry_start;
    while (name_start < end && text[name_start] == ' ') ++name_start;
    if (eq <= name_start || eq >= end) return std::nullopt;
    std::string_view value = text.substr(eq + 1, end - eq - 1);
    if (value.empty()) return std::nullopt;
    if (value.front() == '"' && value.back() == '"') {
      if (value.size() == 1) return std::nullopt;
      value = value.substr(1, value.size() - 2);
    }
    params.set(text.substr(name_start, eq - name_start), value);
    entry_start = end + 1;
  }
  return params;
}

std::optional<std::string> auth_user_name(std::string_view header) {
  if (header.starts_with(kBasicScheme)) {
    std::optional<std::string> decoded = base64_decode(header.substr(kBasicScheme.size()));
    if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
    const std::size_t colon = decoded->find(':');
    if (colon != std::string::npos) decoded->resize(colon);
    return decoded;
  }
  if (header.starts_with(kDigestScheme)) {
    const std::optional<DigestParams> params = parse_digest_params(header.substr(kDigestScheme.size()));
    if (!params) return std::nullopt;
    const std::optional<std::string_view> user = params->get("username");
    if (!user || !is_valid_utf8(*user)) return std::nullopt;
    return std::string(*user);
  }
  return std::nullopt;
}

bool verify_basic(std::string_view credentials, std::string_view user, std::string_view stored_password,
                  bool any_user) {
  const std::optional<std::string> decoded = base64_decode(credentials);
  if (!decoded || !is_valid_utf8(*decoded)) return false;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  if (!any_user && std::string_view(*decoded).substr(0, colon) != user) return false;
  const std::string_view offered = std::string_view(*decoded).substr(colon + 1);
  if (stored_password.starts_with(kHashPrefix)) return verify_sha512_crypt(offered, stored_password);
  return equal_secret(offered, stored_password);
}

bool digest_uri_matches(std::string_view uri, std::string_view target) {
  uri = origin_form(uri);
  target = origin_form(target);
  if (uri == target) return true;
  const auto uri_q = uri.find('?');
  const auto target_q = target.find('?');
  if (server::percent_decode(uri.substr(0, uri_q)) != server::percent_decode(target.substr(0, target_q))) {
    return false;
  }
  if (uri_q == std::string_view::npos) return true;  // some clients leave the query out
  if (target_q == std::string_view::npos) return false;
  return server::percent_decode(uri.substr(uri_q + 1)) == server::percent_decode(target.substr(target_q + 1));
}

bool verify_digest(const DigestParams& params, std::string_view user, std::string_view stored_password,
                   std::string_view method, std::string_view target, std::uint32_t now) {
  const std::optional<std::string_view> username = params.get("username");
  const std::optional<std::string_view> nonce = params.get("nonce");
  const std::optional<std::string_view> response = params.get("response");
  const std::optional<std::string_view> uri = params.get("uri");
  if (!username || !nonce || !response || !uri || !is_valid_utf8(*username)) return false;
  // The digest covers "uri", not the target the request asks for: without this a header
  // captured for one file would open any other for the nonce's lifetime.
  if (!digest_uri_matches(*uri, target)) return false;
  if (check_nonce(*nonce, now) != NonceCheck::Valid) return false;
  if (*username != user) return false;

  const Md5Hex ha1 = md5_hex_joined({user, kRealm, stored_password});
  const Md5Hex ha2 = md5_hex_joined({method, *uri});
  const std::optional<std::string_view> qop = params.get("qop");
  const Md5Hex expected =
      qop && (*qop == "auth" || *qop == "auth-int")
          ? md5_hex_joined({view(ha1), *nonce, params.get("nc").value_or(""),
                            params.get("cnonce").value_or(""), *qop, view(ha2)})
          : md5_hex_joined({view(ha1), *nonce, view(ha2)});
  return response->size() == expected.size() &&
         CRYPTO_memcmp(response->data(), expected.data(), expected.size()) == 0;
}

const std::string* decoy_hash(const AccessRules& rules, const UserAccount* account) {
  if (account != nullptr && account->password.starts_with(kHashPrefix)) return nullptr;
  const std::string* costliest = nullptr;
  std::uint64_t most = 0;
  for (const UserAccount& other : rules.users) {
    if (!other.password.starts_with(kHashPrefix)) continue;
    const std::uint64_t rounds = sha512_crypt_rounds(other.password);
    if (rounds > most) {
      most = rounds;
      costliest = &other.password;
    }
  }
  return costliest;
}

asio::awaitable<AccessResult> check_access(const AccessRules& rules, const AccessQuery& query,
                                           asio::thread_pool& blocking_pool) {
  AccessResult result;
  if (rules.no_rules) {
    // Without rules every client reaches the whole tree; the allow_* settings alone limit it.
    result.tree = root_tree(Permission::ReadWrite);
    co_return result;
  }

  // A bad token is not an answer of its own: the request goes on as if it carried none.
  if (query.method == "GET" && query.token != nullptr) {
    if (std::optional<std::string> user =
            verify_token(*query.token, query.relative_path, rules, query.now)) {
      if (const UserAccount* account = find_user(rules, *user)) {
        result.tree = co_await lookup(account->paths, query, blocking_pool);
        result.user = std::move(user);
        result.token_authorized = true;
        co_return result;
      }
    }
  }

  if (query.authorization != nullptr) {
    // Failed credentials get the 401 even where anonymous clients would be let in.
    const std::string_view header = *query.authorization;
    const UserAccount* account = nullptr;
    bool verified = false;
    if (header.starts_with(kBasicScheme)) {
      const std::optional<std::string> name = auth_user_name(header);
      account = name ? find_user(rules, *name) : nullptr;
      const std::string_view credentials = header.substr(kBasicScheme.size());
      // Where some password is hashed, an unknown name and a plain password pay for a hash check
      // too, so that no answer comes sooner for one kind of name than for another.
      const std::string* decoy = decoy_hash(rules, account);
      if (decoy != nullptr) {
        verified = co_await run_blocking(blocking_pool, [credentials, decoy, account] {
          verify_basic(credentials, {}, *decoy, /*any_user=*/true);
          return account != nullptr && verify_basic(credentials, account->name, account->password);
        });
      } else if (account != nullptr && account->password.starts_with(kHashPrefix)) {
        verified = co_await run_blocking(blocking_pool, [credentials, account] {
          return verify_basic(credentials, account->name, account->password);
        });
      } else {
        verified = account != nullptr && verify_basic(credentials, account->name, account->password);
      }
      if (account == nullptr) co_return result;
    } else if (header.starts_with(kDigestScheme)) {
      // Parsed once: the claimed name and the proof come from the same parameters.
      const std::optional<DigestParams> params =
          parse_digest_params(header.substr(kDigestScheme.size()));
      const std::optional<std::string_view> name = params ? params->get("username") : std::nullopt;
      account = name && is_valid_utf8(*name) ? find_user(rules, *name) : nullptr;
      if (account == nullptr) co_return result;
      verified = verify_digest(*params, account->name, account->password, query.method, query.target,
                               seconds_since_epoch(query.now));
    }
    if (!verified) co_return result;
    result.user = account->name;
    if (query.method == "OPTIONS") {
      result.tree = root_tree(Permission::ReadOnly);
    } else {
      result.tree = co_await lookup(account->paths, query, blocking_pool);
    }
    co_return result;
  }

  if (query.method == "OPTIONS" && !query.webdav_redirector) {
    result.tree = root_tree(Permission::ReadOnly);
    co_return result;
  }
  if (rules.anonymous) result.tree = co_await lookup(*rules.anonymous, query, blocking_pool);
  co_return result;
}

asio::awaitable<std::optional<PathPermTree>> access_as(const AccessRules& rules,
                                                      const std::optional<std::string>& user,
                                                      const AccessQuery& query, asio::thread_pool& blocking_pool) {
  if (rules.no_rules) co_return root_tree(Permission::ReadWrite);
  if (user) {
    const UserAccount* account = find_user(rules, *user);
    if (account == nullptr) co_return std::nullopt;
    co_return co_await lookup(account->paths, query, blocking_pool);
  }
  if (rules.anonymous) co_return co_await lookup(*rules.anonymous, query, blocking_pool);
  co_return std::nullopt;
}

}  // namespace tovu::auth
