// Folder archives as real unzip tools see them: names, methods, times, empty folders, what is left
// out, users granted only parts of a tree, ZIP64 past 4 GiB, and clients that leave half-way.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// Runs |command| with a shell; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  const int status = ::pclose(pipe.release());
  return {out, WEXITSTATUS(status)};
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One line per entry from Python's zipfile: name, method, extended-timestamp mtime, size; then the
// result of its CRC check of every entry (skipped without |check|).
std::string describe_zip(const fs::path& zip, bool check = true) {
  const std::string script = R"PY(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    mtime, extra = None, i.extra
    while len(extra) >= 4:
        tag, size = struct.unpack('<HH', extra[:4])
        if tag == 0x5455 and size >= 5:
            mtime = struct.unpack('<i', extra[5:9])[0]
        extra = extra[4 + size:]
    print(i.filename, i.compress_type, mtime, i.file_size, sep='|')
if sys.argv[2] == 'check':
    print('bad:', z.testzip())
)PY";
  const fs::path file = zip.parent_path() / "describe.py";
  write_file(file, script);
  return run("python3 " + quoted(file) + " " + quoted(zip) + (check ? " check" : " list")).first;
}

std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtime;
}

HttpResponse get(const std::string& url, HttpVersion version = HttpVersion::Http11,
                 std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.url = url;
  r.version = version;
  r.headers = std::move(headers);
  return http(r);
}

TEST(Archives, UnzipToolsSeeTheFolderAsItIs) {
  // Links may not leave the tree here: the one below that does is left out.
  Server server(ServerConfig{.args = {"--allow-archive", "--hidden", ".secret,*.tmp"}});
  const fs::path album = server.root() / "My Album";
  fs::create_directories(album / "empty");
  fs::create_directories(album / "naïve ünï");
  fs::create_directories(album / ".secret");
  write_file(album / "a b.txt", std::string(5000, 'a'));
  write_file(album / "naïve ünï" / "100%.txt", "percent");
  write_file(album / ".secret" / "key", "k");
  write_file(album / "scratch.tmp", "t");
  fs::create_directories(server.work_dir() / "outside");
  write_file(server.work_dir() / "outside" / "leak.txt", "leak");
  fs::create_directory_symlink(server.work_dir() / "outside", album / "escape");
  fs::last_write_time(album / "a b.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  const std::string expected =
      "a b.txt|8|" + std::to_string(mtime_of(album / "a b.txt")) + "|5000\n" +
      "empty/|0|" + std::to_string(mtime_of(album / "empty")) + "|0\n" +
      "naïve ünï/100%.txt|8|" + std::to_string(mtime_of(album / "naïve ünï" / "100%.txt")) + "|7\n" +
      "naïve ünï/|0|" + std::to_string(mtime_of(album / "naïve ünï")) + "|0\n";
  for (const auto version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    SCOPED_TRACE(version == HttpVersion::Http11 ? "http/1.1" : "h2c");
    const HttpResponse r = get(server.url("/My%20Album/?zip"), version, {"Range: bytes=0-10"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"My Album.zip\"");
    EXPECT_FALSE(r.has_header("content-length"));
    const fs::path zip = server.work_dir() / "album.zip";
    write_file(zip, r.body);
    // Walk order is the file system's: compare sorted.
    auto lines = split_lines(describe_zip(zip));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "bad: None");
    lines.pop_back();
    std::sort(lines.begin(), lines.end());
    std::string got;
    for (const auto& line : lines) got += line + "\n";
    EXPECT_EQ(got, expected);
    const auto [unzip, unzip_status] = run("unzip -t " + quoted(zip));
    EXPECT_EQ(unzip_status, 0) << unzip;
    const auto [bsdtar, bsdtar_status] = run("bsdtar -tf " + quoted(zip) + " | sort");
    EXPECT_EQ(bsdtar_status, 0) << bsdtar;
    EXPECT_EQ(bsdtar, "a b.txt\nempty/\nnaïve ünï/\nnaïve ünï/100%.txt\n");
  }

  // HEAD answers the same head, with no length either, and makes nothing.
  for (const auto version : {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge}) {
    SCOPED_TRACE(version == HttpVersion::Http11 ? "HEAD http/1.1" : "HEAD h2c");
    HttpRequest head;
    head.method = "HEAD";
    head.url = server.url("/My%20Album/?zip");
    head.version = version;
    const HttpResponse h = http(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-type"), "application/zip");
    EXPECT_FALSE(h.has_header("content-length"));
    EXPECT_EQ(h.body, "");
  }
}

TEST(Archives, LevelsChooseStoredOrDeflated) {
  for (const auto& [level, method] : {std::pair{"none", "0"}, std::pair{"high", "8"}}) {
    SCOPED_TRACE(level);
    Server server(ServerConfig{.args = {"--allow-archive", "--compress", level}});
    fs::create_directory(server.root() / "d");
    write_file(server.root() / "d" / "f.txt", std::string(10000, 'z'));
    const fs::path zip = server.work_dir() / "d.zip";
    write_file(zip, get(server.url("/d/?zip")).body);
    const auto lines = split_lines(describe_zip(zip));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(std::string("f.txt|") + method + "|")) << lines[0];
    EXPECT_EQ(lines[1], "bad: None");
  }
  // Without archives allowed, the flag asks for nothing.
  Server off;
  fs::create_directory(off.root() / "d");
  EXPECT_EQ(get(off.url("/d/?zip")).status, 404);
}

// A user granted two sub-folders of a folder gets exactly those, under their full names.
TEST(Archives, UsersGetOnlyWhatTheyMayRead) {
  Server server(ServerConfig{.args = {"-A", "--auth", "alice:pw@/top/a:ro,/top/b/c:ro"}});
  for (const char* dir : {"top/a", "top/b/c", "top/b/other", "top/z"}) fs::create_directories(server.root() / dir);
  for (const char* file : {"top/a/1.txt", "top/b/c/2.txt", "top/b/other/3.txt", "top/z/4.txt", "top/5.txt"}) {
    write_file(server.root() / file, file);
  }
  const HttpResponse r = get(server.url("/top/?zip"), HttpVersion::Http11, {"Authorization: Basic YWxpY2U6cHc="});
  EXPECT_EQ(r.status, 200);
  const fs::path zip = server.work_dir() / "top.zip";
  write_file(zip, r.body);
  const auto [names, status] = run("bsdtar -tf " + quoted(zip) + " | sort");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(names, "a/1.txt\nb/c/2.txt\n");
}

// Paths of the files the process |pid| has open.
std::set<std::string> open_files(pid_t pid) {
  std::set<std::string> files;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_error;
    files.insert(fs::read_symlink(entry.path(), link_error).string());
  }
  return files;
}

