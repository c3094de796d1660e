#include "http_logger/access_log.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include <locale.h>
#include <wctype.h>

#include "http_logger/process_log.hpp"
#include "util/ascii.hpp"
#include "util/utf8_decode.hpp"

namespace tovu::http_logger {

namespace {

// A byte that must not reach the log as it is, written as "\xHH".
void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

constexpr std::string_view kDefaultFormat = R"($time_iso8601 $log_level - $remote_addr "$request" $status)";
constexpr std::string_view kHeaderPrefix = "$http_";
constexpr std::string_view kMissing = "-";

// A decoded character's scalar value, or -1 for a byte that does not start a well-formed sequence:
// such bytes are kept but never count as letters or white space.
std::int32_t code_point(const Utf8Char& ch) { return ch.valid ? static_cast<std::int32_t>(ch.value) : -1; }

// Numbers of category "other number" (superscripts, fractions, circled digits): alphanumeric in
// Unicode, but not in the C library's alnum class.
constexpr std::pair<std::int32_t, std::int32_t> kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},
    {0xB72, 0xB77},     {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},
    {0xD70, 0xD78},     {0xF2A, 0xF33},     {0x1369, 0x137C},   {0x17F0, 0x17F9},
    {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

// A character class table that does not depend on the process's current locale.
locale_t utf8_ctype() {
  static const locale_t locale = [] {
    locale_t found = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (found == locale_t{}) found = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t{});
    return found;
  }();
  return locale;
}

bool is_name_char(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  for (const auto& [first, last] : kOtherNumbers) {
    if (cp >= first && cp <= last) return true;
  }
  // Without a UTF-8 class table, characters beyond ASCII end a name.
  const locale_t ctype = utf8_ctype();
  return ctype != locale_t{} && iswalnum_l(static_cast<wint_t>(cp), ctype) != 0;
}

bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8_at(text, pos);
    if (!is_white_space(code_point(ch))) {
      if (begin == text.size()) begin = pos;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

using Var = LogElement::Var;

Var variable_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Var> kNames[] = {
      {"time_iso8601", Var::TimeIso8601}, {"time_local", Var::TimeLocal},
      {"msec", Var::Msec},                {"log_level", Var::LogLevel},
      {"remote_addr", Var::RemoteAddr},   {"remote_user", Var::RemoteUser},
      {"request", Var::Request},          {"request_method", Var::RequestMethod},
      {"request_uri", Var::RequestUri},   {"status", Var::Status},
  };
  for (const auto& [known, var] : kNames) {
    if (name == known) return var;
  }
  return Var::Other;
}

LogElement finish_variable(const std::string& buffer) {
  if (std::string_view(buffer).starts_with(kHeaderPrefix)) {
    std::string name = buffer.substr(kHeaderPrefix.size());
    for (char& c : name) c = c == '_' ? '-' : to_lower_ascii(c);
    return {LogElement::Kind::Header, std::move(name)};
  }
  std::string name = buffer.substr(1);
  const Var var = variable_of(name);
  return {LogElement::Kind::Variable, std::move(name), var};
}

// The per-line values the renderer computes itself.
struct LineTime {
  std::string_view iso8601;
  std::string_view local;
  std::chrono::system_clock::time_point now;  // $msec is formatted only when a format has it
};

const std::string* find_header(const LogValues& values, std::string_view name) {
  for (const auto& [key, value] : values.headers) {
    if (iequals_ascii(key, name)) return &value;
  }
  return nullptr;
}

// The text of a request value, or "-" when the request did not record it.
std::string_view value_or_missing(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : kMissing;
}

std::string_view variable_value(const LogValues& values, const LogElement& element, Var var) {
  switch (var) {
    case Var::RemoteAddr: return value_or_missing(values.remote_addr);
    case Var::RemoteUser: return value_or_missing(values.remote_user);
    case Var::Request: return value_or_missing(values.request);
    case Var::RequestMethod: return value_or_missing(values.request_method);
    case Var::RequestUri: return value_or_missing(values.request_uri);
    case Var::Status: return value_or_missing(values.status);
    default: break;
  }
  // Recorded headers are request values too, under their own names.
  const std::string* header = find_header(values, element.text);
  return header ? std::string_view(*header) : kMissing;
}

// Seconds since the epoch with three decimals; empty before 1970.
std::string_view format_msec(std::chrono::system_clock::time_point now, char (&text)[32]) {
  using namespace std::chrono;
  if (now.time_since_epoch().count() < 0) return {};
  const long long millis = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const int length = std::snprintf(text, sizeof text, "%lld.%03lld", millis / 1000, millis % 1000);
  return {text, static_cast<std::size_t>(length)};
}

void render_line(std::string& line, const LogFormat& format, const LogValues& values,
                 const std::optional<std::string>& error, const LineTime& time) {
  for (const LogElement& element : format) {
    switch (element.kind) {
      case LogElement::Kind::Text:
        line += element.text;
        break;
      case LogElement::Kind::Header: {
        const std::string* header = find_header(values, element.text);
        line += header ? std::string_view(*header) : kMissing;
        break;
      }
      case LogElement::Kind::Variable: {
        // Formats built by hand (not parsed) resolve their names here.
        const Var var = element.var == Var::Unresolved ? variable_of(element.text) : element.var;
        if (var == Var::TimeIso8601) {
          line += time.iso8601;
        } else if (var == Var::TimeLocal) {
          line += time.local;
        } else if (var == Var::Msec) {
          char msec[32];
          line += format_msec(time.now, msec);
        } else if (var == Var::LogLevel) {
          line += error ? std::string_view("ERROR") : std::string_view("INFO");
        } else {
          line += variable_value(values, element, var);
        }
        break;
      }
    }
  }
  if (error) {
    // An error can quote the request (a decoded path with a line feed in it): control bytes are
    // written as escapes, so one request stays one line of the log.
    line += ' ';
    for (const char c : *error) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        append_hex_escape(line, byte);
      } else {
        line += c;
      }
    }
  }
}

