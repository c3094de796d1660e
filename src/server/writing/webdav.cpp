/*
 * Reads the WebDAV request headers Depth, Overwrite, Destination and If, and builds the XML answer
 * bodies by string concatenation; nothing here touches the file system. Each parser first checks
 * that the value is visible ASCII, so bytes outside that range, such as UTF-8, make it refuse the
 * value. Names and paths written into XML go through html_escape, and hrefs built from item names
 * are also percent-encoded. A refreshed lock token is restricted to this server's own forms before
 * lock_xml writes it back unescaped.
 */
#include "server/writing/webdav.hpp"

#include <charconv>

#include "server/downloads/download.hpp"
#include "server/paths/path_rules.hpp"

namespace tovu::server {

namespace {

// Bytes are read as unsigned, so any byte of 0x80 or above fails; the tab is the only control byte
// that may pass.
bool visible_ascii(std::string_view text, bool allow_tab) {
  for (const unsigned char c : text) {
    if (allow_tab && c == '\t') continue;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters a request target may hold: visible ASCII but the space, with no fragment.
bool valid_target_text(std::string_view text) {
  // The test is <= 0x20, so it refuses the tab that visible_ascii may let through, along with the
  // space.
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  }
  return true;
}

// The end of the last day that has a four-digit year: 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastDateSecond = 253402300799;

}  // namespace

// The header value is taken from the first "depth" header. One leading sign is stripped, and the
// rest must be one or more decimal digits.
std::optional<int> parse_depth(const Headers& headers) {
  const std::string* value = find_header(headers, "depth");
  if (!value) return 1;
  if (!visible_ascii(*value, false)) return std::nullopt;
  std::string_view digits = *value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros are allowed; any other digit makes it more than 1.
  const auto first_nonzero = digits.find_first_not_of('0');
  // npos means every digit is a zero, so "0", "000" and "-0" all give 0.
  if (first_nonzero == std::string_view::npos) return 0;
  // After the leading zeros, only a lone "1" remains valid, and only without a minus sign: "+01"
  // gives 1, "-1" and "10" give nullopt.
  if (digits.substr(first_nonzero) == "1" && (value->front() != '-')) return 1;
  return std::nullopt;
}

bool overwrite_allowed(const Headers& headers) {
  const std::string* value = find_header(headers, "overwrite");
  // The comparison is exact, so "f", "F " and "" all allow overwriting.
  return !value || *value != "F";
}

std::optional<std::string> destination_path(std::string_view value) {
  // Tab passes the first check but not the second, so no blank of any kind survives in a
  // destination.
  if (!visible_ascii(value, true) || !valid_target_text(value)) return std::nullopt;
  std::string_view target = value;
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // The absolute form: a scheme (a letter, then letters, digits, "+", "-", "."), "://" and a
    // non-empty authority.
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(target.front())) return std::nullopt;
    for (const char c : target.substr(0, colon)) {
      if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    target.remove_prefix(colon + 3);
    const auto path_start = target.find_first_of("/?");
    if (path_start == 0) return std::nullopt;
    target.remove_prefix(path_start == std::string_view::npos ? target.size() : path_start);
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

std::string dav_last_modified(std::uint64_t mtime_ms) {
  // Milliseconds are cut, not rounded, to whole seconds. 253402300800000 ms is 253402300800 s, one
  // past kLastDateSecond, so it yields "".
  const std::uint64_t seconds = mtime_ms / 1000;
  if (seconds > static_cast<std::uint64_t>(kLastDateSecond)) return {};
  return format_http_date(static_cast<std::int64_t>(seconds));
}

// The href is the prefix followed by the percent-encoded path; the display name is the
// html-escaped part after the last "/". A folder, including a link to one, gets a collection
// resource type and no content length.
void append_dav_xml(std::string& out, const PathItem& item, std::string_view uri_prefix) {
  const bool dir = item.is_dir();
  out += "<D:response>\n<D:href>";
  out += uri_prefix;
  out += percent_encode_path(item.name);
  // out.back() is the last byte appended so far, so a folder whose href already ends in "/" gets
  // no second one. The served root with prefix "/" thus stays "/".
  if (dir && out.back() != '/') out += '/';
  out += "</D:href>\n<D:propstat>\n<D:prop>\n<D:displayname>";
  const auto slash = item.name.rfind('/');
  out += html_escape(slash == std::string::npos ? std::string_view(item.name)
                                                : std::string_view(item.name).substr(slash + 1));
  out += "</D:displayname>\n";
  if (!dir) {
    char size[24];
    // A 64-bit size has at most 20 decimal digits, so 24 bytes always hold it.
    const auto end = std::to_chars(size, size + sizeof size, item.size).ptr;
    out += "<D:getcontentlength>";
    out.append(size, end);
    out += "</D:getcontentlength>\n";
  }
  out += "<D:getlastmodified>";
  out += dav_last_modified(item.mtime);
  out += "</D:getlastmodified>\n";
  out += dir ? "<D:resourcetype><D:collection/></D:resourcetype>\n" : "<D:resourcetype></D:resourcetype>\n";
  out += "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>";
}

std::string to_dav_xml(const PathItem& item, std::string_view uri_prefix) {
  std::string out;
  append_dav_xml(out, item, uri_prefix);
  return out;
}

std::string_view multistatus_opening() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
}

std::string_view multistatus_closing() { return "\n</D:multistatus>"; }

std::string multistatus_body(std::string_view content) {
  std::string body;
  // The opening and closing together are 88 bytes, so 96 extra bytes let the body be built with a
  // single allocation.
  body.reserve(content.size() + 96);
  body += multistatus_opening();
  body += content;
  body += multistatus_closing();
  return body;
}

void multistatus(std::string_view content, Response& response) {
  response.status = 207;
  response.set_header("content-type", "application/xml; charset=utf-8");
  response.body = multistatus_body(content);
}

std::string proppatch_xml(std::string_view raw_path) {
  // The path as received, escaped so that a "&" in it still gives well-formed XML.
  std::string out = "<D:response>\n<D:href>";
  // Only the href varies; the rest of the element is fixed.
  out += html_escape(raw_path);
  out +=
      "</D:href>\n<D:propstat>\n<D:prop>\n</D:prop>\n<D:status>HTTP/1.1 403 Forbidden</D:status>\n"
      "</D:propstat>\n</D:response>";
  return out;
}

std::string lock_token(bool has_authorization, std::string_view uuid, std::int64_t now_seconds) {
  // With credentials the token carries the given uuid; otherwise it is the decimal seconds value,
  // so two anonymous locks in the same second get equal tokens.
  if (has_authorization) return "opaquelocktoken:" + std::string(uuid);
  return std::to_string(now_seconds);
}

std::optional<std::string> refreshed_lock_token(std::string_view if_header) {
  const std::size_t open = if_header.find("(<");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + 2;
  const std::size_t end = if_header.find('>', start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view token = if_header.substr(start, end - start);
  static constexpr std::string_view kOpaque = "opaquelocktoken:";
  std::string_view rest = token;
  bool uuid = false;
  if (rest.starts_with(kOpaque)) {
    rest.remove_prefix(kOpaque.size());
    uuid = true;
  }
  // Empty tokens and anything over 36 characters are refused before the character check.
  if (rest.empty() || rest.size() > 36) return std::nullopt;
  for (const char c : rest) {
    const bool digit = c >= '0' && c <= '9';
    // A plain token may hold only decimal digits. The opaquelocktoken form may also hold lowercase
    // "a"–"f" and "-", so uppercase hex is refused.
    const bool allowed = digit || (uuid && ((c >= 'a' && c <= 'f') || c == '-'));
    if (!allowed) return std::nullopt;
  }
  // The uuid form must be exactly 36 characters; only its length and characters are checked, not
  // where the dashes fall.
  if (uuid && rest.size() != 36) return std::nullopt;
  return std::string(token);
}

std::string lock_xml(std::string_view token, std::string_view raw_path) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
      "<D:locktoken><D:href>";
  // The token is inserted unescaped, which is why refreshed_lock_token limits it to digits,
  // lowercase hex and "-". The path below is escaped.
  out += token;
  out += "</D:href></D:locktoken>\n<D:lockroot><D:href>";
  out += html_escape(raw_path);
  out += "</D:href></D:lockroot>\n</D:activelock></D:lockdiscovery></D:prop>";
  return out;
}

}  // namespace tovu::server
