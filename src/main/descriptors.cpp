#include "main/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "main/watchdog.hpp"

namespace tovu {

bool short_of_descriptors(long lowest_free, std::uint64_t limit) {
  if (lowest_free < 0) return true;
  // Three quarters: the rest is room for new clients and the files they ask for while stalled
  // connections are being let go.
  return static_cast<std::uint64_t>(lowest_free) >= limit - limit / 4;
}

bool descriptors_short() {
  thread_local std::uint32_t looked_at = 0;
  thread_local bool short_now = false;
  const std::uint32_t now = watch_clock();
  if (now == looked_at) return short_now;
  looked_at = now;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    short_now = false;
    return short_now;
  }
  const int probe = ::open("/", O_PATH | O_CLOEXEC);
  if (probe >= 0) ::close(probe);
  short_now = short_of_descriptors(probe, static_cast<std::uint64_t>(limit.rlim_cur));
  return short_now;
}

}  // namespace tovu
