#include "server/freshness/change_watch.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

TEST(ChangeWatch, ANotificationTouchesOnlyPathsThroughIt) {
  // A kept file "/srv/a/f": watches on "/", "/srv" and "/srv/a" on the way, then the file.
  const WatchSet file = {{1, 2, 3, 4}, 3};
  // A listed folder "/srv/a": "/" and "/srv" on the way, then the folder, then two folders in it.
  const WatchSet listing = {{1, 2, 3, 7, 8}, 2};
  const struct {
    int wd;
    const char* name;
    bool file, listing;
  } cases[] = {
      {1, "srv", true, true},     {1, "other", false, false},
      {1, "a", false, false},  // a name counts only at its depth
      {2, "a", true, true},       {2, "b", false, false},
      {3, "f", true, true},       {3, "f2", false, true},  // any entry of a listed folder matters
      {3, "", true, true},  // the folder itself renamed, removed or given new rights
      {4, "", true, false},  // the file written
      {7, "x", false, true},      {8, "", false, true},  // inside a folder the listing counts
      {9, "", false, false},      {9, "f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wd) + " " + c.name);
    EXPECT_EQ(touches(file, "/srv/a/f", WatchEvent{c.wd, IN_CREATE, c.name}), c.file);
    EXPECT_EQ(touches(listing, "/srv/a", WatchEvent{c.wd, IN_CREATE, c.name}), c.listing);
  }
  EXPECT_TRUE(touches(file, "/srv/a/f", WatchEvent{9, IN_Q_OVERFLOW, ""}));
}

}  // namespace
}  // namespace tovu::server