// A client that stops reading and goes away ends the archive: the server lets go of the file it was
// reading and goes on serving.
TEST(Archives, ClientLeavingHalfWayStopsTheArchive) {
  Server server(ServerConfig{.args = {"-A", "--compress", "none"}});
  fs::create_directory(server.root() / "big");
  const fs::path file = server.root() / "big" / "data.bin";
  {
    std::string chunk(1 << 20, 'x');
    std::string all;
    for (int i = 0; i < 64; ++i) all += chunk;
    write_file(file, all);
  }
  const pid_t pid = server.pid();
  {
    RawConnection conn(server.port());
    conn.send("GET /big/?zip HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    // The archive has begun and waits for the client, holding the file open.
    EXPECT_TRUE(open_files(pid).contains(file.string()));
  }
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    std::this_thread::sleep_for(20ms);
    released = !open_files(pid).contains(file.string());
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(get(server.url("/__tovu__/health")).status, 200);
}

// Something that is not a regular file cannot be archived: the archive is cut short (the head has
// gone out) and the reason logged.
TEST(Archives, UnreadableEntryCutsTheArchiveAndIsLogged) {
  Server server(ServerConfig{.args = {"-A"}});
  fs::create_directory(server.root() / "odd");
  ASSERT_EQ(::mkfifo((server.root() / "odd" / "pipe").c_str(), 0644), 0);
  HttpRequest r;
  r.url = server.url("/odd/?zip");
  EXPECT_THROW(http(r), std::runtime_error);
  std::string err;
  for (int i = 0; i < 200 && err.find("Failed to zip") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    err = server.err();
  }
  EXPECT_NE(err.find("Failed to zip " + (server.root() / "odd").string() + ", Not a regular file:"), std::string::npos)
      << err;
  EXPECT_EQ(get(server.url("/__tovu__/health")).status, 200);
}

// A file past 4 GiB (sparse, so cheap) needs ZIP64 records, which unzip must accept.
TEST(Archives, LargeFilesGetZip64) {
  Server server(ServerConfig{.args = {"-A"}});
  fs::create_directory(server.root() / "huge");
  const fs::path sparse = server.root() / "huge" / "sparse.bin";
  write_file(sparse, "start");
  fs::resize_file(sparse, (std::uintmax_t{1} << 32) + 7);  // just past 4 GiB
  write_file(server.root() / "huge" / "small.txt", "small");
  const fs::path zip = server.work_dir() / "huge.zip";
  HttpRequest r;
  r.url = server.url("/huge/?zip");
  // Compressing 4 GiB takes a while in a sanitizer build on a busy machine.
  r.timeout = 150s;
  const HttpResponse response = http(r);
  ASSERT_EQ(response.status, 200);
  write_file(zip, response.body);
  const auto [out, status] = run("unzip -tq " + quoted(zip));
  EXPECT_EQ(status, 0) << out;
  // unzip has checked the data; Python reads the 64-bit sizes.
  const auto lines = split_lines(describe_zip(zip, false));
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> sizes{lines[0].substr(lines[0].rfind('|') + 1), lines[1].substr(lines[1].rfind('|') + 1)};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"4294967303", "5"}));
}

}  // namespace
}  // namespace tovu::e2e
