#pragma once

#include <time.h>

#include <cstdint>

namespace tovu {

// Milliseconds on the coarse monotonic clock: read without a system call, precise to a few
// milliseconds, which is all that ages of kept answers need.
inline std::int64_t monotonic_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace tovu
