#include "server/listings/natural_order.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "util/unicode_case.hpp"
#include "util/utf8.hpp"
#include "util/utf8_decode.hpp"

namespace tovu::server {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How many bytes |a| and |b| share at their start, eight at a time where the machine allows.
std::size_t common_start(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

std::strong_ordering natural_compare_lowered(std::string_view a, std::string_view b) {
  // Names in one folder tend to share a long start ("IMG_20240102_", "report-"). Equal text
  // compares equal under every rule, so the walk can begin where the names part, backed up to a
  // point the character-by-character walk also passes: just after an ASCII byte (never part of a
  // longer character) and outside a digit run that goes on in either name. Equal digit runs before
  // it leave no tie-break; only whether the text so far ended in a number carries over.
  std::size_t start = common_start(a, b);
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
      for (std::size_t k = 0; k < digits_a; ++k) {
        if (a[sig_a + k] != b[sig_b + k]) return a[sig_a + k] <=> b[sig_b + k];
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

// The key is the name with each digit run replaced by "0", its count of significant digits and
// those digits, then a 0 byte and the run's leading-zero counts. Why byte order then agrees:
// - a run against a character that is not a digit: any digit sorts the same way against it (it is
//   below "0" or above "9"), so the stand-in "0" does too;
// - a run against a run: the counts, then the digits, decide as the number comparison does;
// - UTF-8 bytes sort as the code points they encode, and the one exception to code point order
//   (right after a number) is kept out by refusing names where it could arise;
// - a key whose text ends first is the smaller at the 0 byte, as a name that runs out is; with
//   equal text, the leading zeros of the first run that differs decide, as the tie-break does.
bool append_natural_key(std::string& out, std::string_view lowered) {
  const std::size_t start = out.size();
  const auto refuse = [&] {
    out.resize(start);
    return false;
  };
  const auto append_number = [&out](std::uint64_t n) {
    char bytes[8];
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<char>(n >> (56 - 8 * k));
    out.append(bytes, 8);
  };
  bool ascii = true;
  bool runs = false;
  std::size_t i = 0;
  while (i < lowered.size()) {
    // Text up to the next digit goes in as it is.
    std::size_t plain = i;
    while (plain < lowered.size() && !is_digit(lowered[plain])) {
      const auto c = static_cast<unsigned char>(lowered[plain]);
      if (c == 0) return refuse();
      if (c >= 0x80) ascii = false;
      ++plain;
    }
    out.append(lowered.substr(i, plain - i));
    if (plain == lowered.size()) break;
    std::size_t significant = plain;
    while (significant < lowered.size() && lowered[significant] == '0') ++significant;
    std::size_t end = significant;
    while (end < lowered.size() && is_digit(lowered[end])) ++end;
    if (end < lowered.size() && static_cast<unsigned char>(lowered[end]) >= 0x80) return refuse();
    const std::uint64_t digits = end - significant;
    out.push_back('0');
    if (digits < 0xFF) {
      out.push_back(static_cast<char>(digits));
    } else {
      out.push_back(static_cast<char>(0xFF));
      append_number(digits);
    }
    out.append(lowered.substr(significant, end - significant));
    runs = true;
    i = end;
  }
  if (!ascii && !is_valid_utf8(lowered)) return refuse();
  out.push_back('\0');
  // The leading zeros of each run, in order.
  for (std::size_t k = 0; runs && k < lowered.size();) {
    if (!is_digit(lowered[k])) {
      ++k;
      continue;
    }
    const std::size_t begin = k;
    while (k < lowered.size() && lowered[k] == '0') ++k;
    append_number(k - begin);
    while (k < lowered.size() && is_digit(lowered[k])) ++k;
  }
  return true;
}

}  // namespace tovu::server
