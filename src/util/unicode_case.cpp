#include "util/unicode_case.hpp"

#include <memory>
#include <stdexcept>

#include <unicode/ucasemap.h>

namespace tovu {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

// One case map per thread: opening one costs more than lower-casing a short name.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("Failed to open case map: ") + u_errorName(status));
    return m;
  }();
  return map.get();
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out(text);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (ascii) return out;

  // Lower-casing can grow the text (U+0130 takes three bytes for two); retry once at the size
  // ICU asks for.
  out.resize(text.size() + text.size() / 2 + 4);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("Failed to lower-case text: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  throw std::runtime_error("Failed to lower-case text");
}

}  // namespace tovu
