#include "server/writing/write_conditions.hpp"

#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "server/downloads/download.hpp"

namespace tovu::server {
namespace {

constexpr const char* kTag = "\"1700000000123-42\"";

TEST(WriteConditions, AgainstAFileAFolderAndNothing) {
  const CurrentEntity file{true, kTag};
  const CurrentEntity folder{true, ""};
  const CurrentEntity nothing{};
  struct Case {
    const char* name;
    Headers headers;
    bool file, folder, nothing;  // whether the write may go ahead on each
  };
  const Case cases[] = {
      {"no condition", {}, true, true, true},
      {"if-match the tag", {{"if-match", kTag}}, true, false, false},
      {"if-match the tag among others", {{"if-match", "\"1-1\", " + std::string(kTag) + " ,\"2-2\""}}, true, false,
       false},
      {"if-match on a second line", {{"if-match", "\"1-1\""}, {"if-match", kTag}}, true, false, false},
      {"if-match another tag", {{"if-match", "\"1700000000123-43\""}}, false, false, false},
      // A weak tag says "about the same content": too little to replace the file on.
      {"if-match the weak tag", {{"if-match", "W/" + std::string(kTag)}}, false, false, false},
      {"if-match unquoted", {{"if-match", "1700000000123-42"}}, false, false, false},
      {"if-match garbage", {{"if-match", "x"}}, false, false, false},
      {"if-match empty", {{"if-match", ""}}, false, false, false},
      {"if-match *", {{"if-match", "*"}}, true, true, false},
      {"if-match * padded", {{"if-match", "  *\t"}}, true, true, false},
      // A condition the server cannot read is never taken as met, even beside one it can.
      {"if-match unreadable beside the tag", {{"if-match", kTag}, {"if-match", "\"\x01\""}}, false, false, false},
      {"if-none-match *", {{"if-none-match", "*"}}, false, false, true},
      {"if-none-match the tag", {{"if-none-match", kTag}}, false, true, true},
      {"if-none-match the weak tag", {{"if-none-match", "W/" + std::string(kTag)}}, false, true, true},
      {"if-none-match another tag", {{"if-none-match", "\"1-1\""}}, true, true, true},
      {"if-match and if-none-match *", {{"if-match", kTag}, {"if-none-match", "*"}}, false, false, false},
      {"if-match * and if-none-match another", {{"if-match", "*"}, {"if-none-match", "\"1-1\""}}, true, true, false},
      {"unrelated headers", {{"if-modified-since", "x"}, {"etag", kTag}}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_conditions_hold(c.headers, file), c.file);
    EXPECT_EQ(write_conditions_hold(c.headers, folder), c.folder);
    EXPECT_EQ(write_conditions_hold(c.headers, nothing), c.nothing);
  }
}

TEST(WriteConditions, NoticedOnlyWhenAsked) {
  EXPECT_FALSE(has_write_conditions({}));
  EXPECT_FALSE(has_write_conditions({{"if-modified-since", "x"}, {"etag", kTag}}));
  EXPECT_TRUE(has_write_conditions({{"if-match", "*"}}));
  EXPECT_TRUE(has_write_conditions({{"if-none-match", "*"}}));
}

// The tag judged is the one a download of the same file sends.
TEST(WriteConditions, EntityOfMetadataCarriesTheDownloadTag) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 512;
  st.st_mtim.tv_sec = 0;
  st.st_mtim.tv_nsec = 250'000'000;
  const CurrentEntity file = current_entity(&st);
  EXPECT_TRUE(file.exists);
  EXPECT_EQ(file.etag, "\"250-512\"");
  EXPECT_EQ(file.etag, make_validators(st.st_mtim, 512).etag);

  st.st_mode = S_IFDIR | 0755;
  const CurrentEntity folder = current_entity(&st);
  EXPECT_TRUE(folder.exists);
  EXPECT_EQ(folder.etag, "");

  EXPECT_FALSE(current_entity(nullptr).exists);
}

// The verdict a write takes at the moment it puts its entry in place, on what is there then.
TEST(WriteConditions, PlacementJudgesWhatIsThereAtTheLastMoment) {
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  file.st_dev = 1;
  file.st_ino = 7;
  file.st_size = 42;
  file.st_mtim.tv_sec = 1700000000;
  file.st_mtim.tv_nsec = 123'000'000;
  ASSERT_EQ(current_entity(&file).etag, kTag);
  struct stat empty = file;
  empty.st_size = 0;
  struct stat folder = file;
  folder.st_mode = S_IFDIR | 0755;
  // Another file with the very same tag: same time and size, another inode.
  struct stat twin = file;
  twin.st_ino = 8;

  const Headers if_match{{"if-match", kTag}};
  const Headers if_none_match{{"if-none-match", "*"}};
  using R = PlaceRules::Replace;
  using P = Placement;
  struct Case {
    const char* name;
    const Headers* conditions;
    R replace;
    unsigned never_status;
    std::optional<FileVersion> seen;
    const struct stat* now;
    Placement verdict;
  };
  const Case cases[] = {
      {"free name, no rule", nullptr, R::Any, 412, {}, nullptr, P::Create},
      {"free name, creating only", nullptr, R::Never, 403, {}, nullptr, P::Create},
      {"free name, if-none-match *", &if_none_match, R::Any, 412, {}, nullptr, P::Create},
      {"free name, if-match", &if_match, R::Any, 412, {}, nullptr, P::PreconditionFailed},
      {"file, no rule", nullptr, R::Any, 412, {}, &file, P::Replace},
      {"file, if-none-match *", &if_none_match, R::Any, 412, {}, &file, P::PreconditionFailed},
      {"file, if-match its tag", &if_match, R::Any, 412, FileVersion::of(file), &file, P::Replace},
      // The tag matches, but it is not the file the client saw: never replaced.
      {"twin, if-match the tag", &if_match, R::Any, 412, FileVersion::of(file), &twin, P::PreconditionFailed},
      {"file grown since, if-match", &if_match, R::Any, 412, FileVersion::of(empty), &file, P::PreconditionFailed},
      // Without the right to delete: an empty file may go, content may not, whatever came when.
      {"empty file, empty only", nullptr, R::EmptyOnly, 412, {}, &empty, P::Replace},
      {"file, empty only", nullptr, R::EmptyOnly, 412, {}, &file, P::Forbidden},
      {"folder, empty only", nullptr, R::EmptyOnly, 412, {}, &folder, P::Forbidden},
      {"file, empty only, if-match", &if_match, R::EmptyOnly, 412, FileVersion::of(file), &file, P::Forbidden},
      {"file, never (no overwrite)", nullptr, R::Never, 412, {}, &file, P::PreconditionFailed},
      {"file, never (no right)", nullptr, R::Never, 403, {}, &file, P::Forbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceRules rules;
    rules.conditions = c.conditions;
    rules.replace = c.replace;
    rules.never_status = c.never_status;
    rules.seen = c.seen;
    EXPECT_EQ(judge_placement(rules, c.now), c.verdict);
  }
  EXPECT_TRUE(PlaceRules{}.unconditional());
}

}  // namespace
}  // namespace tovu::server
