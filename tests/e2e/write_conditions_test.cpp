// Writes that must not replace what the client did not mean to replace: If-Match and
// If-None-Match on PUT, PATCH, DELETE and the destination of COPY and MOVE.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

class ConditionalWrites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<Server>(ServerConfig{.args = {"-A"}}); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string url(const std::string& path) { return server_->url(path); }
  static fs::path root() { return server_->root(); }
  // The tag a download of |path| carries now.
  static std::string etag_of(const std::string& path) {
    const HttpResponse r = send("HEAD", url(path));
    EXPECT_EQ(r.status, 200) << path;
    return r.header("etag").value_or("");
  }
  static inline std::unique_ptr<Server> server_;
};

// Every writing method, with the tag a download sent, another tag, and the wildcards; a refused
// write answers 412 and leaves the file as it was.
TEST_F(ConditionalWrites, EachWriteHonoursTheTagOfWhatItWouldReplace) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> extra;  // besides the condition
    std::optional<std::string> body;
    int done;  // the status of a write that goes ahead
    std::string after;  // the file's content after it, "" when it is gone
  };
  const std::vector<Case> cases = {
      {"put", "PUT", {}, "new", 201, "new"},
      {"patch", "PATCH", {"X-Update-Range: append"}, "+more", 204, "original+more"},
      {"delete", "DELETE", {}, std::nullopt, 204, ""},
  };
  struct Condition {
    const char* name;
    std::string header;  // "{tag}" stands for the file's current tag
    bool passes;
  };
  const std::vector<Condition> conditions = {
      {"if-match its tag", "If-Match: {tag}", true},
      {"if-match in a list", "If-Match: \"1-1\", {tag}", true},
      {"if-match *", "If-Match: *", true},
      {"if-match another tag", "If-Match: \"1-1\"", false},
      {"if-match its tag as weak", "If-Match: W/{tag}", false},
      {"if-none-match *", "If-None-Match: *", false},
      {"if-none-match its tag", "If-None-Match: {tag}", false},
      {"if-none-match another tag", "If-None-Match: \"1-1\"", true},
  };
  fs::create_directories(root() / "cond");
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& cond : conditions) {
      SCOPED_TRACE(std::string(c.name) + ", " + cond.name);
      const std::string path = "/cond/" + std::to_string(n++) + ".txt";
      write_file(root() / path.substr(1), "original");
      std::string header = cond.header;
      if (const auto at = header.find("{tag}"); at != std::string::npos) header.replace(at, 5, etag_of(path));
      std::vector<std::string> headers = c.extra;
      headers.push_back(header);
      const HttpResponse r = send(c.method, url(path), headers, c.body);
      const fs::path disk = root() / path.substr(1);
      if (cond.passes) {
        EXPECT_EQ(r.status, c.done);
        EXPECT_EQ(fs::exists(disk) ? read_file(disk) : "", c.after);
      } else {
        EXPECT_EQ(r.status, 412);
        EXPECT_EQ(read_file(disk), "original");
      }
    }
  }
}

// The page creates a file with If-None-Match: * so that a name taken meanwhile is not emptied,
// and a tag seen before a change no longer lets anyone replace the file.
TEST_F(ConditionalWrites, CreateOnlyAndLostUpdate) {
  for (const auto version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    SCOPED_TRACE(version == HttpVersion::Http11 ? "http/1.1" : "h2c");
    const std::string path = version == HttpVersion::Http11 ? "/create/h1.txt" : "/create/h2.txt";
    EXPECT_EQ(send("PUT", url(path), {"If-None-Match: *"}, "first", version).status, 201);
    EXPECT_EQ(send("PUT", url(path), {"If-None-Match: *"}, "", version).status, 412);
    EXPECT_EQ(read_file(root() / path.substr(1)), "first");

    const std::string seen = etag_of(path);
    EXPECT_EQ(send("PUT", url(path), {"If-Match: " + seen}, "second, longer", version).status, 201);
    // Another writer saved in between: the first writer's tag is out of date.
    EXPECT_EQ(send("PUT", url(path), {"If-Match: " + seen}, "lost?", version).status, 412);
    EXPECT_EQ(send("PATCH", url(path), {"If-Match: " + seen, "X-Update-Range: append"}, "!", version).status, 412);
    EXPECT_EQ(read_file(root() / path.substr(1)), "second, longer");
    // Nothing there: If-Match of any kind fails, also for a write that would create.
    EXPECT_EQ(send("PUT", url(path + ".new"), {"If-Match: *"}, "x", version).status, 412);
    EXPECT_FALSE(fs::exists(root() / (path.substr(1) + ".new")));
  }
  // A folder has no tag: only the wildcard matches it.
  fs::create_directories(root() / "create/folder/inside");
  EXPECT_EQ(send("DELETE", url("/create/folder"), {"If-Match: \"1-1\""}).status, 412);
  EXPECT_EQ(send("DELETE", url("/create/folder"), {"If-None-Match: *"}).status, 412);
  EXPECT_TRUE(fs::is_directory(root() / "create/folder/inside"));
  EXPECT_EQ(send("DELETE", url("/create/folder"), {"If-Match: *"}).status, 204);
  EXPECT_FALSE(fs::exists(root() / "create/folder"));
}

// COPY and MOVE judge the condition against what they would replace at the destination.
TEST_F(ConditionalWrites, CopyAndMoveJudgeTheDestination) {
  fs::create_directories(root() / "dav");
  write_file(root() / "dav/src.txt", "source");
  write_file(root() / "dav/dest.txt", "destination");
  const std::string dest_tag = etag_of("/dav/dest.txt");
  const std::string src_tag = etag_of("/dav/src.txt");
  const std::string to = "Destination: " + url("/dav/dest.txt");

  for (const std::string method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(method, url("/dav/src.txt"), {to, "If-None-Match: *"}).status, 412);
    // The source's tag says nothing about the destination.
    EXPECT_EQ(send(method, url("/dav/src.txt"), {to, "If-Match: " + src_tag}).status, 412);
    EXPECT_EQ(read_file(root() / "dav/dest.txt"), "destination");
    EXPECT_EQ(read_file(root() / "dav/src.txt"), "source");
  }
  EXPECT_EQ(send("COPY", url("/dav/src.txt"), {to, "If-Match: " + dest_tag}).status, 204);
  EXPECT_EQ(read_file(root() / "dav/dest.txt"), "source");
  // A new name: create-only goes ahead.
  EXPECT_EQ(send("MOVE", url("/dav/src.txt"), {"Destination: " + url("/dav/moved.txt"), "If-None-Match: *"}).status,
            204);
  EXPECT_EQ(read_file(root() / "dav/moved.txt"), "source");
  EXPECT_FALSE(fs::exists(root() / "dav/src.txt"));
}

}  // namespace
}  // namespace tovu::e2e
