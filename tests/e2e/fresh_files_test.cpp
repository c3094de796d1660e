// The server keeps what it learned of small files between requests; whatever happens to a file,
// the very next request must see the file as it is now, never as it was.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

const std::string kOld(3000, 'o');
const std::string kNew(3000, 'n');

struct Case {
  const char* name;
  // Changes the file |dir|/f.txt (below the served |root|; |outside| is beside it).
  std::function<void(const fs::path& root, const fs::path& dir, const fs::path& outside)> change;
  // The body the next request must get for each symlink policy; none: it must not get a 200.
  std::optional<std::string> expected;
  std::optional<std::string> expected_with_symlinks;
};

void overwrite_in_place(const fs::path& file, const std::string& content) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"written in place, same size", [](auto&, auto& dir, auto&) { overwrite_in_place(dir / "f.txt", kNew); }, kNew,
       kNew},
      {"written in place, old times put back",
       [](auto&, auto& dir, auto&) {
         struct stat st {};
         ::stat((dir / "f.txt").c_str(), &st);
         overwrite_in_place(dir / "f.txt", kNew);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), times, 0);
       },
       kNew, kNew},
      {"replaced by rename",
       [](auto&, auto& dir, auto&) {
         write_file(dir / "f.new", kNew);
         fs::rename(dir / "f.new", dir / "f.txt");
       },
       kNew, kNew},
      {"removed", [](auto&, auto& dir, auto&) { fs::remove(dir / "f.txt"); }, std::nullopt, std::nullopt},
      {"truncated", [](auto&, auto& dir, auto&) { fs::resize_file(dir / "f.txt", 10); }, kOld.substr(0, 10),
       kOld.substr(0, 10)},
      {"folder became a link out of the root",
       [](auto&, auto& dir, auto& outside) {
         fs::rename(dir, outside / dir.filename());
         fs::create_directory_symlink(outside / dir.filename(), dir);
       },
       std::nullopt, kOld},
      {"folder became a link within the root",
       [](auto& root, auto& dir, auto&) {
         const fs::path moved = root / (dir.filename().string() + "-moved");
         fs::rename(dir, moved);
         fs::create_directory_symlink(moved, dir);
       },
       kOld, kOld},
      {"made unreadable",
       [](auto&, auto& dir, auto&) { fs::permissions(dir / "f.txt", fs::perms::none); },
       // Whoever may still read it (root may) gets it; anyone else must not.
       std::nullopt, std::nullopt},
      {"folder made unreadable",
       [](auto&, auto& dir, auto&) { fs::permissions(dir, fs::perms::owner_write); },
       std::nullopt, std::nullopt},
      {"written through a link of its own outside the root",
       [](auto&, auto& dir, auto& outside) {
         const fs::path other = outside / (dir.filename().string() + "-link");
         fs::create_hard_link(dir / "f.txt", other);
         overwrite_in_place(other, kNew);
       },
       kNew, kNew},
  };
  return table;
}

HttpResponse get(const Server& server, const std::string& path, std::vector<std::string> headers = {},
                 HttpVersion version = HttpVersion::Http11) {
  HttpRequest r;
  r.url = server.url(path);
  r.headers = std::move(headers);
  r.version = version;
  return http(r);
}

// Each case is played over both protocols, on a file of its own: HTTP/2 takes its requests to the
// kept facts by a road of its own.
constexpr HttpVersion kVersions[] = {HttpVersion::Http11, HttpVersion::Http2PriorKnowledge};
std::string case_name(std::size_t i, HttpVersion version) {
  return "case" + std::to_string(i) + (version == HttpVersion::Http11 ? "" : "-h2");
}

