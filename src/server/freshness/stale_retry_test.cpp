/*
 * Checks that only ESTALE, from either the generic or the system category, counts as a stale
 * handle. Also checks that stale_retry_pause gives a short, bounded series of pauses.
 */
#include "server/freshness/stale_retry.hpp"

#include <cerrno>
#include <future>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

TEST(StaleRetry, OnlyAStaleHandleIsTriedAgain) {
  EXPECT_TRUE(is_stale_handle(std::error_code(ESTALE, std::generic_category())));
  EXPECT_TRUE(is_stale_handle(std::error_code(ESTALE, std::system_category())));
  for (int other : {ENOENT, EIO, EACCES, EMFILE}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(is_stale_handle(std::error_code(other, std::generic_category())));
  }
  // A different category: its value alone must not decide.
  EXPECT_FALSE(is_stale_handle(std::make_error_code(std::future_errc::broken_promise)));
}

// A bounded number of tries, all of them within a few milliseconds.
TEST(StaleRetry, TriesAFewTimesWithinAFewMilliseconds) {
  std::chrono::microseconds total{0};
  // Counting starts at 1 because no pause exists for 0 failures; three pauses end the loop at
  // tries 4.
  unsigned tries = 1;
  while (auto pause = stale_retry_pause(tries)) {
    EXPECT_GT(pause->count(), 0);
    total += *pause;
    ++tries;
  }
  EXPECT_GE(tries, 3u);
  // The pauses add up to 10 ms, inside this bound.
  EXPECT_LE(total, std::chrono::milliseconds(20));
  EXPECT_FALSE(stale_retry_pause(0).has_value());
  EXPECT_FALSE(stale_retry_pause(100).has_value());
}

}  // namespace
}  // namespace tovu::server
