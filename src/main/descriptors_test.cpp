#include "main/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "main/watchdog.hpp"

namespace tovu {
namespace {

TEST(Descriptors, ShortWhenTheLowestFreeNearsTheLimit) {
  struct Case {
    long lowest_free;
    std::uint64_t limit;
    bool short_of;
  };
  const Case cases[] = {
      {-1, 1024, true}, {767, 1024, false}, {768, 1024, true}, {1023, 1024, true},
      {3, 1024, false}, {0, 4, false},      {3, 4, true},      {-1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lowest_free) + " of " + std::to_string(c.limit));
    EXPECT_EQ(short_of_descriptors(c.lowest_free, c.limit), c.short_of);
  }
}

// With the limit lowered to well below what the process may open, filling it up is seen within the next second of
// the watch clock, and closing what was opened is seen too.
TEST(Descriptors, SeesTheProcessRunOutAndRecover) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int first_free = ::open("/", O_PATH | O_CLOEXEC);
  ASSERT_GE(first_free, 0);
  ::close(first_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(first_free) * 2 + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sweep_watches(watch_clock() + 1);
  const bool before = descriptors_short();
  std::vector<int> opened;
  for (int fd; (fd = ::open("/", O_PATH | O_CLOEXEC)) >= 0;) opened.push_back(fd);
  const bool same_second = descriptors_short();
  sweep_watches(watch_clock() + 1);
  const bool full = descriptors_short();
  for (int fd : opened) ::close(fd);
  sweep_watches(watch_clock() + 1);
  const bool after = descriptors_short();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_FALSE(before);
  EXPECT_FALSE(same_second) << "looked again within the same second";
  EXPECT_TRUE(full);
  EXPECT_FALSE(after);
  EXPECT_GT(opened.size(), 0u);
}

}  // namespace
}  // namespace tovu
