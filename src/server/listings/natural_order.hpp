#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace tovu::server {

// The listing's name order: case-insensitive (full Unicode lower-casing), digit runs compared as
// numbers ("file2" < "file10"), and more leading zeros sorting later only when all else is equal
// ("a1" < "a01").
std::strong_ordering natural_compare(std::string_view a, std::string_view b);

// The same order for names that are already lower-cased (to_lower_unicode), so a sort lower-cases
// each name once rather than at every comparison.
std::strong_ordering natural_compare_lowered(std::string_view a, std::string_view b);

// For a sort that compares each name many times: appends to |out| a key for |lowered| (a name
// already lower-cased) such that two keys compared byte by byte (as unsigned bytes, a shorter key
// first when it is the start of the other) order their names as natural_compare_lowered does.
// Returns false, leaving |out| as it was, for the few names this cannot hold for (text that is not
// UTF-8, a character beyond ASCII right after a number, a NUL); they need natural_compare_lowered.
bool append_natural_key(std::string& out, std::string_view lowered);

}  // namespace tovu::server
