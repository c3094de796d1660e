#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Tables generated from the Unicode Character Database by scripts/gen_unicode_case.py.
namespace tovu {

// A run of characters whose lower-case form is the character plus |delta|: every character from
// |first| to |last| when |stride| is 1, or every other one from |first| when it is 2 (alternating
// upper/lower pairs; the characters in between are already lower case).
struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A character whose lower-case form is several characters, as UTF-8.
struct LowerSpecial {
  char32_t code_point;
  std::string_view lower;
};

// What a character counts as when deciding whether a sigma ends a word.
enum class CaseKind : std::uint8_t { Other, Cased, Ignorable };

struct CaseKindRange {
  char32_t first;
  char32_t last;
  CaseKind kind;
};

// Each table is sorted by code point and its rows do not overlap. Characters in no lower range
// and no special are their own lower-case form; characters in no case-kind range are Other.
std::span<const LowerRange> lower_ranges();
std::span<const LowerSpecial> lower_specials();

// One bit per block of 256 characters (bit b of word w for block 64 * w + b), set when some
// character in the block is in a lower range or a special. Blocks past the end have none.
std::span<const std::uint64_t> lower_blocks();
std::span<const CaseKindRange> case_kind_ranges();

}  // namespace tovu
