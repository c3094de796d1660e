#include "server/natural_order.hpp"

#include <algorithm>
#include <cstring>

#include "util/unicode_case.hpp"
#include "util/utf8_decode.hpp"

namespace tovu::server {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::strong_ordering natural_compare_lowered(std::string_view a, std::string_view b) {
  // Names in one folder tend to share a long start ("IMG_20240102_", "report-"). Equal text
  // compares equal under every rule, so the walk can begin where the names part, backed up to a
  // point the character-by-character walk also passes: just after an ASCII byte (never part of a
  // longer character) and outside a digit run that goes on in either name. Equal digit runs before
  // it leave no tie-break; only whether the text so far ended in a number carries over.
  std::size_t start = 0;
  const std::size_t common = std::min(a.size(), b.size());
  while (start < common && a[start] == b[start]) ++start;
  while (start > 0 && static_cast<unsigned char>(a[start - 1]) >= 0x80) --start;
  if (start > 0 && is_digit(a[start - 1]) &&
      ((start < a.size() && is_digit(a[start])) || (start < b.size() && is_digit(b[start])))) {
    while (start > 0 && is_digit(a[start - 1])) --start;
  }

  std::size_t i = start;
  std::size_t j = start;
  bool after_number = start > 0 && is_digit(a[start - 1]);
  // Leading zeros decide only when the names are otherwise equal; the first difference counts.
  std::strong_ordering tie_break = std::strong_ordering::equal;

  while (true) {
    if (i >= a.size()) return j >= b.size() ? tie_break : std::strong_ordering::less;
    if (j >= b.size()) return std::strong_ordering::greater;

    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t end_a = i;
      while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
      std::size_t end_b = j;
      while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
      std::size_t sig_a = i;
      while (sig_a < end_a && a[sig_a] == '0') ++sig_a;
      std::size_t sig_b = j;
      while (sig_b < end_b && b[sig_b] == '0') ++sig_b;

      const std::size_t digits_a = end_a - sig_a;
      const std::size_t digits_b = end_b - sig_b;
      // An all-zero run (no significant digits) is the smallest number.
      if (digits_a != digits_b) return digits_a <=> digits_b;
      if (const int c = std::memcmp(a.data() + sig_a, b.data() + sig_b, digits_a); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      }
      const std::size_t zeros_a = sig_a - i;
      const std::size_t zeros_b = sig_b - j;
      if (tie_break == std::strong_ordering::equal) tie_break = zeros_a <=> zeros_b;

      after_number = true;
      i = end_a;
      j = end_b;
      continue;
    }

    const Utf8Char ca = decode_utf8_at(a, i);
    const Utf8Char cb = decode_utf8_at(b, j);
    if (ca.value == cb.value) {
      after_number = false;
      i += ca.length;
      j += cb.length;
      continue;
    }
    const std::strong_ordering order = ca.value <=> cb.value;
    // Right after a number, a character beyond Latin-1 sorts before one within it.
    if (after_number && ((ca.value > 0xFF) != (cb.value > 0xFF))) return 0 <=> order;
    return order;
  }
}

std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  return natural_compare_lowered(to_lower_unicode(a), to_lower_unicode(b));
}

}  // namespace tovu::server
