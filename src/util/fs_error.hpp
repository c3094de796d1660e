#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace tovu {

// Throws a file-system failure whose message names what failed and the path: "Failed to write
// `/srv/a.txt`: No space left on device".
[[noreturn]] inline void throw_fs_error(std::string_view what, std::string_view path, int error = errno) {
  std::string message(what);
  message += " `";
  message += path;
  message += '`';
  throw std::system_error(error, std::generic_category(), message);
}

}  // namespace tovu
