#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::http_logger {

// One piece of an access-log format.
struct LogElement {
  enum class Kind { Variable, Header, Text };
  // The variables the renderer knows, resolved once when the format is parsed; Other is any name
  // looked up among the recorded headers.
  enum class Var { Unresolved, TimeIso8601, TimeLocal, Msec, LogLevel, RemoteAddr, RemoteUser, Request,
                   RequestMethod, RequestUri, Status, Other };
  Kind kind = Kind::Text;
  std::string text;  // variable name without "$", header name (lower case, "-"), or literal text
  Var var = Var::Unresolved;

  // |var| follows from |text|, so it takes no part in equality.
  bool operator==(const LogElement& other) const { return kind == other.kind && text == other.text; }
};

// An empty format writes no access lines at all.
using LogFormat = std::vector<LogElement>;

// Every text is a valid format.
LogFormat parse_log_format(std::string_view text);
// $time_iso8601 $log_level - $remote_addr "$request" $status
LogFormat default_log_format();

// Which optional request values a format needs, so the request wrapper records only those.
struct LogNeeds {
  bool request = false;
  bool request_method = false;
  bool request_uri = false;
  bool remote_user = false;
  std::vector<std::string> headers;  // header names in the format's order (may repeat)
};
LogNeeds log_needs(const LogFormat& format);

// The values one request recorded. Missing values render as "-".
struct LogValues {
  std::optional<std::string> remote_addr;
  std::optional<std::string> remote_user;
  std::optional<std::string> request;
  std::optional<std::string> request_method;
  std::optional<std::string> request_uri;
  std::optional<std::string> status;
  // (header name as in the format, escaped value) for recorded headers.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Quotes and backslashes behind a backslash; control characters (U+0000-U+001F, U+007F-U+009F)
// as "\x" and two lower-case hex digits.
std::string log_escape(std::string_view text);
// A request header's value as the log records it: escaped, or nothing when a byte of it is
// neither visible ASCII (space included) nor a tab.
std::optional<std::string> log_header_value(std::string_view value);

// Renders one line (without line feed). |error| given: level ERROR, and a space and the error
// message appended.
// |now| and |utc_offset_seconds| make the time values; this is pure.
std::string render_access_line(const LogFormat& format, const LogValues& values,
                               const std::optional<std::string>& error,
                               std::chrono::system_clock::time_point now, int utc_offset_seconds);

// Renders with the current local time and writes the line to the process log (target
// "http_access", level info, or error when |error| is given). Does nothing for an empty format.
void write_access_log(const LogFormat& format, const LogValues& values,
                      const std::optional<std::string>& error);

}  // namespace tovu::http_logger
