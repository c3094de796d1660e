// Work files of uploads that a crash left behind: cleared at start-up, while a live one is kept.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// Sets the last write (and access) of |path| to |age| ago, without following a link.
void age_file(const fs::path& path, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec then{now.tv_sec - static_cast<time_t>(age.count()), 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A crash leaves an upload's work file behind, which the next start removes once it has lain
// untouched long enough; one that an upload is writing right now (here: of another process
// sharing the folder) stays, as does everything else.
TEST(Leftovers, StaleWorkFilesGoAtStartAndLiveOnesStay) {
  TempDir served;
  const fs::path stale = served.path() / "deep/er/.tovu-part-0123456789abcdef";
  const fs::path stale_top = served.path() / ".tovu-part-fedcba9876543210";
  const fs::path live = served.path() / "deep/.tovu-part-00000000000000aa";
  const fs::path old_user_file = served.path() / "deep/er/report.bin";
  for (const auto& p : {stale, stale_top, live, old_user_file}) {
    fs::create_directories(p.parent_path());
    write_file(p, "partial bytes");
  }
  age_file(stale, std::chrono::hours(3));
  age_file(stale_top, std::chrono::hours(24 * 30));
  age_file(old_user_file, std::chrono::hours(24 * 30));
  // Outside the served tree, reached only through a link: never looked at.
  TempDir outside;
  const fs::path beyond = outside.path() / ".tovu-part-1111111111111111";
  write_file(beyond, "not ours");
  age_file(beyond, std::chrono::hours(24 * 30));
  fs::create_directory_symlink(outside.path(), served.path() / "link");

  Server server(ServerConfig{.args = {served.path().string(), "-A"}, .pass_serve_path = false});
  for (int i = 0; i < 800 && (fs::exists(stale) || fs::exists(stale_top)); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_top));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(old_user_file));
  EXPECT_TRUE(fs::exists(beyond));
  // The server goes on serving the folder as before.
  EXPECT_EQ(http_get(server.url("/deep/er/report.bin")).body, "partial bytes");
}

}  // namespace
}  // namespace tovu::e2e
