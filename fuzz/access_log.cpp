// Access-log formats, and one request rendered with them. Input lines: the format, then the request
// target, the authorization header, one more header value ("user-agent"), and a time in seconds
// with a UTC offset in minutes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authenticate.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "http_logger/access_log.hpp"
#include "server/paths/path_rules.hpp"
#include "util/utf8.hpp"

namespace {

using namespace tovu::http_logger;
using tovu::fuzz::printable;

// A format written back as text. Only the trailing literal loses its leading white space when
// parsed, which may have glued it to the variable before it: a space goes back in between, and
// parsing trims it off again.
std::string write_format(const LogFormat& format) {
  std::string out;
  bool after_name = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const LogElement& element = format[i];
    switch (element.kind) {
      case LogElement::Kind::Text:
        if (after_name && i + 1 == format.size()) out += ' ';
        out += element.text;
        after_name = false;
        break;
      case LogElement::Kind::Variable:
        out += '$' + element.text;
        after_name = true;
        break;
      case LogElement::Kind::Header:
        out += "$http_";
        for (const char c : element.text) out += c == '-' ? '_' : c;
        after_name = true;
        break;
    }
  }
  return out;
}

// No line feed, no other control character and no C1 control: one request is one log line.
bool is_single_clean_line(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines = tovu::fuzz::split_lines(tovu::fuzz::as_text(data, size));
  const auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const std::string_view format_text = line(0);
  const std::string_view target = line(1);
  const std::string_view authorization = line(2);
  const std::string_view agent = line(3);
  const std::string_view clock = line(4);

  const LogFormat format = parse_log_format(format_text);
  for (const LogElement& element : format) {
    if (element.kind == LogElement::Kind::Header) {
      for (const char c : element.text) FUZZ_CHECK_MSG(c != '_' && !(c >= 'A' && c <= 'Z'), printable(format_text));
    }
    if (element.kind == LogElement::Kind::Text) FUZZ_CHECK_MSG(!element.text.empty(), printable(format_text));
  }
  const std::string written = write_format(format);
  FUZZ_CHECK_MSG(parse_log_format(written) == format, printable(format_text) + " -> " + printable(written));

  const LogNeeds needs = log_needs(format);
  std::size_t header_elements = 0;
  for (const LogElement& element : format) header_elements += element.kind == LogElement::Kind::Header;
  FUZZ_CHECK(needs.headers.size() == header_elements);

  // The values as the request wrapper records them: client text arrives escaped.
  LogValues values;
  values.remote_addr = "192.0.2.7";
  values.status = "200";
  const std::string decoded = tovu::server::percent_decode(target);
  const std::string uri = log_escape(tovu::is_valid_utf8(decoded) ? decoded : std::string(target));
  values.request = "GET " + uri;
  values.request_method = "GET";
  values.request_uri = uri;
  if (auto user = tovu::auth::auth_user_name(authorization)) values.remote_user = log_escape(*user);
  for (const std::string& name : needs.headers) {
    if (auto logged = log_header_value(agent)) values.headers.emplace_back(name, std::move(*logged));
  }
  for (const auto& [name, value] : values.headers) FUZZ_CHECK(is_single_clean_line(value));
  FUZZ_CHECK_MSG(is_single_clean_line(uri), printable(target));

  // A time the system clock can hold (1970 to 2262 in nanoseconds) and an offset within a day, as a
  // time zone can give.
  const auto seconds = static_cast<std::int64_t>(tovu::fuzz::leading_number(clock) % 9'000'000'000);
  const std::size_t space = clock.find(' ');
  const std::uint64_t minutes = space == std::string_view::npos ? 0 : tovu::fuzz::leading_number(clock.substr(space + 1));
  const int offset = static_cast<int>(minutes % (2 * 24 * 60 + 1)) * 60 - 24 * 3600;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));

  const std::string rendered = render_access_line(format, values, std::nullopt, now, offset);
  if (tovu::is_valid_utf8(format_text) && is_single_clean_line(format_text)) {
    FUZZ_CHECK_MSG(is_single_clean_line(rendered), printable(rendered));
  }
  const std::string failed = render_access_line(format, values, std::string("boom"), now, offset);
  FUZZ_CHECK(failed.ends_with(" boom"));
  return 0;
}
