// Writes stay inside the served root and inside the client's rights: a folder swapped for a link
// while requests run, a link inside the root that leads across a rule, a tree deeper than any
// stack, and the work files of uploads in progress.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// Every entry below |dir| (links not followed) with its content, "<dir>" for folders and the
// target for links: what must stay exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "<dir>";
    } else {
      out[name] = read_file(entry.path());
    }
  }
  return out;
}

// A kilobyte count from /proc/<pid>/status ("VmHWM", "VmRSS").
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// While one thread keeps exchanging root/sw with a link to a folder outside the root, every write
// method runs into /sw/... . Each call that writes, removes or renames starts beneath the root's
// descriptor and refuses links, so whatever the timing nothing outside changes.
TEST(Containment, FolderSwappedForALinkNeverLetsAWriteOut) {
  Server server(ServerConfig{.args = {"--allow-upload", "--allow-delete"}});
  const fs::path root = server.root();
  const fs::path outside = server.work_dir() / "outside";
  // The same names inside and outside, so every request has something to hit on either side.
  for (const fs::path& dir : {root / "sw", outside}) {
    fs::create_directories(dir / "sub/deeper");
    write_file(dir / "victim.txt", "victim");
    write_file(dir / "a.txt", "a");
    write_file(dir / "sub/b.txt", "b");
    write_file(dir / "sub/deeper/c.txt", "c");
  }
  write_file(root / "seed.txt", "seed");
  fs::create_directory_symlink(outside, root / "swlink");
  const auto before = snapshot(outside);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string a = (root / "sw").string();
    const std::string b = (root / "swlink").string();
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  std::atomic<long> requests{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      const auto deadline = std::chrono::steady_clock::now() + 4s;
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string n = std::to_string(c) + "-" + std::to_string(i);
        const auto u = [&](const std::string& path) { return server.url(path); };
        try {
          send("PUT", u("/sw/new-" + n + ".txt"), {}, "new");
          send("PUT", u("/sw/made-" + n + "/deep/x.txt"), {}, "new");
          send("PUT", u("/sw/victim.txt"), {}, "replaced");
          send("PATCH", u("/sw/victim.txt"), {"X-Update-Range: append"}, "appended");
          send("PATCH", u("/sw/a.txt"), {"X-Update-Range: bytes=0-"}, "A");
          send("MKCOL", u("/sw/col-" + n + "/inner"));
          send("LOCK", u("/sw/locked-" + n + ".txt"));
          send("COPY", u("/seed.txt"), {"Destination: /sw/copy-" + n + ".txt"});
          send("COPY", u("/sw/sub/b.txt"), {"Destination: /seed-copy-" + n + ".txt"});
          send("MOVE", u("/sw/a.txt"), {"Destination: /sw/moved-" + n + ".txt"});
          send("MOVE", u("/sw/sub/deeper"), {"Destination: /taken-" + n});
          send("DELETE", u("/sw/victim.txt"));
          send("DELETE", u("/sw/sub"));
          requests += 13;
        } catch (const std::exception&) {
          // A refused or failed request is fine; only what it did to the disk counts.
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  swapper.join();

  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(requests.load(), 0);
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(send("GET", server.url("/seed.txt")).status, 200);  // and the server is still there
}

// alice may write /pub and only read /priv; a link in /pub leads to /priv, another to a folder she
// may not even read. Through the links the rules of where they lead apply.
TEST(Containment, LinkInsideTheRootCannotCrossARule) {
  Server server(ServerConfig{.args = {"--allow-upload", "--allow-delete", "--auth", "alice:pw@/pub:rw,/priv"}});
  const fs::path root = server.root();
  for (const char* dir : {"pub", "priv", "secret"}) fs::create_directory(root / dir);
  write_file(root / "priv/p.txt", "private");
  write_file(root / "secret/s.txt", "secret");
  write_file(root / "pub/mine.txt", "mine");
  fs::create_directory_symlink("../priv", root / "pub/privlink");
  fs::create_directory_symlink("../secret", root / "pub/secretlink");
  fs::create_symlink("../priv/p.txt", root / "pub/plink.txt");
  const std::string alice = "Authorization: Basic YWxpY2U6cHc=";  // alice:pw

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"PUT", "/pub/privlink/w.txt", {}, 403},
      {"PUT", "/pub/plink.txt", {}, 403},
      {"PATCH", "/pub/plink.txt", {"X-Update-Range: append"}, 403},
      {"DELETE", "/pub/privlink/p.txt", {}, 403},
      {"MKCOL", "/pub/privlink/newdir", {}, 403},
      {"MOVE", "/pub/privlink/p.txt", {"Destination: /pub/stolen.txt"}, 403},
      {"MOVE", "/pub/mine.txt", {"Destination: /pub/privlink/mine.txt"}, 403},
      {"COPY", "/pub/mine.txt", {"Destination: /pub/privlink/mine.txt"}, 403},
      {"GET", "/pub/secretlink/s.txt", {}, 403},
      {"PROPFIND", "/pub/secretlink/", {}, 403},
      // What the rules do allow still works through the links.
      {"GET", "/pub/privlink/p.txt", {}, 200},
      {"GET", "/pub/plink.txt", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::vector<std::string> headers = c.headers;
    headers.push_back(alice);
    const std::optional<std::string> body =
        std::string(c.method) == "PUT" || std::string(c.method) == "PATCH" ? std::optional<std::string>("w") : std::nullopt;
    EXPECT_EQ(send(c.method, server.url(c.path), headers, body).status, c.status);
  }
  // Anonymous clients get nothing through them either.
  EXPECT_EQ(send("GET", server.url("/pub/privlink/p.txt")).status, 401);

  EXPECT_FALSE(fs::exists(root / "priv/w.txt"));
  EXPECT_FALSE(fs::exists(root / "priv/newdir"));
  EXPECT_FALSE(fs::exists(root / "priv/mine.txt"));
  EXPECT_EQ(read_file(root / "priv/p.txt"), "private");
  EXPECT_EQ(read_file(root / "pub/mine.txt"), "mine");
  // The link itself is alice's to remove: it sits in her folder.
  EXPECT_EQ(send("DELETE", server.url("/pub/privlink"), {alice}).status, 204);
  EXPECT_FALSE(fs::is_symlink(root / "pub/privlink"));
  EXPECT_EQ(read_file(root / "priv/p.txt"), "private");
}

// The files a request reads beside its target (a folder's index.html, the single page's) are
// opened as targets are: a link there that leads out of the root is not followed.
TEST(Containment, PagesBesideTheTargetAreNotReadThroughLinksOut) {
  struct Case {
    const char* option;
    const char* link;  // where the link to the outside file sits, under the root
    const char* path;
  };
  const Case cases[] = {
      {"--render-index", "site/index.html", "/site/"},
      {"--render-spa", "index.html", "/some/route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Server server(ServerConfig{.args = {c.option}});
    const fs::path outside = server.work_dir() / "outside.html";
    write_file(outside, "secret page");
    fs::create_directories((server.root() / c.link).parent_path());
    fs::create_symlink(outside, server.root() / c.link);
    const HttpResponse r = send("GET", server.url(c.path));
    EXPECT_EQ(r.body.find("secret page"), std::string::npos) << r.status;
    EXPECT_NE(r.status, 200);
  }
}

// Removing a tree ten thousand levels deep holds no more than a few descriptors and a little memory
// and answers; no request makes a tree that deep.
TEST(Containment, DeepTreesAreDeletedInBoundedMemoryAndNotMade) {
  Server server(ServerConfig{.args = {"--allow-upload", "--allow-delete"}});
  constexpr int kLevels = 10'000;
  {
    const int top = ::open(server.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    ASSERT_EQ(::mkdirat(top, "deep", 0777), 0);
    int at = ::openat(top, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(top);
    for (int i = 0; i < kLevels && at >= 0; ++i) {
      ASSERT_EQ(::mkdirat(at, "d", 0777), 0);
      if (i % 1000 == 0) {
        const int f = ::openat(at, "file.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(f, 0);
        ::close(f);
      }
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    ::close(at);
  }
  ASSERT_EQ(send("GET", server.url("/")).status, 200);  // the server has settled in
  const long before = status_kb(server.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  HttpRequest del;
  del.method = "DELETE";
  del.url = server.url("/deep");
  del.timeout = 120s;  // far more than it takes: only a hang should fail here
  EXPECT_EQ(http(del).status, 204);
  const long after = status_kb(server.pid(), "VmHWM");
  EXPECT_LT(after - before, 64 * 1024) << before << " kB before, " << after << " kB after";
  EXPECT_FALSE(fs::exists(server.root() / "deep"));

  // Requests do not make trees that deep: past 4096 levels folders are refused.
  std::string too_deep;
  for (int i = 0; i < 4097; ++i) too_deep += "/l";
  write_file(server.root() / "f.txt", "f");
  for (const auto& [method, path, headers] :
       std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"MKCOL", too_deep, {}},
           {"PUT", too_deep, {}},
           {"LOCK", too_deep, {}},
           {"MOVE", "/f.txt", {"Destination: " + too_deep}},
           {"COPY", "/f.txt", {"Destination: " + too_deep}},
       }) {
    SCOPED_TRACE(method);
    const HttpResponse r = send(method, server.url(path), headers, method == "PUT" ? std::optional<std::string>("x") : std::nullopt);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Path too deep");
  }
  EXPECT_FALSE(fs::exists(server.root() / "l"));
  EXPECT_EQ(read_file(server.root() / "f.txt"), "f");
}

// Work files of uploads in progress cannot be reached or made by any method.
TEST(Containment, WorkNamesAreUnreachable) {
  Server server(ServerConfig{.args = {"--allow-upload", "--allow-delete"}});
  const fs::path root = server.root();
  fs::create_directory(root / "dir");
  const std::string work = ".tovu-part-0123456789abcdef";
  write_file(root / "dir" / work, "half an upload");
  fs::create_directory(root / ".tovu-part-folder");
  write_file(root / ".tovu-part-folder/inner.txt", "inner");
  write_file(root / "dir/plain.txt", "plain");

  const char* methods[] = {"GET", "HEAD", "PUT", "PATCH", "DELETE", "MKCOL", "PROPFIND", "PROPPATCH",
                           "COPY", "MOVE", "LOCK", "UNLOCK", "OPTIONS", "CHECKAUTH"};
  const std::string paths[] = {"/dir/" + work, "/.tovu-part-folder/inner.txt", "/dir/.tovu-part-new",
                               "/.tovu-part-made/x.txt", "/dir/%2Etovu-part-0123456789abcdef"};
  for (const char* method : methods) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(method) + " " + path);
      std::vector<std::string> headers = {"Destination: /dir/elsewhere.txt", "X-Update-Range: append"};
      const std::optional<std::string> body =
          std::string(method) == "PUT" || std::string(method) == "PATCH" ? std::optional<std::string>("x") : std::nullopt;
      EXPECT_EQ(send(method, server.url(path), headers, body).status, 404);
    }
  }
  // Nor may a client make one as the destination of a copy or a move.
  for (const char* method : {"COPY", "MOVE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(method, server.url("/dir/plain.txt"), {"Destination: /dir/.tovu-part-mine"}).status, 403);
    EXPECT_EQ(send(method, server.url("/dir/plain.txt"), {"Destination: /.tovu-part-folder/x.txt"}).status, 403);
  }
  EXPECT_EQ(read_file(root / "dir" / work), "half an upload");
  EXPECT_EQ(read_file(root / ".tovu-part-folder/inner.txt"), "inner");
  EXPECT_EQ(read_file(root / "dir/plain.txt"), "plain");
  EXPECT_FALSE(fs::exists(root / "dir/.tovu-part-new"));
  EXPECT_FALSE(fs::exists(root / ".tovu-part-made"));
  EXPECT_FALSE(fs::exists(root / "dir/elsewhere.txt"));
  EXPECT_FALSE(fs::exists(root / "dir/.tovu-part-mine"));
}

}  // namespace
}  // namespace tovu::e2e
