#pragma once

#include <cstddef>
#include <string_view>

namespace tovu {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t value;      // the scalar value, or kUtf8InvalidBase + the byte when |valid| is false
  std::size_t length;  // bytes consumed, at least 1
  bool valid;
};

// Invalid bytes decode to values above the Unicode range, so they never equal a real character
// yet still compare equal to the same invalid byte elsewhere.
inline constexpr char32_t kUtf8InvalidBase = 0x110000;

// Reads the character that starts at |pos| (< text.size()). A malformed sequence (overlong form,
// surrogate, beyond U+10FFFF, truncated) yields its first byte alone, marked invalid.
constexpr Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  const Utf8Char bad{kUtf8InvalidBase + lead, 1, false};

  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (text.size() - pos < length) return bad;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return bad;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return bad;
  return {value, length, true};
}

}  // namespace tovu
