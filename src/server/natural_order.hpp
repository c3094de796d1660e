#pragma once

#include <compare>
#include <string_view>

namespace tovu::server {

// The listing's name order: case-insensitive (full Unicode lower-casing), digit runs compared as
// numbers ("file2" < "file10"), and more leading zeros sorting later only when all else is equal
// ("a1" < "a01").
std::strong_ordering natural_compare(std::string_view a, std::string_view b);

// The same order for names that are already lower-cased (to_lower_unicode), so a sort lower-cases
// each name once rather than at every comparison.
std::strong_ordering natural_compare_lowered(std::string_view a, std::string_view b);

}  // namespace tovu::server
