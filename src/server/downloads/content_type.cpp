#include "server/downloads/content_type.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include <uchardet/uchardet.h>

#include "server/downloads/mime_table.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tovu::server {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

constexpr std::string_view kBoms[] = {
    std::string_view("\xEF\xBB\xBF", 3),      // UTF-8
    std::string_view("\x00\x00\xFE\xFF", 4),  // UTF-32 big-endian
    std::string_view("\xFF\xFE\x00\x00", 4),  // UTF-32 little-endian
    std::string_view("\xFE\xFF", 2),          // UTF-16 big-endian
    std::string_view("\xFF\xFE", 2),          // UTF-16 little-endian
};

bool is_ascii(std::string_view s) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

// A switch into a Japanese set: JIS X 0208 (ESC $ @, ESC $ B), JIS X 0201 Roman (ESC ( J) or
// katakana (ESC ( I). Seven-bit text holding one of these is ISO-2022-JP, not ASCII.
bool is_iso_2022_jp(std::string_view s) {
  bool escape = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return false;
    if (c == 0x1B && i + 2 < s.size()) {
      const char a = s[i + 1], b = s[i + 2];
      if ((a == '$' && (b == '@' || b == 'B')) || (a == '(' && (b == 'J' || b == 'I'))) escape = true;
    }
  }
  return escape;
}

// True when |tail| (1 to 3 bytes) is the start of a well-formed UTF-8 sequence that needs more
// bytes than it has.
bool is_cut_utf8_sequence(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    if (i == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) return false;
  }
  return true;
}

// Valid UTF-8; when the sample is not the whole file, a character cut at its end still counts.
bool is_utf8_sample(std::string_view s, bool final) {
  if (is_valid_utf8(s)) return true;
  if (final) return false;
  for (std::size_t cut = 1; cut <= 3 && cut <= s.size(); ++cut) {
    const std::string_view tail = s.substr(s.size() - cut);
    if (is_cut_utf8_sequence(tail)) return is_valid_utf8(s.substr(0, s.size() - cut));
  }
  return false;
}

