// Folder listings in their four forms, search, a file's entry, and the not-found page, against the
// real binary.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// One server is shared by every test of this suite; the tests only read, so none of them can
// change what another one sees. The files are written after the server has started, and the
// listings below show them.
class ListingServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The aggregate fills ServerConfig::args only. "--hidden *.tmp" keeps junk.tmp out of both the
    // listings and the search results, as the empty result for ?q=tmp and the missing junk.tmp row
    // show.
    server_ = std::make_unique<Server>(ServerConfig{{"--allow-search", "--hidden", "*.tmp"}});
    const fs::path root = server_->root();
    write_file(root / "b.txt", "bb");
    write_file(root / "A.txt", "a");
    write_file(root / "junk.tmp", "");
    fs::create_directories(root / "folder");
    write_file(root / "folder" / "inner", "");
    // The link target is relative, so it resolves to root/folder. The listing therefore shows
    // link/ as a folder, and search reaches inner through it as well.
    fs::create_directory_symlink("folder", root / "link");
    fs::create_directories(root / "docs");
    write_file(root / "docs" / "Report.pdf", "%PDF");
    fs::create_directories(root / "pdf");
    write_file(root / "pdf" / "notes.txt", "");
  }
  // Resetting here runs the Server destructor at the end of the suite, which kills the process
  // while the harness is still in place.
  static void TearDownTestSuite() { server_.reset(); }

  static std::string url(const std::string& path) { return server_->url(path); }

  static inline std::unique_ptr<Server> server_;
};

