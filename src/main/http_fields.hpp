#pragma once

#include <string_view>

namespace tovu {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second per
// thread. The view stays valid on this thread; its text changes when the second does.
std::string_view http_date();

// False for text that would break a header line (CR, LF or NUL).
bool safe_header_text(std::string_view s);

}  // namespace tovu