// The detector's names for the encodings it knows, and the name a browser knows each by. Sets
// the Encoding Standard lacks go to the browser encoding for the same script.
struct CharsetName {
  std::string_view detected;
  std::string_view canonical;
};
constexpr CharsetName kCharsetNames[] = {
    {"UTF-16", "UTF-16LE"},
    {"UTF-16LE", "UTF-16LE"},
    {"UTF-16BE", "UTF-16BE"},
    {"BIG5", "Big5"},
    {"EUC-TW", "Big5"},
    {"EUC-JP", "EUC-JP"},
    {"EUC-KR", "EUC-KR"},
    {"UHC", "EUC-KR"},
    {"CP949", "EUC-KR"},
    {"GB18030", "GBK"},
    {"GB2312", "GBK"},
    {"GBK", "GBK"},
    {"HZ-GB-2312", "GBK"},
    {"ISO-2022-CN", "GBK"},
    {"ISO-2022-KR", "EUC-KR"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"SHIFT_JIS", "Shift_JIS"},
    {"CP932", "Shift_JIS"},
    {"IBM866", "IBM866"},
    {"CP866", "IBM866"},
    {"IBM855", "windows-1251"},
    {"IBM852", "windows-1250"},
    {"IBM865", "windows-1252"},
    {"CP737", "windows-1253"},
    {"ISO-8859-1", "windows-1252"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8-I"},
    {"ISO-8859-9", "windows-1254"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-11", "windows-874"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"TIS-620", "windows-874"},
    {"WINDOWS-874", "windows-874"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"},
    {"MAC-CENTRALEUROPE", "windows-1250"},
    {"VISCII", "windows-1258"},
    {"WINDOWS-1250", "windows-1250"},
    {"WINDOWS-1251", "windows-1251"},
    {"WINDOWS-1252", "windows-1252"},
    {"WINDOWS-1253", "windows-1253"},
    {"WINDOWS-1254", "windows-1254"},
    {"WINDOWS-1255", "windows-1255"},
    {"WINDOWS-1256", "windows-1256"},
    {"WINDOWS-1257", "windows-1257"},
    {"WINDOWS-1258", "windows-1258"},
};
// What a legacy text gets when the detector has no guess or names a set no browser decodes.
constexpr std::string_view kFallbackCharset = "windows-1252";

struct DetectorDeleter {
  void operator()(uchardet* d) const noexcept { uchardet_delete(d); }
};

// The statistical guess for text that is neither UTF-8 nor ISO-2022-JP; "" for no label. One
// detector per thread, reset before each use: building one sets up every model it has.
std::string_view guess_legacy_charset(std::string_view sample) {
  thread_local std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
  if (!detector) return kFallbackCharset;
  uchardet_reset(detector.get());
  if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return kFallbackCharset;
  // The detector names a guess only once told the input has ended, so it is told so even when
  // the sample is only the start of the file.
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  if (!name) return kFallbackCharset;
  // The detector answers UTF-8 for text that is mostly UTF-8 but has a stray byte or a character
  // cut at its end. Such text failed the exact test already: a UTF-8 label would promise bytes a
  // strict decoder refuses, and a legacy one would garble every real character, so it gets none.
  if (iequals_ascii(name, "UTF-8") || iequals_ascii(name, "ASCII")) return {};
  for (const auto& entry : kCharsetNames) {
    if (iequals_ascii(entry.detected, name)) return entry.canonical;
  }
  return kFallbackCharset;
}

}  // namespace

std::optional<std::string_view> mime_from_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  std::array<char, 32> lower;
  if (ext.empty() || ext.size() > lower.size()) return std::nullopt;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  const std::string_view key(lower.data(), ext.size());
  const auto table = mime_table();
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const MimeEntry& e, std::string_view k) { return e.extension < k; });
  if (it == table.end() || it->extension != key) return std::nullopt;
  return it->type;
}

bool is_text_sample(std::string_view sample) {
  for (std::string_view bom : kBoms) {
    if (starts_with(sample, bom)) return true;
  }
  if (sample.substr(0, kSampleSize).find('\0') != std::string_view::npos) return false;
  if (starts_with(sample, "%PDF") || starts_with(sample, "\x89PNG")) return false;
  return true;
}

std::string detect_charset(std::string_view sample, bool final) {
  // A byte-order mark says what the text is, and browsers honour it over any label.
  if (starts_with(sample, "\xEF\xBB\xBF")) return "UTF-8";
  if (starts_with(sample, "\xFE\xFF")) return "UTF-16BE";
  if (starts_with(sample, "\xFF\xFE")) return "UTF-16LE";
  // Most text is plain ASCII: settle that with one quick pass.
  if (is_ascii(sample) && sample.find('\x1B') == std::string_view::npos) return "UTF-8";
  if (is_iso_2022_jp(sample)) return "ISO-2022-JP";
  if (is_utf8_sample(sample, final)) return "UTF-8";
  return std::string(guess_legacy_charset(sample));
}

std::string content_type_of(std::string_view file_name, std::string_view sample) {
  const auto mime = mime_from_extension(file_name);
  if (!is_text_sample(sample)) return std::string(mime.value_or("application/octet-stream"));
  const std::string charset = detect_charset(sample, sample.size() < kSampleSize);
  const std::string_view type = mime.value_or("text/plain");
  if (charset.empty()) return std::string(type);
  std::string out;
  out.reserve(type.size() + 10 + charset.size());
  out.append(type).append("; charset=").append(charset);
  return out;
}

std::string detect_content_type(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to open `" + path.string() + "`");
  std::array<char, kSampleSize> buf;
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "Failed to read `" + path.string() + "`");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return content_type_of(path.filename().string(), std::string_view(buf.data(), got));
}

}  // namespace tovu::server