TEST_F(ListingServer, BareNamesFoldersFirst) {
  const HttpResponse r = http_get(url("/?simple"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  // Folders come before files. Within each group A.txt sorts before b.txt. junk.tmp is absent
  // because it matches --hidden.
  EXPECT_EQ(r.body, "docs/\nfolder/\nlink/\npdf/\nA.txt\nb.txt\n");
  EXPECT_FALSE(r.has_header("cache-control"));
  // order=desc reverses the names within each group (pdf, link, folder, docs, then b.txt, A.txt),
  // but the folders still come first.
  EXPECT_EQ(http_get(url("/?simple&sort=name&order=desc")).body, "pdf/\nlink/\nfolder/\ndocs/\nb.txt\nA.txt\n");
}

TEST_F(ListingServer, JsonListing) {
  const HttpResponse r = http_get(url("/folder/?json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  // rfind(prefix, 0) == 0 checks that the body starts with prefix. It is used throughout this file
  // to pin the opening of a body without fixing the rest of it.
  EXPECT_EQ(r.body.rfind("{\n  \"href\": \"/folder\",\n  \"kind\": \"Index\",\n  \"uri_prefix\": \"/\",\n", 0), 0u)
      << r.body;
  EXPECT_NE(r.body.find("\"allow_search\": true,"), std::string::npos);
  EXPECT_NE(r.body.find("\"name\": \"inner\""), std::string::npos);
  // ?json=1 is not the flag: the page comes back.
  EXPECT_EQ(browser_get(url("/folder/?json=1")).header("content-type"), "text/html; charset=utf-8");
}

TEST_F(ListingServer, ClientsThatRunNoScriptGetTheScriptFreePage) {
  // Request heads as these clients send them: a browser asks for HTML when it navigates; tools ask
  // for anything or name nothing; text browsers ask for HTML but are known by name.
  const std::string firefox_accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  const std::string firefox_agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
  struct Case {
    const char* what;
    std::optional<std::string> user_agent;
    std::vector<std::string> headers;
    bool script_free;
  };
  // script_free true expects the static "Index of" HTML. false expects the script page, which
  // loads index.js from the versioned assets path and carries none of the listing data.
  const Case cases[] = {
      {"chromium navigating", kBrowserAgent, {std::string("Accept: ") + kBrowserAccept}, false},
      {"firefox navigating", firefox_agent, {"Accept: " + firefox_accept}, false},
      {"accept in capitals, split over two lines", "Mozilla/5.0", {"Accept: */*", "Accept: TEXT/HTML"}, false},
      {"a page's own fetch", kBrowserAgent, {"Accept: */*"}, true},
      {"html refused", "Mozilla/5.0", {"Accept: text/html;q=0, */*"}, true},
      {"html refused with decimals", "Mozilla/5.0", {"Accept: text/html; q=0.000"}, true},
      {"no accept, no agent", std::nullopt, {}, true},
      {"curl", "curl/7.88.1", {"Accept: */*"}, true},
      {"wget", "Wget/1.21.3", {"Accept: */*"}, true},
      {"rclone", "rclone/v1.60.1", {}, true},
      {"lftp", "lftp/4.9.2", {"Accept: */*"}, true},
      {"python", "Python-urllib/3.11", {}, true},
      {"lynx", "Lynx/2.9.0dev.12 libwww-FM/2.14", {"Accept: text/html, text/plain, */*;q=0.01"}, true},
      {"rclone asking for html", "rclone/v1.60.1", {"Accept: text/html"}, true},
  };
  // SCOPED_TRACE tags every failure in this pass with c.what, so a failing expectation names its
  // client.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.url = url("/");
    request.user_agent = c.user_agent;
    request.headers = c.headers;
    const HttpResponse r = http(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    if (c.script_free) {
      EXPECT_EQ(r.body.rfind("<html>\n<head>\n<title>Index of /</title>\n", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body.find("<title>Index of"), std::string::npos);
      EXPECT_EQ(r.body.find("__INDEX_DATA__"), std::string::npos);
      EXPECT_NE(r.body.find("/__tovu_v0.47.0__/index.js"), std::string::npos);
    }
  }
}

TEST_F(ListingServer, ScriptFreeLinksCarryTheFlagOnlyWhenItWasAsked) {
  const HttpResponse r = http_method("GET", url("/"), "curl/8.0");
  // A row for ../ is present even at the root. "1 item" is the single entry of folder/, and "2.00
  // B" is the size of b.txt ("bb").
  EXPECT_NE(r.body.find("<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>"), std::string::npos);
  EXPECT_NE(r.body.find("<tr><td><a href=\"folder/\">folder/</a></td><td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td>1 item</td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td>2.00 B</td>"), std::string::npos);
  EXPECT_EQ(r.body.find("junk.tmp"), std::string::npos);
  EXPECT_EQ(r.body.find("?noscript"), std::string::npos) << r.body;
  // Following a folder link gives that folder's page of the same kind.
  const HttpResponse folder = http_method("GET", url("/folder/"), "curl/8.0");
  EXPECT_EQ(folder.body.rfind("<html>\n<head>\n<title>Index of /folder</title>\n", 0), 0u) << folder.body;
  EXPECT_NE(folder.body.find("<a href=\"inner\">inner</a>"), std::string::npos);

  // Asked for by the flag, from a browser or a tool alike, the links keep it; the rest is the same.
  const std::string flagged = http_method("GET", url("/?noscript"), "curl/8.0").body;
  EXPECT_NE(flagged.find("<a href=\"../?noscript\">../</a>"), std::string::npos);
  EXPECT_NE(flagged.find("<a href=\"folder/?noscript\">folder/</a>"), std::string::npos);
  EXPECT_EQ(browser_get(url("/?noscript")).body, flagged);
  std::string unflagged = flagged;
  // 9 is the length of "?noscript". Stripping every flag from the flagged page must give exactly
  // the unflagged page, so the flag changes the links and nothing else.
  for (auto at = unflagged.find("?noscript"); at != std::string::npos; at = unflagged.find("?noscript")) {
    unflagged.erase(at, 9);
  }
  EXPECT_EQ(unflagged, r.body);
}

TEST_F(ListingServer, HeadHasTheLengthOfAnEmptyListing) {
  const HttpResponse get = http_get(url("/?json"));
  const HttpResponse head = http_method("HEAD", url("/?json"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  ASSERT_TRUE(head.header("content-length"));
  // The HEAD Content-Length of the JSON listing is shorter than the GET body, because it is the
  // length of a listing with no entries. For ?simple an empty listing is empty, hence "0".
  EXPECT_LT(std::stoul(*head.header("content-length")), get.body.size());
  EXPECT_EQ(http_method("HEAD", url("/?simple")).header("content-length"), "0");
}

TEST_F(ListingServer, SearchFindsOwnNamesBelowTheFolder) {
  // Matching ignores case: "PDF" finds the folder pdf/ and docs/Report.pdf. Results are paths
  // relative to the folder asked for, with folders listed first.
  EXPECT_EQ(http_get(url("/?q=PDF&simple")).body, "pdf/\ndocs/Report.pdf\n");
  EXPECT_EQ(http_get(url("/?q=tmp&simple")).body, "");
  // An empty q gives the same bare listing as a request with no search at all.
  EXPECT_EQ(http_get(url("/?q=&simple")).body, "docs/\nfolder/\nlink/\npdf/\nA.txt\nb.txt\n");
  // Through the linked folder too.
  EXPECT_EQ(http_get(url("/?q=inner&simple")).body, "folder/inner\nlink/inner\n");
}

TEST_F(ListingServer, FileEntryAndMissingPaths) {
  const HttpResponse r = http_get(url("/docs/Report.pdf?json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // For a file, ?json returns its entry: the name is the path from the root, and size 4 is the
  // length of "%PDF".
  EXPECT_EQ(r.body.rfind("{\n  \"path_type\": \"File\",\n  \"name\": \"docs/Report.pdf\",\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"size\": 4\n}"), std::string::npos);

  const HttpResponse missing = http_get(url("/nope/"));
  EXPECT_EQ(missing.status, 404);
  // A missing path gets the bare text "Not Found" when the request came from a plain client.
  EXPECT_EQ(missing.body, "Not Found");
}

// With uploads allowed, a missing folder asked for with a trailing slash still gets a listing,
// flagged dir_exists false. The same path without the slash is a 404.
TEST(ListingPages, FolderNotCreatedYetWithUploads) {
  Server server(ServerConfig{{"--allow-upload"}});
  const HttpResponse r = http_get(server.url("/new/?json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"dir_exists\": false,"), std::string::npos);
  EXPECT_NE(r.body.find("\"allow_upload\": true,"), std::string::npos);
  EXPECT_EQ(http_get(server.url("/new?json")).status, 404);
}

TEST(ListingPages, ErrorPageAndCustomTemplateFromTheAssetsFolder) {
  TempDir assets;
  write_file(assets.path() / "index.html", "<p>__PATH_PREFIX__|__ASSETS_PREFIX__|__INDEX_DATA__</p>");
  write_file(assets.path() / "404.html", "<h1>Lost</h1> __ASSETS_PREFIX__x __PATH_PREFIX__ __INDEX_DATA__");
  // The "pub" prefix moves every URL under /pub/, including the versioned assets path.
  Server server(ServerConfig{{"--assets", assets.path().string(), "--path-prefix", "pub"}});

  const HttpResponse page = browser_get(server.url("/pub/nope"));
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  // In the 404 template, __PATH_PREFIX__ and __ASSETS_PREFIX__ are filled in, while __INDEX_DATA__
  // stays as literal text.
  EXPECT_EQ(page.body, "<h1>Lost</h1> /pub/__tovu_v0.47.0__/x /pub/ __INDEX_DATA__");

  // Clients that run no script, and ?noscript, get the plain answer.
  EXPECT_EQ(browser_get(server.url("/pub/nope?noscript")).body, "Not Found");
  EXPECT_EQ(http_method("GET", server.url("/pub/nope"), "curl/8.0").body, "Not Found");
  EXPECT_EQ(http_get(server.url("/pub/nope")).body, "Not Found");
  // Refusals keep the bare answer too: the folder's page files may not know the error record.
  write_file(server.root() / "a.txt", "a");
  // A browser asking for ?hash on a file with these options gets 403 and the bare "Forbidden", not
  // the custom 404 page.
  const HttpResponse refused = browser_get(server.url("/pub/a.txt?hash"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden");

  // The listing fills the folder's template; the data is base64 of compact JSON.
  const HttpResponse listing = browser_get(server.url("/pub/"));
  EXPECT_EQ(listing.status, 200);
  // In the folder template all three placeholders are filled. Only the opening of the encoded data
  // is pinned, because its sizes and times vary from run to run.
  EXPECT_EQ(listing.body.rfind("<p>/pub/|/pub/__tovu_v0.47.0__/|eyJocmVmIjoiLyIsImtpbmQiOiJJbmRleCIs", 0), 0u)
      << listing.body;
}

}  // namespace
}  // namespace tovu::e2e
