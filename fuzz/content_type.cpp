// Labelling a file from its name and first bytes, both of which an uploader chooses. Input: the
// file name on the first line, the file's first bytes after it (at most the sample size is read).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "server/downloads/content_type.hpp"
#include "util/utf8.hpp"

namespace {

using tovu::fuzz::printable;
using namespace tovu::server;

bool is_visible_ascii(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tovu::fuzz::as_text(data, size);
  const std::string_view name = tovu::fuzz::take_line(input);
  const std::string_view sample = input.substr(0, kSampleSize);

  // Always a header value a client can read, naming the type the extension gives.
  const std::string type = content_type_of(name, sample);
  FUZZ_CHECK_MSG(!type.empty() && is_visible_ascii(type), printable(type));
  if (const auto by_name = mime_from_extension(name)) {
    FUZZ_CHECK_MSG(type.starts_with(*by_name), printable(name));
  }

  // Only text is given a charset; text goes without one only when no label would be true (bytes
  // that look like UTF-8 to the detector but are not).
  const std::size_t charset_at = type.find("; charset=");
  if (charset_at != std::string::npos) FUZZ_CHECK_MSG(is_text_sample(sample), printable(type));
  if (charset_at == std::string::npos) {
    if (is_text_sample(sample)) FUZZ_CHECK_MSG(detect_charset(sample, sample.size() < kSampleSize).empty(), printable(sample));
    return 0;
  }
  const std::string_view charset = std::string_view(type).substr(charset_at + 10);
  FUZZ_CHECK_MSG(!charset.empty() && charset.find_first_of(" ;,\"") == std::string_view::npos, printable(type));

  // Text that is UTF-8 beyond ASCII is labelled so, whether or not the sample is the whole file.
  bool beyond_ascii = false;
  for (const unsigned char c : sample) beyond_ascii = beyond_ascii || c >= 0x80;
  if (beyond_ascii && tovu::is_valid_utf8(sample)) {
    FUZZ_CHECK_MSG(charset == "UTF-8", printable(sample) + " -> " + std::string(charset));
    FUZZ_CHECK(detect_charset(sample, true) == "UTF-8" && detect_charset(sample, false) == "UTF-8");
  }
  return 0;
}