// "2024-03-05T14:07:09" for the local clock |local_seconds| past the epoch.
void append_local_date_time(std::string& out, std::int64_t local_seconds) {
  using namespace std::chrono;
  const sys_seconds local{seconds{local_seconds}};
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  char text[40];
  const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                   static_cast<unsigned>(date.day()),
                                   static_cast<int>(time.hours().count()),
                                   static_cast<int>(time.minutes().count()),
                                   static_cast<int>(time.seconds().count()));
  out.append(text, static_cast<std::size_t>(length));
}

void append_offset(std::string& out, int utc_offset_seconds) {
  const int magnitude = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%c%02d:%02d",
                                   utc_offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                                   magnitude % 3600 / 60);
  out.append(text, static_cast<std::size_t>(length));
}

struct TimeTexts {
  std::string iso8601;
  std::string local;
};

TimeTexts format_time_texts(std::int64_t epoch_seconds, int utc_offset_seconds) {
  TimeTexts texts;
  append_local_date_time(texts.local, epoch_seconds + utc_offset_seconds);
  texts.iso8601 = texts.local;
  append_offset(texts.local, utc_offset_seconds);
  if (utc_offset_seconds == 0) {
    texts.iso8601 += 'Z';
  } else {
    append_offset(texts.iso8601, utc_offset_seconds);
  }
  return texts;
}

std::int64_t epoch_seconds_of(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  return floor<seconds>(now).time_since_epoch().count();
}

}  // namespace

LogFormat parse_log_format(std::string_view text) {
  std::string input(text);
  input += ' ';
  LogFormat format;
  std::string buffer;
  bool in_variable = false;
  for (std::size_t pos = 0; pos < input.size();) {
    const Utf8Char ch = decode_utf8_at(input, pos);
    const std::string_view bytes(input.data() + pos, ch.length);
    pos += ch.length;
    if (code_point(ch) == '$') {
      if (!buffer.empty()) format.push_back({LogElement::Kind::Text, std::move(buffer)});
      buffer.assign("$");
      in_variable = true;
    } else if (in_variable) {
      if (is_name_char(code_point(ch))) {
        buffer += bytes;
      } else {
        format.push_back(finish_variable(buffer));
        buffer.assign(bytes);
        in_variable = false;
      }
    } else {
      buffer += bytes;
    }
  }
  // The loop always ends outside a variable: the appended space closes any open one.
  const std::string_view rest = trim_white_space(buffer);
  if (!rest.empty()) format.push_back({LogElement::Kind::Text, std::string(rest)});
  return format;
}

LogFormat default_log_format() { return parse_log_format(kDefaultFormat); }

LogNeeds log_needs(const LogFormat& format) {
  LogNeeds needs;
  for (const LogElement& element : format) {
    if (element.kind == LogElement::Kind::Header) {
      needs.headers.push_back(element.text);
    } else if (element.kind == LogElement::Kind::Variable) {
      const Var var = variable_of(element.text);
      if (var == Var::Request) needs.request = true;
      if (var == Var::RequestMethod) needs.request_method = true;
      if (var == Var::RequestUri) needs.request_uri = true;
      if (var == Var::RemoteUser) needs.remote_user = true;
    }
  }
  return needs;
}

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      append_hex_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
      append_hex_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::optional<std::string> log_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return log_escape(value);
}

std::string render_access_line(const LogFormat& format, const LogValues& values,
                               const std::optional<std::string>& error,
                               std::chrono::system_clock::time_point now, int utc_offset_seconds) {
  const TimeTexts texts = format_time_texts(epoch_seconds_of(now), utc_offset_seconds);
  std::string line;
  render_line(line, format, values, error, {texts.iso8601, texts.local, now});
  return line;
}

void write_access_log(const LogFormat& format, const LogValues& values,
                      const std::optional<std::string>& error) {
  if (format.empty()) return;
  const auto now = std::chrono::system_clock::now();

  // Every request writes a line, so each thread keeps the time texts of the current second and
  // asks the time zone again only when the second changes.
  struct SecondCache {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    TimeTexts texts;
  };
  thread_local SecondCache cache;
  const std::int64_t second = epoch_seconds_of(now);
  if (second != cache.second) {
    const auto clock = static_cast<std::time_t>(second);
    std::tm local{};
    // An unknown time zone is written as UTC rather than losing the line.
    const int offset = localtime_r(&clock, &local) ? static_cast<int>(local.tm_gmtoff) : 0;
    cache.texts = format_time_texts(second, offset);
    cache.second = second;
  }

  // Every line is rendered into the same per-thread buffer, line feed included, and written from
  // there: no allocation per request once the buffer has grown to the longest line.
  thread_local std::string line;
  line.clear();
  render_line(line, format, values, error, {cache.texts.iso8601, cache.texts.local, now});
  line += '\n';
  write_record_line(error ? Level::Error : Level::Info, line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);  // one huge line is not kept around
}

}  // namespace tovu::http_logger