TEST(FreshFiles, EveryChangeIsSeenByTheNextRequest) {
  // One worker, so every request meets the same kept facts; both symlink policies side by side.
  Server plain({.one_worker = true});
  Server linked({.args = {"--allow-symlink"}, .one_worker = true});
  const std::vector<std::string> ranged = {"Range: bytes=1-4"};
  for (const Server* server : {&plain, &linked}) {
    fs::create_directories(server->work_dir() / "outside");
    for (const HttpVersion version : kVersions) {
      for (std::size_t i = 0; i < cases().size(); ++i) {
        const fs::path dir = server->root() / case_name(i, version);
        fs::create_directories(dir);
        write_file(dir / "f.txt", kOld);
      }
    }
  }
  // Files changed a moment ago are not kept at all; let these settle so the first answers are.
  std::this_thread::sleep_for(2500ms);
  for (const Server* server : {&plain, &linked}) {
    for (const HttpVersion version : kVersions) {
      for (std::size_t i = 0; i < cases().size(); ++i) {
        const std::string path = "/" + case_name(i, version) + "/f.txt";
        for (int round = 0; round < 2; ++round) {
          ASSERT_EQ(get(*server, path, {}, version).body, kOld) << path;
          ASSERT_EQ(get(*server, path, ranged, version).body, kOld.substr(1, 4)) << path;
        }
      }
    }
  }

  for (const Server* server : {&plain, &linked}) {
    const bool links = server == &linked;
    for (const HttpVersion version : kVersions) {
      for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE(std::string(c.name) + (links ? " (links allowed)" : "") +
                     (version == HttpVersion::Http11 ? "" : " (HTTP/2)"));
        const fs::path dir = server->root() / case_name(i, version);
        c.change(server->root(), dir, server->work_dir() / "outside");
        std::optional<std::string> expected = links ? c.expected_with_symlinks : c.expected;
        if (!expected && ::access((dir / "f.txt").c_str(), R_OK) == 0 && std::string(c.name).find("unreadable") != std::string::npos) {
          expected = kOld;
        }

        const std::string path = "/" + case_name(i, version) + "/f.txt";
        const HttpResponse whole = get(*server, path, {}, version);
        const HttpResponse range = get(*server, path, ranged, version);
        if (expected) {
          // Bodies are compared whole but reported short: they are thousands of one letter.
          EXPECT_EQ(whole.status, 200);
          EXPECT_TRUE(whole.body == *expected) << whole.body.size() << " bytes, from " << whole.body.substr(0, 8);
          EXPECT_EQ(range.status, 206);
          EXPECT_EQ(range.body, expected->substr(1, 4));
        } else {
          EXPECT_NE(whole.status, 200);
          EXPECT_NE(range.status, 206);
        }
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);  // so it can be cleaned up
      }
    }
  }
}

// A write through a shared memory mapping into a page that is already dirty moves no time and
// raises no notification; the kept bytes are compared again within about a second, for a small
// file kept whole and for the kept head of a larger one, whose ranges must agree with its whole.
TEST(FreshFiles, WritesThroughAMappingShowWithinASecond) {
  Server server({.one_worker = true});
  struct Mapped {
    std::string path;
    std::size_t size;
    int fd = -1;
    char* bytes = nullptr;
  };
  std::vector<Mapped> files = {{"/small.bin", 1024}, {"/large.bin", 100 * 1024}};
  for (auto& f : files) {
    write_file(server.root() / f.path.substr(1), std::string(f.size, 'o'));
    f.fd = ::open((server.root() / f.path.substr(1)).c_str(), O_RDWR);
    ASSERT_GE(f.fd, 0);
    void* map = ::mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    f.bytes = static_cast<char*>(map);
    f.bytes[100] = 'x';  // the page is dirty from here on
  }
  std::this_thread::sleep_for(2500ms);  // settled, so the next answers are kept
  for (const auto& f : files) {
    for (int round = 0; round < 2; ++round) ASSERT_EQ(get(server, f.path, {"Range: bytes=0-3"}).body, "oooo");
  }
  for (const auto& f : files) std::memcpy(f.bytes, "NEW!", 4);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    std::string seen;
    for (int i = 0; i < 100 && seen != "NEW!"; ++i) {
      seen = get(server, f.path, {"Range: bytes=0-3"}).body;
      if (seen != "NEW!") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen, "NEW!");
    const HttpResponse whole = get(server, f.path);
    const HttpResponse range = get(server, f.path, {"Range: bytes=0-3"});
    EXPECT_EQ(whole.body.substr(0, 4), "NEW!");
    EXPECT_EQ(range.body, "NEW!");
    EXPECT_EQ(whole.header("etag"), range.header("etag"));
    ::munmap(f.bytes, f.size);
    ::close(f.fd);
  }
}

// The headers and body of an answer, but for what differs from answer to answer by design.
std::string answer_text(const HttpResponse& r) {
  std::string text = std::to_string(r.status) + "\n";
  for (const auto& [name, value] : r.headers) {
    if (name == "date") continue;
    text += name + ": " + (value.starts_with("multipart/") ? "multipart" : value) + "\n";
  }
  // A multipart body differs only in its boundary; its length is in the headers.
  return text + (r.header("content-type").value_or("").starts_with("multipart/") ? "" : r.body);
}

