// Writing to the served tree over the wire: PUT, PATCH, MKCOL, DELETE, and the WebDAV methods
// (PROPFIND, PROPPATCH, COPY, MOVE, LOCK, UNLOCK), with the rights that gate each.

#include <sys/mount.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

struct Version {
  const char* name;
  HttpVersion version;
};
constexpr Version kVersions[] = {{"http/1.1", HttpVersion::Http11}, {"h2c", HttpVersion::Http2PriorKnowledge}};

// "Sun, 06 Nov 1994 08:49:37 GMT" of the file's last write.
std::string http_date_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::tm tm{};
  ::gmtime_r(&st.st_mtime, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Names in |dir| left by unfinished uploads.
std::vector<std::string> work_files(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tovu-part-")) found.push_back(name);
  }
  return found;
}

// One server that allows everything, shared by the tests that each work in their own folder.
class Writable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<Server>(ServerConfig{.args = {"-A"}}); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string url(const std::string& path) { return server_->url(path); }
  static fs::path root() { return server_->root(); }
  // The server's standard error once it holds |needle| (log lines are written a moment after
  // their answers), or as it is after a while.
  static std::string wait_for_err(const std::string& needle) {
    std::string err = server_->err();
    for (int i = 0; i < 400 && err.find(needle) == std::string::npos; ++i) {
      std::this_thread::sleep_for(25ms);
      err = server_->err();
    }
    return err;
  }

  static inline std::unique_ptr<Server> server_;
};

TEST_F(Writable, PutPatchMkcolDeleteOverBothProtocols) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    const std::string dir = std::string("/") + (v.version == HttpVersion::Http11 ? "h1" : "h2");
    const fs::path disk = root() / dir.substr(1);
    auto call = [&](const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                    std::optional<std::string> body = std::nullopt) {
      return send(method, url(dir + path), std::move(headers), std::move(body), v.version);
    };

    // New nested folders, then replacing a non-empty file (allowed here: deletion is on).
    const std::string big = random_bytes(3 << 20, 1);
    EXPECT_EQ(call("PUT", "/new/deep/a.bin", {}, big).status, 201);
    EXPECT_TRUE(read_file(disk / "new/deep/a.bin") == big);
    EXPECT_EQ(call("PUT", "/new/deep/a.bin", {}, "0123456789").status, 201);
    EXPECT_EQ(read_file(disk / "new/deep/a.bin"), "0123456789");

    // PATCH appends with "append" and overwrites in place with a range.
    const std::string f = "/new/deep/a.bin";
    EXPECT_EQ(call("PATCH", f, {"X-Update-Range: append"}, "abc").status, 204);
    EXPECT_EQ(call("PATCH", f, {"X-Update-Range: bytes=2-"}, "XY").status, 204);
    EXPECT_EQ(call("PATCH", f, {"X-Update-Range: bytes=-2"}, "!!").status, 204);
    EXPECT_EQ(read_file(disk / "new/deep/a.bin"), "01XY456789a!!");
    for (const std::string bad : {"bytes=13-", "Append", "bytes=x", "bytes=1\xc3\xa9-"}) {
      SCOPED_TRACE(bad);
      const HttpResponse r = call("PATCH", f, {"X-Update-Range: " + bad}, "zz");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Invalid X-Update-Range Header");
    }
    EXPECT_EQ(call("PATCH", f, {}, "zz").status, 405);
    EXPECT_EQ(call("PATCH", "/missing.txt", {"X-Update-Range: append"}, "zz").status, 404);
    EXPECT_EQ(read_file(disk / "new/deep/a.bin"), "01XY456789a!!");

    EXPECT_EQ(call("MKCOL", "/m/x/y").status, 201);
    EXPECT_TRUE(fs::is_directory(disk / "m/x/y"));
    const HttpResponse again = call("MKCOL", "/m/x");
    EXPECT_EQ(again.status, 405);
    EXPECT_EQ(again.body, "Already exists");

    // A link is deleted as a link; what it points to survives.
    fs::create_directory_symlink(disk / "m", disk / "new/link-to-m");
    EXPECT_EQ(call("DELETE", "/new").status, 204);
    EXPECT_FALSE(fs::exists(disk / "new"));
    EXPECT_TRUE(fs::is_directory(disk / "m/x/y"));
    fs::create_directory_symlink(disk / "m", disk / "top-link");
    EXPECT_EQ(call("DELETE", "/top-link").status, 204);
    EXPECT_FALSE(fs::is_symlink(disk / "top-link"));
    EXPECT_TRUE(fs::is_directory(disk / "m/x/y"));
    EXPECT_EQ(call("DELETE", "/m").status, 204);
    EXPECT_EQ(call("DELETE", "/m").status, 404);
  }
  // Deleting the whole served tree is refused, whatever the rights.
  EXPECT_EQ(send("DELETE", url("/")).status, 403);
  EXPECT_TRUE(fs::is_directory(root() / "h1"));
  EXPECT_EQ(work_files(root()), std::vector<std::string>{});
}

