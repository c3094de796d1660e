#pragma once

// Shared by the fuzz targets: a check that stops the run with a message when an invariant fails,
// so libFuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tovu::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s", file, line, condition);
  if (!detail.empty()) std::fprintf(stderr, " (%.*s)", static_cast<int>(detail.size()), detail.data());
  std::fputc('\n', stderr);
  std::abort();
}

// Bytes as a C-escaped string, for messages.
inline std::string printable(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace tovu::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::tovu::fuzz::fail(__FILE__, __LINE__, #condition, {}))
#define FUZZ_CHECK_MSG(condition, detail) \
  ((condition) ? static_cast<void>(0) : ::tovu::fuzz::fail(__FILE__, __LINE__, #condition, (detail)))