TEST(FreshFiles, KeptFactsGiveTheSameAnswers) {
  Server server({.one_worker = true});
  std::string big(20000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write_file(server.root() / "small.txt", kOld);
  write_file(server.root() / "big.txt", big);
  write_file(server.root() / "name \"quoted\" ü.bin", "x");
  const std::vector<std::vector<std::string>> variants = {
      {},
      {"Range: bytes=1-4"},
      {"Range: bytes=-5"},
      {"Range: bytes=16000-16500"},  // across the end of what is kept of a larger file
      {"Range: bytes=1-2,5-9"},
      {"Range: bytes=99999-"},
      {"If-None-Match: *"},
      {"If-Match: \"other\""},
      {"Range: bytes=1-4", "If-Range: \"other\""},
  };
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const char* path : {"/small.txt", "/big.txt", "/name%20%22quoted%22%20%C3%BC.bin"}) {
      for (const auto& headers : variants) {
        for (const char* method : {"GET", "HEAD"}) {
          HttpRequest r;
          r.method = method;
          r.url = server.url(path);
          r.headers = headers;
          out.push_back(answer_text(http(r)));
        }
      }
    }
    return out;
  };
  // Just written, the files are read afresh for every request; settled, they are kept.
  const std::vector<std::string> fresh = answers();
  std::this_thread::sleep_for(2500ms);
  answers();
  EXPECT_EQ(answers(), fresh);
}

}  // namespace
}  // namespace tovu::e2e

namespace tovu::e2e {
namespace {

struct ListingCase {
  const char* name;
  // Changes the listed folder |dir| (below the served root; |outside| is beside the root), through
  // the server at |base| where it takes a request.
  std::function<void(const fs::path& dir, const fs::path& outside, const std::string& url)> change;
};

TEST(FreshFiles, EveryChangeIsInTheNextListing) {
  Server server({.args = {"--allow-upload"}});
  const fs::path outside = server.work_dir() / "outside";
  fs::create_directories(outside);
  const std::vector<ListingCase> cases = {
      {"file added", [](auto& dir, auto&, auto&) { write_file(dir / "new.txt", "new"); }},
      {"file removed", [](auto& dir, auto&, auto&) { fs::remove(dir / "a.txt"); }},
      {"file renamed", [](auto& dir, auto&, auto&) { fs::rename(dir / "a.txt", dir / "b.txt"); }},
      {"file grown", [](auto& dir, auto&, auto&) { std::ofstream(dir / "a.txt", std::ios::app) << "more"; }},
      {"file's time set back",
       [](auto& dir, auto&, auto&) {
         const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
         ::utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0);
       }},
      {"file written through a name outside the root",
       [](auto& dir, auto& outside, auto&) {
         const fs::path other = outside / (dir.filename().string() + "-a.txt");
         std::ofstream(other, std::ios::app) << "more";
       }},
      {"entry added to a folder inside", [](auto& dir, auto&, auto&) { write_file(dir / "sub/y.txt", "y"); }},
      {"folder inside renamed", [](auto& dir, auto&, auto&) { fs::rename(dir / "sub", dir / "sub2"); }},
      {"folder swapped for a link out of the root",
       [](auto& dir, auto& outside, auto&) {
         fs::rename(dir, outside / dir.filename());
         fs::create_directory_symlink(outside / dir.filename(), dir);
       }},
      {"file uploaded",
       [](auto&, auto&, auto& url) {
         HttpRequest put;
         put.method = "PUT";
         put.url = url + "up.txt";
         put.body = "uploaded";
         ASSERT_EQ(http(put).status, 201);
       }},
  };
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = server.root() / ("case" + std::to_string(i));
    fs::create_directories(dir / "sub");
    write_file(dir / "a.txt", "aaa");
    write_file(dir / "sub/x.txt", "x");
    // Every case's file has a second name outside, so each listing watches it the same way.
    fs::create_hard_link(dir / "a.txt", outside / ("case" + std::to_string(i) + "-a.txt"));
    urls.push_back(server.url("/case" + std::to_string(i) + "/"));
  }
  const auto listing = [](const std::string& url) {
    HttpRequest request;
    request.url = url + "?json";
    const HttpResponse r = http(request);
    return std::to_string(r.status) + " " + r.body;
  };
  std::vector<std::string> before;
  for (const std::string& url : urls) {
    listing(url);
    before.push_back(listing(url));  // kept by now
  }
  std::vector<std::string> next;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].change(server.root() / ("case" + std::to_string(i)), outside, urls[i]);
    next.push_back(listing(urls[i]));
  }
  // Past the time a kept listing is trusted without notification, each folder is read afresh.
  std::this_thread::sleep_for(1200ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_NE(next[i], before[i]) << "the change shows in the listing";
    EXPECT_EQ(next[i], listing(urls[i])) << "the next listing is the folder as it is";
  }
}

}  // namespace
}  // namespace tovu::e2e