// A client that goes away mid-upload: below the partial limit the old file is untouched and
// nothing is left; above it the partial stays under the target's name and a PATCH completes it.
TEST_F(Writable, InterruptedPutKeepsTheOldFileOrAResumablePartial) {
  auto put_and_vanish = [&](const std::string& path, std::size_t declared, std::string_view sent) {
    RawConnection conn(server_->port());
    conn.send("PUT " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
    conn.send(sent);
  };
  auto settled = [&](const fs::path& file, std::uintmax_t size) {
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      if (work_files(root()).empty() && fs::file_size(file, ec) == size) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };

  write_file(root() / "precious.txt", "old content");
  put_and_vanish("/precious.txt", 4 << 20, random_bytes(1 << 20, 2));
  EXPECT_TRUE(settled(root() / "precious.txt", 11));
  EXPECT_EQ(read_file(root() / "precious.txt"), "old content");

  const std::string whole = random_bytes(32 << 20, 3);
  const std::size_t cut = 30 << 20;
  put_and_vanish("/large.bin", whole.size(), std::string_view(whole).substr(0, cut));
  ASSERT_TRUE(settled(root() / "large.bin", cut));
  const HttpResponse r = send("PATCH", url("/large.bin"), {"X-Update-Range: append"}, whole.substr(cut));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(sha256_hex(read_file(root() / "large.bin")), sha256_hex(whole));

  // A part never takes the place of a file stored meanwhile: a newer upload answered 201 while a
  // large one was still arriving stays, and the large one's part is dropped when it breaks.
  {
    RawConnection slow(server_->port());
    slow.send("PUT /newer.bin HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n");
    slow.send(std::string_view(whole).substr(0, cut));
    EXPECT_EQ(send("PUT", url("/newer.bin"), {}, random_bytes(1 << 20, 5)).status, 201);
  }
  ASSERT_TRUE(settled(root() / "newer.bin", 1 << 20));
  EXPECT_EQ(sha256_hex(read_file(root() / "newer.bin")), sha256_hex(random_bytes(1 << 20, 5)));
  // Nor of the old file a replacement was meant for.
  write_file(root() / "kept.bin", "the old one");
  put_and_vanish("/kept.bin", whole.size(), std::string_view(whole).substr(0, cut));
  ASSERT_TRUE(settled(root() / "kept.bin", 11));
  EXPECT_EQ(read_file(root() / "kept.bin"), "the old one");

  // The broken uploads were logged as server errors, with what went wrong.
  const std::string log = wait_for_err("\"PUT /large.bin\" 500 Failed to upload `");
  EXPECT_NE(log.find("\"PUT /large.bin\" 500 Failed to upload `"), std::string::npos) << log;
  EXPECT_NE(log.find("\"PUT /precious.txt\" 500 Failed to upload `"), std::string::npos) << log;
}

// Readers see the old content until the new body is whole, and are never held up by the upload.
TEST_F(Writable, PutReplacesOnlyWhenWhole) {
  write_file(root() / "swap.txt", "old");
  RawConnection conn(server_->port());
  conn.send("PUT /swap.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nnew c");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(send("GET", url("/swap.txt")).body, "old");
  EXPECT_EQ(send("GET", url("/?simple")).body.find("tovu-part"), std::string::npos);
  conn.send("ontent");
  EXPECT_EQ(conn.read_response().status, 201);
  EXPECT_EQ(send("GET", url("/swap.txt")).body, "new content");
}

// A small file system mounted into the served tree, gone again at the end of the test.
class Mount {
 public:
  Mount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tovu-test", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A full disk, a read-only folder and a parent that is a file: each is a 500 with the reason in
// the log, the old file stays and no work file is left behind.
TEST_F(Writable, FileSystemFailuresAreServerErrors) {
  Mount full(root() / "full", "size=1m");
  Mount read_only(root() / "ro", "size=1m");
  ASSERT_TRUE(full.mounted() && read_only.mounted()) << "tests run as root, which may mount";
  write_file(root() / "full/old.txt", "still here");
  ASSERT_EQ(::mount(nullptr, (root() / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  write_file(root() / "parent-file", "x");

  struct Case {
    std::string path;
    std::string reason;
    long status;
  };
  const Case cases[] = {
      {"/full/old.txt", "No space left on device", 500},
      {"/full/new.txt", "No space left on device", 500},
      {"/ro/new.txt", "Read-only file system", 500},
      // The client's mistake, not the server's: the log still says what failed.
      {"/parent-file/new.txt", "Not a directory", 409},
  };
  for (const auto& v : kVersions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.name) + " " + c.path);
      EXPECT_EQ(send("PUT", url(c.path), {}, random_bytes(2 << 20, 4), v.version).status, c.status);
      const std::string line = "\"PUT " + c.path + "\" " + std::to_string(c.status) + " Failed to ";
      const std::string log = wait_for_err(line);
      EXPECT_NE(log.find(line), std::string::npos) << log;
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
  }
  EXPECT_EQ(send("MKCOL", url("/ro/dir")).status, 500);
  EXPECT_EQ(read_file(root() / "full/old.txt"), "still here");
  EXPECT_FALSE(fs::exists(root() / "full/new.txt"));
  EXPECT_EQ(work_files(root() / "full"), std::vector<std::string>{});
}

// What the client asked cannot be done to the tree as it is: a 4xx that says so, never a 500 (which
// tells monitoring that the server failed), and nothing changes.
TEST_F(Writable, ClientMistakesAreNotServerErrors) {
  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    const std::string base = std::string("/mistakes-") + (v.version == HttpVersion::Http11 ? "h1" : "h2");
    const fs::path dir = root() / base.substr(1);
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "full/inner");
    fs::create_directories(dir / "src-dir/sub");
    write_file(dir / "file.txt", "0123456789");
    struct Case {
      std::string method;
      std::string path;
      std::vector<std::string> headers;
      std::optional<std::string> body;
      long status;
    };
    const Case cases[] = {
        {"COPY", "/file.txt", {"Destination: " + base + "/folder"}, {}, 409},
        {"MOVE", "/file.txt", {"Destination: " + base + "/folder"}, {}, 409},
        {"MOVE", "/src-dir", {"Destination: " + base + "/full"}, {}, 409},
        {"PUT", "/file.txt/new.txt", {}, "x", 409},
        {"MKCOL", "/file.txt/sub", {}, {}, 409},
        {"PATCH", "/folder", {"X-Update-Range: append"}, "x", 405},
        {"PUT", "/file.txt", {"Content-Range: bytes 0-4/10"}, "abcde", 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      EXPECT_EQ(send(c.method, url(base + c.path), c.headers, c.body, v.version).status, c.status);
    }
    EXPECT_EQ(read_file(dir / "file.txt"), "0123456789");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_TRUE(fs::exists(dir / "src-dir/sub"));
    EXPECT_TRUE(fs::exists(dir / "full/inner"));
    EXPECT_EQ(send("MOVE", url("/"), {"Destination: /elsewhere"}, {}, v.version).status, 403);
    EXPECT_EQ(work_files(dir), std::vector<std::string>{});
  }

  // A chunk whose size is not hexadecimal: the body cannot be read, which is the client's fault.
  RawConnection raw(server_->port());
  raw.send("PUT /mistakes-h1/chunked.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\nzz\r\nbad\r\n0\r\n\r\n");
  EXPECT_EQ(raw.read_response().status, 400);
  EXPECT_FALSE(fs::exists(root() / "mistakes-h1/chunked.txt"));
}

// A backslash is an ordinary character of a name: uploaded, listed, fetched and moved as itself,
// never a folder separator and never a way up.
TEST_F(Writable, BackslashesAreOrdinaryCharacters) {
  fs::create_directory(root() / "bs");
  write_file(root() / "bs/on\\disk.txt", "from disk");
  EXPECT_EQ(send("PUT", url("/bs/a%5Cb.txt"), {}, "uploaded").status, 201);
  EXPECT_EQ(send("PUT", url("/bs/..%5Cup.txt"), {}, "not up").status, 201);
  EXPECT_EQ(read_file(root() / "bs/a\\b.txt"), "uploaded");
  EXPECT_EQ(read_file(root() / "bs/..\\up.txt"), "not up");
  EXPECT_FALSE(fs::exists(root() / "bs/a"));
  EXPECT_FALSE(fs::exists(root() / "up.txt"));

  EXPECT_EQ(send("GET", url("/bs/on%5Cdisk.txt")).body, "from disk");
  EXPECT_EQ(send("GET", url("/bs/?simple")).body, "..\\up.txt\na\\b.txt\non\\disk.txt\n");
  EXPECT_EQ(send("MOVE", url("/bs/on%5Cdisk.txt"), {"Destination: /bs/moved%5Cname.txt"}).status, 204);
  EXPECT_EQ(read_file(root() / "bs/moved\\name.txt"), "from disk");
  EXPECT_EQ(send("DELETE", url("/bs/..%5Cup.txt")).status, 204);
  EXPECT_FALSE(fs::exists(root() / "bs/..\\up.txt"));
}

// A folder of the tree that is another file system cannot take a rename: the move copies, puts
// the copy in place, and only then removes the source. A copy that fails leaves the source whole
// and no trace on the other side.
TEST_F(Writable, MovesAcrossFileSystemsCopyThenRemove) {
  Mount other(root() / "xfs/other", "size=4m");
  ASSERT_TRUE(other.mounted()) << "tests run as root, which may mount";
  fs::create_directories(root() / "xfs/tree/inner");
  write_file(root() / "xfs/file.txt", "file");
  write_file(root() / "xfs/tree/inner/deep.bin", random_bytes(300000, 7));
  fs::permissions(root() / "xfs/file.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("inner/deep.bin", root() / "xfs/tree/link");
  const std::string deep = read_file(root() / "xfs/tree/inner/deep.bin");

  EXPECT_EQ(send("MOVE", url("/xfs/file.txt"), {"Destination: /xfs/other/file.txt"}).status, 204);
  EXPECT_EQ(send("MOVE", url("/xfs/tree"), {"Destination: /xfs/other/tree"}).status, 204);
  EXPECT_FALSE(fs::exists(root() / "xfs/file.txt"));
  EXPECT_FALSE(fs::exists(root() / "xfs/tree"));
  EXPECT_EQ(read_file(root() / "xfs/other/file.txt"), "file");
  EXPECT_EQ(fs::status(root() / "xfs/other/file.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(read_file(root() / "xfs/other/tree/inner/deep.bin"), deep);
  EXPECT_EQ(fs::read_symlink(root() / "xfs/other/tree/link"), "inner/deep.bin");

  // Back out again, without replacing what is there unasked.
  write_file(root() / "xfs/taken.txt", "taken");
  EXPECT_EQ(send("MOVE", url("/xfs/other/file.txt"), {"Destination: /xfs/taken.txt", "Overwrite: F"}).status, 412);
  EXPECT_EQ(send("MOVE", url("/xfs/other/tree"), {"Destination: /xfs/tree"}).status, 204);
  EXPECT_EQ(read_file(root() / "xfs/tree/inner/deep.bin"), deep);
  EXPECT_EQ(read_file(root() / "xfs/taken.txt"), "taken");

  // Too big for the other side: the server's own failure, and nothing lost or left.
  write_file(root() / "xfs/tree/big.bin", random_bytes(5 << 20, 8));
  EXPECT_EQ(send("MOVE", url("/xfs/tree"), {"Destination: /xfs/other/tree"}).status, 500);
  EXPECT_EQ(read_file(root() / "xfs/tree/inner/deep.bin"), deep);
  EXPECT_TRUE(fs::exists(root() / "xfs/tree/big.bin"));
  EXPECT_FALSE(fs::exists(root() / "xfs/other/tree"));
  EXPECT_EQ(work_files(root() / "xfs/other"), std::vector<std::string>{});
}

// A replaced file is a new file taking the old one's name: it keeps the old one's owner, group and
// rights (the tests run as root, which may give them).
TEST_F(Writable, ReplacingKeepsOwnerGroupAndRights) {
  write_file(root() / "owned.txt", "old");
  ASSERT_EQ(::chown((root() / "owned.txt").c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod((root() / "owned.txt").c_str(), 0640), 0);
  EXPECT_EQ(send("PUT", url("/owned.txt"), {}, "new").status, 201);
  struct stat st {};
  ASSERT_EQ(::stat((root() / "owned.txt").c_str(), &st), 0);
  EXPECT_EQ(read_file(root() / "owned.txt"), "new");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Writable, WorkFilesNeverShow) {
  fs::create_directory(root() / "hide");
  write_file(root() / "hide/.tovu-part-0123456789abcdef", "half");
  write_file(root() / "hide/shown.txt", "x");
  for (const std::string query : {"?json", "?simple", "?q=shown&simple"}) {
    const HttpResponse r = send("GET", url("/hide/" + query));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("shown.txt"), std::string::npos) << query;
    EXPECT_EQ(r.body.find("tovu-part"), std::string::npos) << query;
  }
  const HttpResponse dav = send("PROPFIND", url("/hide/"));
  EXPECT_EQ(dav.status, 207);
  EXPECT_EQ(dav.body.find("tovu-part"), std::string::npos);
}

TEST(WritingRights, UploadWithoutDeleteNeverReplacesContent) {
  Server server(ServerConfig{.args = {"--allow-upload"}});
  write_file(server.root() / "full.txt", "keep");
  write_file(server.root() / "empty.txt", "");
  fs::create_directory(server.root() / "dir");
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"PUT", "/full.txt", {}, 403},
      {"PUT", "/dir", {}, 403},
      {"PATCH", "/full.txt", {"X-Update-Range: bytes=0-"}, 403},
      {"PATCH", "/full.txt", {"X-Update-Range: append"}, 204},
      {"PUT", "/empty.txt", {}, 201},
      {"DELETE", "/full.txt", {}, 403},
      {"MOVE", "/full.txt", {"Destination: /moved.txt"}, 403},
      {"COPY", "/full.txt", {"Destination: /empty.txt"}, 403},
      {"COPY", "/full.txt", {"Destination: /copy.txt"}, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(send(c.method, server.url(c.path), c.headers, "new").status, c.status);
  }
  EXPECT_EQ(read_file(server.root() / "full.txt"), "keepnew");
  EXPECT_EQ(read_file(server.root() / "empty.txt"), "new");
  EXPECT_EQ(read_file(server.root() / "copy.txt"), "keepnew");
}

TEST(WebDav, PropfindAnswersByteForByte) {
  Server server(ServerConfig{.args = {"-A"}});
  write_file(server.root() / "a.txt", "hello");
  auto element = [](const std::string& href, const std::string& name, const std::string& date,
                    std::optional<std::size_t> size) {
    std::string out = "<D:response>\n<D:href>" + href + "</D:href>\n<D:propstat>\n<D:prop>\n<D:displayname>" +
                      name + "</D:displayname>\n";
    if (size) out += "<D:getcontentlength>" + std::to_string(*size) + "</D:getcontentlength>\n";
    out += "<D:getlastmodified>" + date + "</D:getlastmodified>\n";
    out += size ? "<D:resourcetype></D:resourcetype>\n" : "<D:resourcetype><D:collection/></D:resourcetype>\n";
    out += "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>";
    return out;
  };
  auto multistatus = [](const std::string& content) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n" + content +
           "\n</D:multistatus>";
  };
  const std::string root_element = element("/", "", http_date_of(server.root()), std::nullopt);
  const std::string file_element = element("/a.txt", "a.txt", http_date_of(server.root() / "a.txt"), 5);

  for (const auto& v : kVersions) {
    SCOPED_TRACE(v.name);
    HttpResponse r = send("PROPFIND", server.url("/"), {}, std::nullopt, v.version);
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(r.body, multistatus(root_element + file_element));
    EXPECT_EQ(send("PROPFIND", server.url("/"), {"Depth: 0"}, std::nullopt, v.version).body, multistatus(root_element));
    EXPECT_EQ(send("PROPFIND", server.url("/a.txt"), {"Depth: infinity"}, std::nullopt, v.version).body,
              multistatus(file_element));
    r = send("PROPFIND", server.url("/"), {"Depth: infinity"}, std::nullopt, v.version);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid depth: only 0 and 1 are allowed.");
    EXPECT_EQ(send("PROPFIND", server.url("/nope"), {}, std::nullopt, v.version).status, 404);
  }

  fs::create_directory(server.root() / "my dir");
  write_file(server.root() / "my dir" / "a&b<c>.txt", "");
  const HttpResponse r = send("PROPFIND", server.url("/my%20dir/"));
  EXPECT_EQ(r.body, multistatus(element("/my%20dir/", "my dir", http_date_of(server.root() / "my dir"), std::nullopt) +
                                element("/my%20dir/a%26b%3Cc%3E.txt", "a&amp;b&lt;c&gt;.txt",
                                        http_date_of(server.root() / "my dir" / "a&b<c>.txt"), 0)));

  // PROPPATCH refuses inside a 207, with the path as sent, escaped.
  write_file(server.root() / "x&y.txt", "");
  const HttpResponse patch = send("PROPPATCH", server.url("/x%26y.txt?q"), {}, "<propertyupdate/>");
  EXPECT_EQ(patch.status, 207);
  EXPECT_EQ(patch.body, multistatus("<D:response>\n<D:href>/x%26y.txt</D:href>\n<D:propstat>\n<D:prop>\n</D:prop>\n"
                                    "<D:status>HTTP/1.1 403 Forbidden</D:status>\n</D:propstat>\n</D:response>"));
  EXPECT_EQ(send("PROPPATCH", server.url("/my%20dir/")).status, 404);

  const HttpResponse options = send("OPTIONS", server.url("/anything"));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("allow"), "GET,HEAD,PUT,OPTIONS,DELETE,PATCH,PROPFIND,COPY,MOVE,CHECKAUTH,LOGOUT");
  EXPECT_EQ(options.header("dav"), "1, 2, 3");
}

TEST(WebDav, HrefsCarryThePathPrefix) {
  Server server(ServerConfig{.args = {"-A", "--path-prefix", "pub"}});
  fs::create_directory(server.root() / "d");
  const HttpResponse r = send("PROPFIND", server.url("/pub/"));
  EXPECT_EQ(r.status, 207);
  EXPECT_NE(r.body.find("<D:href>/pub/</D:href>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<D:href>/pub/d/</D:href>"), std::string::npos) << r.body;
  // A destination outside the prefix is no destination.
  write_file(server.root() / "f.txt", "f");
  const HttpResponse copy = send("COPY", server.url("/pub/f.txt"), {"Destination: /elsewhere/f.txt"});
  EXPECT_EQ(copy.status, 400);
  EXPECT_EQ(copy.body, "Invalid Destination");
  EXPECT_EQ(send("COPY", server.url("/pub/f.txt"), {"Destination: http://x/pub/g.txt"}).status, 204);
  EXPECT_EQ(read_file(server.root() / "g.txt"), "f");
}

TEST_F(Writable, CopyAndMove) {
  fs::create_directories(root() / "cm/dir/inner");
  write_file(root() / "cm/a.txt", "A");
  write_file(root() / "cm/b.txt", "B");
  write_file(root() / "cm/dir/inner/f.txt", "F");
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  const Case cases[] = {
      // Another host's name in the destination still means this server.
      {"COPY", "/cm/a.txt", {"Destination: http://elsewhere.example/cm/new/c.txt"}, 204, ""},
      {"COPY", "/cm/a.txt", {"Destination: /cm/b.txt", "Overwrite: F"}, 412, ""},
      {"COPY", "/cm/b.txt", {"Destination: /cm/c2.txt"}, 204, ""},
      {"COPY", "/cm/a.txt", {"Destination: /cm/c2.txt", "Overwrite: T"}, 204, ""},
      {"COPY", "/cm/dir", {"Destination: /cm/dir2"}, 403, "Forbidden"},
      {"COPY", "/cm/a.txt", {}, 400, "Invalid Destination"},
      {"COPY", "/cm/a.txt", {"Destination: /cm/../x"}, 400, "Invalid Destination"},
      {"COPY", "/cm/a.txt", {"Destination: nowhere"}, 400, "Invalid Destination"},
      {"COPY", "/cm/missing", {"Destination: /cm/x"}, 404, "Not Found"},
      // Onto itself: the file is left as it is.
      {"COPY", "/cm/a.txt", {"Destination: /cm/a.txt"}, 204, ""},
      {"MOVE", "/cm/a.txt", {"Destination: /cm/a.txt"}, 204, ""},
      {"MOVE", "/cm/b.txt", {"Destination: /cm/c2.txt", "Overwrite: F"}, 412, ""},
      {"MOVE", "/cm/dir", {"Destination: /cm/moved/dir"}, 204, ""},
      {"MOVE", "/cm/b.txt", {"Destination: /cm/c2.txt"}, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers.front()));
    const HttpResponse r = send(c.method, url(c.path), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(read_file(root() / "cm/new/c.txt"), "A");
  EXPECT_EQ(read_file(root() / "cm/a.txt"), "A");
  EXPECT_EQ(read_file(root() / "cm/c2.txt"), "B");
  EXPECT_FALSE(fs::exists(root() / "cm/b.txt"));
  EXPECT_EQ(read_file(root() / "cm/moved/dir/inner/f.txt"), "F");
  EXPECT_FALSE(fs::exists(root() / "cm/dir"));
}

TEST_F(Writable, LockAnswersWithoutKeepingALock) {
  write_file(root() / "lock&me.txt", "x");
  HttpResponse r = send("LOCK", url("/lock%26me.txt"), {}, "<lockinfo/>");
  EXPECT_EQ(r.status, 200);
  const std::string token = r.header("lock-token").value_or("");
  ASSERT_GE(token.size(), 3u);
  const std::string plain = token.substr(1, token.size() - 2);
  EXPECT_EQ(plain.find_first_not_of("0123456789"), std::string::npos) << token;
  EXPECT_EQ(r.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
                    "<D:locktoken><D:href>" + plain + "</D:href></D:locktoken>\n"
                    "<D:lockroot><D:href>/lock%26me.txt</D:href></D:lockroot>\n"
                    "</D:activelock></D:lockdiscovery></D:prop>");

  r = send("LOCK", url("/lock%26me.txt"), {"Authorization: Basic dTpw"});
  const std::string with_auth = r.header("lock-token").value_or("");
  EXPECT_TRUE(with_auth.starts_with("<opaquelocktoken:")) << with_auth;
  EXPECT_EQ(with_auth.size(), 1 + 16 + 36 + 1u);
  EXPECT_NE(r.body.find(with_auth.substr(1, with_auth.size() - 2)), std::string::npos);

  // A new name that is locked before it is written becomes an empty file.
  r = send("LOCK", url("/locked-new/file.txt"));
  EXPECT_EQ(r.status, 201);
  EXPECT_NE(r.body.find("<D:lockroot><D:href>/locked-new/file.txt</D:href></D:lockroot>"), std::string::npos);
  EXPECT_EQ(read_file(root() / "locked-new/file.txt"), "");
  EXPECT_EQ(send("PUT", url("/locked-new/file.txt"), {}, "written").status, 201);
  EXPECT_EQ(read_file(root() / "locked-new/file.txt"), "written");

  fs::create_directory(root() / "lockdir");
  EXPECT_EQ(send("LOCK", url("/lockdir")).status, 404);
  EXPECT_EQ(send("UNLOCK", url("/lockdir"), {"Lock-Token: <x>"}).status, 200);
  EXPECT_EQ(send("UNLOCK", url("/no-such")).status, 404);
}

// An anonymous client granted only one folder sees only that folder, by PROPFIND as by GET; and a
// user needs the right at a COPY's destination as well as at its source.
TEST(WebDav, RightsApplyToListingsAndDestinations) {
  Server server(ServerConfig{.args = {"-A", "--auth", "alice:pw@/home:rw", "--auth", "@/pub"}});
  for (const char* dir : {"pub", "home", "secret"}) fs::create_directory(server.root() / dir);
  write_file(server.root() / "home/a.txt", "a");

  const HttpResponse propfind = send("PROPFIND", server.url("/"));
  EXPECT_EQ(propfind.status, 207);
  EXPECT_NE(propfind.body.find("<D:href>/pub/</D:href>"), std::string::npos) << propfind.body;
  EXPECT_EQ(propfind.body.find("secret"), std::string::npos) << propfind.body;
  EXPECT_EQ(propfind.body.find("home"), std::string::npos) << propfind.body;
  const HttpResponse listing = send("GET", server.url("/?simple"));
  EXPECT_EQ(listing.body, "pub/\n");

  const std::string alice = "Authorization: Basic YWxpY2U6cHc=";
  EXPECT_EQ(send("COPY", server.url("/home/a.txt"), {alice, "Destination: /pub/a.txt"}).status, 403);
  EXPECT_EQ(send("COPY", server.url("/home/a.txt"), {alice, "Destination: /home/b.txt"}).status, 204);
  EXPECT_FALSE(fs::exists(server.root() / "pub/a.txt"));
  EXPECT_EQ(read_file(server.root() / "home/b.txt"), "a");
}

}  // namespace
}  // namespace tovu::e2e
