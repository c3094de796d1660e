#include "util/unicode_case.hpp"

#include <algorithm>

#include "util/unicode_case_table.hpp"
#include "util/utf8_decode.hpp"

namespace tovu {

namespace {

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// Finds the row holding |c| in a table of ranges sorted by |first|, or nullptr.
template <typename Row>
const Row* find_row(std::span<const Row> rows, char32_t c) {
  auto it = std::upper_bound(rows.begin(), rows.end(), c, [](char32_t v, const Row& r) { return v < r.first; });
  if (it == rows.begin()) return nullptr;
  --it;
  return c <= it->last ? &*it : nullptr;
}

// False for most characters that are their own lower-case form, without a search.
bool may_lower(char32_t c) {
  const auto blocks = lower_blocks();
  const std::size_t block = c >> 8;
  return block / 64 < blocks.size() && ((blocks[block / 64] >> (block % 64)) & 1) != 0;
}

const LowerSpecial* find_special(char32_t c) {
  const auto rows = lower_specials();
  auto it = std::lower_bound(rows.begin(), rows.end(), c,
                             [](const LowerSpecial& r, char32_t v) { return r.code_point < v; });
  return it != rows.end() && it->code_point == c ? &*it : nullptr;
}

char32_t simple_lower(char32_t c) {
  const LowerRange* range = find_row(lower_ranges(), c);
  if (range == nullptr || (c - range->first) % range->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + range->delta);
}

CaseKind case_kind(char32_t c) {
  const CaseKindRange* range = find_row(case_kind_ranges(), c);
  return range == nullptr ? CaseKind::Other : range->kind;
}

// Reads the character that ends just before |end| (> 0) as reading forward would have: each byte
// that is not a continuation byte starts a character or is an invalid byte on its own.
Utf8Char decode_utf8_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Utf8Char ch = decode_utf8_at(text, start);
  if (ch.valid && start + ch.length == end) return ch;
  const auto last = static_cast<unsigned char>(text[end - 1]);
  return {kUtf8InvalidBase + last, 1, false};
}

// Whether the text before |pos| ends with a cased letter and then case-ignorable characters.
bool preceded_by_cased(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    const Utf8Char ch = decode_utf8_before(text, pos);
    if (!ch.valid) return false;
    const CaseKind kind = case_kind(ch.value);
    if (kind != CaseKind::Ignorable) return kind == CaseKind::Cased;
    pos -= ch.length;
  }
  return false;
}

// Whether the text from |pos| starts with case-ignorable characters and then a cased letter.
bool followed_by_cased(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8_at(text, pos);
    if (!ch.valid) return false;
    const CaseKind kind = case_kind(ch.value);
    if (kind != CaseKind::Ignorable) return kind == CaseKind::Cased;
    pos += ch.length;
  }
  return false;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void append_lower_unicode(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    char& c = out[start + pos];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  if (pos == text.size()) return;

  // Lower-casing can change the length (U+0130 takes three bytes for two, U+212A one for three),
  // so the rest is appended after the ASCII prefix.
  out.resize(start + pos);
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8_at(text, pos);
    const char32_t c = ch.value;
    if (!ch.valid) {
      out += text[pos];
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == kCapitalSigma) {
      // A sigma that ends a word takes the final form: a cased letter before it and none after,
      // skipping case-ignorable characters (accents, apostrophes) on both sides.
      const bool final_form = preceded_by_cased(text, pos) && !followed_by_cased(text, pos + ch.length);
      append_utf8(out, final_form ? kFinalSigma : kSmallSigma);
    } else if (!may_lower(c)) {
      out.append(text.substr(pos, ch.length));
    } else if (const LowerSpecial* special = find_special(c); special != nullptr) {
      out += special->lower;
    } else if (const char32_t lower = simple_lower(c); lower != c) {
      append_utf8(out, lower);
    } else {
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  append_lower_unicode(out, text);
  return out;
}

}  // namespace tovu
