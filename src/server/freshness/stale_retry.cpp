#include "server/freshness/stale_retry.hpp"

#include <cerrno>

namespace tovu::server {

namespace {
// Pauses before the second, third and fourth try: 10 ms in all.
constexpr std::chrono::microseconds kPauses[] = {std::chrono::microseconds(500), std::chrono::milliseconds(2),
                                                 std::chrono::microseconds(7500)};
}  // namespace

bool is_stale_handle(const std::error_code& error) {
  return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
         error.value() == ESTALE;
}

std::optional<std::chrono::microseconds> stale_retry_pause(unsigned failed) {
  if (failed == 0 || failed > std::size(kPauses)) return std::nullopt;
  return kPauses[failed - 1];
}

}  // namespace tovu::server
