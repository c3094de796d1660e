#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/access_rules.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tovu::auth {

// The realm of both challenge schemes.
inline constexpr std::string_view kRealm = "TOVU";

// Who the client is and what it may reach.
//  - no user and no tree: the request is refused with a 401 challenge;
//  - a user but no tree: the user may not reach this path (403).
struct AccessResult {
  std::optional<std::string> user;
  std::optional<PathPermTree> tree;
  bool token_authorized = false;
};

struct AccessQuery {
  std::string_view relative_path;
  std::string_view method;
  const std::string* authorization = nullptr;
  std::string_view target;  // as the request line or ":path" gave it; a Digest "uri" must name it
  const std::string* token = nullptr;
  bool webdav_redirector = false;
  const std::filesystem::path* serve_path = nullptr;  // null: no alias matching
  // Nonce ages and token expiry are measured against this.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Decides who the request comes from (a download token on GET, then the "authorization" header,
// then the anonymous rule) and what that client may reach at the path. Waits on |blocking_pool|
// only for "$6$" password hashes and for file-system alias matching; everything else runs inline.
boost::asio::awaitable<AccessResult> check_access(const AccessRules& rules, const AccessQuery& query,
                                                  boost::asio::thread_pool& blocking_pool);

// What a client that check_access already let in (|user|, or an anonymous client when none) may
// reach at |query.relative_path|, without verifying its credentials again: a second path in the same
// request, such as the Destination of COPY and MOVE. Only the path and method of |query| count.
boost::asio::awaitable<std::optional<PathPermTree>> access_as(const AccessRules& rules,
                                                              const std::optional<std::string>& user,
                                                              const AccessQuery& query,
                                                              boost::asio::thread_pool& blocking_pool);

// The user name an "authorization" header claims (Basic or Digest), unverified.
std::optional<std::string> auth_user_name(std::string_view header);

// |credentials| is the base64 text after "Basic ". A |stored_password| beginning with "$6$" is a
// SHA-512-crypt hash (costly: call it off the network threads); any other is compared as is.
// |any_user| skips the name check (to spend the same time on a name that does not exist).
bool verify_basic(std::string_view credentials, std::string_view user, std::string_view stored_password,
                  bool any_user = false);

// The "$6$" hash a Basic login checks the offered password against only to spend the time, so a
// refusal costs the same whatever the name: for a name without an account (null |account|) or an
// account with a plain password, the costliest hash among the accounts. None for a hashed account,
// whose own check is the cost, and none where no password is hashed and every check is cheap.
const std::string* decoy_hash(const AccessRules& rules, const UserAccount* account);

// The name=value parameters of a Digest header. Views into the parsed text; a name given twice
// keeps its last value.
class DigestParams {
 public:
  DigestParams() { entries_.reserve(12); }  // what a client sends, in one allocation

  std::optional<std::string_view> get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);

 private:
  std::vector<std::pair<std::string_view, std::string_view>> entries_;
};

// Parses the text after "Digest ". nullopt when a name or value is empty, a "=" falls outside its
// entry, or a value is a lone double quote.
std::optional<DigestParams> parse_digest_params(std::string_view text);

// Whether a Digest "uri" names the request |target|: the same text, or the same path and query once
// percent-decoded and with any scheme and authority dropped; a "uri" without the query also names
// the target with one.
bool digest_uri_matches(std::string_view uri, std::string_view target);

// |target| is the request's own target, which the "uri" parameter must name. |now| is seconds
// since the epoch, for the nonce's age.
bool verify_digest(const DigestParams& params, std::string_view user, std::string_view stored_password,
                   std::string_view method, std::string_view target, std::uint32_t now);

}  // namespace tovu::auth
