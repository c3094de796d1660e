#pragma once

#include <string>
#include <string_view>

namespace tovu {

// Full Unicode lower-casing of UTF-8 text (one character may become several, a final sigma becomes
// "ς"). Bytes that are not valid UTF-8 pass through unchanged.
std::string to_lower_unicode(std::string_view text);
// The same, appended to |out|, so many names can share one buffer.
void append_lower_unicode(std::string& out, std::string_view text);

}  // namespace tovu
