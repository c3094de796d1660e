#pragma once

// The pure side of WebDAV: request headers read (Depth, Overwrite, Destination) and the XML answers
// written from fixed templates. The handlers that touch the file system live in FileServer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"
#include "server/listings/listing.hpp"

namespace tovu::server {

inline constexpr std::string_view kInvalidDepth = "Invalid depth: only 0 and 1 are allowed.";
inline constexpr std::string_view kInvalidDestination = "Invalid Destination";

// The depth of a folder PROPFIND from its first "depth" header: 1 when absent; 0 or 1 written as a
// decimal with an optional sign ("01", "+1", "-0"); nullopt for anything else ("infinity", "").
std::optional<int> parse_depth(const Headers& headers);

// False only when the first "overwrite" header is exactly "F".
bool overwrite_allowed(const Headers& headers);

// The path of a Destination value that is a request target: "/path?query" or
// "scheme://authority/path?query". Scheme, authority and query are dropped; an empty path is "/".
// nullopt when the value is not visible ASCII or not such a target.
std::optional<std::string> destination_path(std::string_view value);

// "Sun, 06 Nov 1994 08:49:37 GMT" of a time in milliseconds, rounded down to the second; "" past
// year 9999.
std::string dav_last_modified(std::uint64_t mtime_ms);

// One <D:response> element for |item|, whose name is its path below the served root.
std::string to_dav_xml(const PathItem& item, std::string_view uri_prefix);
// Appends it to |out|, which saves a copy per entry in long folders.
void append_dav_xml(std::string& out, const PathItem& item, std::string_view uri_prefix);

// The 207 answer wrapping |content| (concatenated response elements).
void multistatus(std::string_view content, Response& response);
// The declaration and opening tag of a multistatus body, and its closing; a body streamed in
// pieces starts and ends with them.
std::string_view multistatus_opening();
std::string_view multistatus_closing();
// The whole multistatus body around |content|.
std::string multistatus_body(std::string_view content);

// The response element refusing every property change on |raw_path|.
std::string proppatch_xml(std::string_view raw_path);

// The lock token: a fresh "opaquelocktoken:<uuid>" for a request with credentials, else the time in
// whole seconds since 1970.
std::string lock_token(bool has_authorization, std::string_view uuid, std::int64_t now_seconds);
// The LOCK answer's body.
std::string lock_xml(std::string_view token, std::string_view raw_path);
// The lock a refresh names: the token in the first "(<...>)" of its If header, when it has a form
// this server hands out (lock_token); none otherwise. No lock is kept, so a refresh is answered with
// the token it names, which is what a client that holds the lock looks for.
std::optional<std::string> refreshed_lock_token(std::string_view if_header);

}  // namespace tovu::server
