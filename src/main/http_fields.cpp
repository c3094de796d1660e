#include "main/http_fields.hpp"

#include <cstdint>
#include <cstring>

#include <ctime>

namespace tovu {

std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, length};
}

bool safe_header_text(std::string_view s) {
  const auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  // Every answer's headers pass here, and almost no text holds a byte below 0x0E: eight bytes at a
  // time are tested for one (the test may also fire beside such a byte, never miss one), and only
  // a word that may hold one is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (((word - kOnes * 0x0E) & ~word & kHigh) != 0) {
      for (std::size_t j = i; j < i + 8; ++j) {
        if (unsafe(s[j])) return false;
      }
    }
  }
  for (; i < s.size(); ++i) {
    if (unsafe(s[i])) return false;
  }
  return true;
}

}  // namespace tovu
