// The folder answers driven through FileServer::handle_request, without sockets.

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/core/file_server.hpp"
#include "server/http/responses.hpp"
#include "server/listings/listing.hpp"

namespace tovu::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Each test serves a fresh temporary directory. Tests change settings_ between requests, and each
// request builds a new FileServer from the settings as they are then.
class ListingHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the created directory's
    // name.
    char tmpl[] = "/tmp/tovu-handlers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // canonical resolves any symlink in the temporary path, so the served root is a real path.
    root_ = fs::canonical(tmpl);
    settings_.serve_path = root_;
    settings_.log_format = {};  // no access lines in test output
    // Search is on by default here; SearchNamesAreRelativePaths switches it off to check the
    // fallback.
    settings_.allow_search = true;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Parent folders are created as needed; the default content makes an empty file.
  void write(const fs::path& rel, std::string_view content = "") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // By default the request asks for HTML, as a browser's does when it navigates.
  Response request(std::string method, std::string target, std::string user_agent = "",
                   std::string accept = "text/html") {
    FileServer server(settings_, running_, pool_);
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    // An empty user agent or accept value leaves that header out entirely, which is how tests send
    // a request with no Accept header.
    if (!user_agent.empty()) req.headers.emplace_back("user-agent", std::move(user_agent));
    if (!accept.empty()) req.headers.emplace_back("accept", std::move(accept));
    asio::io_context io;
    // handle_request runs on a private io_context until it completes; get() returns the response
    // or rethrows what the coroutine threw.
    auto result = asio::co_spawn(io, server.handle_request(req, ""), asio::use_future);
    io.run();
    return result.get();
  }

  static std::string body_of(const Response& r) {
    // Bodies that are not in-memory strings, such as the monostate of a HEAD answer or a FileBody,
    // read as empty.
    const auto* text = std::get_if<std::string>(&r.body);
    return text ? *text : std::string();
  }
  static std::string header_or_empty(const Response& r, std::string_view name) {
    const std::string* value = r.header(name);
    return value ? *value : std::string("<none>");
  }

  fs::path root_;
  args::Settings settings_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  // The blocking work of every request in a test runs on this single pool thread.
  asio::thread_pool pool_{1};
};

TEST_F(ListingHandlers, JsonListing) {
  write("docs/b.txt", "bb");
  write("docs/sub/x");
  const Response r = request("GET", "/docs/?json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header_or_empty(r, "content-type"), "application/json");
  EXPECT_EQ(header_or_empty(r, "cache-control"), "no-cache");
  EXPECT_EQ(header_or_empty(r, "x-content-type-options"), "nosniff");
  const std::string body = body_of(r);
  EXPECT_EQ(header_or_empty(r, "content-length"), std::to_string(body.size()));
  // rfind from position 0 tests for a prefix: href has no trailing slash even though the request
  // had one.
  EXPECT_EQ(body.rfind("{\n  \"href\": \"/docs\",\n  \"kind\": \"Index\",\n", 0), 0u) << body;
  const auto sub = body.find("\"name\": \"sub\"");
  const auto file = body.find("\"name\": \"b.txt\"");
  ASSERT_NE(sub, std::string::npos);
  ASSERT_NE(file, std::string::npos);
  // Folders sort before files, so "sub" precedes "b.txt".
  EXPECT_LT(sub, file);  // folders first

  // Only a flag with an empty value selects JSON.
  const Response page = request("GET", "/docs?json=1");
  EXPECT_EQ(header_or_empty(page, "content-type"), "text/html; charset=utf-8");
}

TEST_F(ListingHandlers, PageEmbedsCompactDataAsBase64) {
  fs::create_directory(root_ / "empty");
  settings_.allow_upload = true;
  settings_.allow_archive = true;
  const Response r = request("GET", "/empty");
  EXPECT_EQ(header_or_empty(r, "content-type"), "text/html; charset=utf-8");
  const std::string body = body_of(r);
  // The page carries the compact JSON (no spaces, user null, empty paths) base64-encoded between
  // tags, and its placeholders are replaced.
  const std::string data = base64_encode(
      R"({"href":"/empty","kind":"Index","uri_prefix":"/","allow_upload":true,"allow_delete":false,)"
      R"("allow_search":true,"allow_archive":true,"dir_exists":true,"auth":false,"user":null,"paths":[]})");
  EXPECT_NE(body.find(">" + data + "<"), std::string::npos) << body;
  EXPECT_EQ(body.find("__INDEX_DATA__"), std::string::npos);
  EXPECT_EQ(body.find("__ASSETS_PREFIX__"), std::string::npos);
  EXPECT_NE(body.find("/__tovu_v"), std::string::npos);
}

TEST_F(ListingHandlers, HeadCarriesTheLengthOfAnEmptyListing) {
  write("a.txt", "a");
  write("b.txt", "b");
  for (const char* query : {"?json", "?noscript", "?simple", ""}) {
    SCOPED_TRACE(query);
    const Response get = request("GET", std::string("/") + query);
    const Response head = request("HEAD", std::string("/") + query);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(head.body));
    ASSERT_NE(head.header("content-length"), nullptr);
    // HEAD never reads the folder, so its length is that of an empty listing, shorter than a GET
    // that lists two files.
    EXPECT_LT(std::stoul(*head.header("content-length")), body_of(get).size());
  }
  // The empty listing's length, exactly.
  const Response head = request("HEAD", "/?simple");
  // An empty simple listing renders to nothing, hence a length of 0.
  EXPECT_EQ(header_or_empty(head, "content-length"), "0");
}

TEST_F(ListingHandlers, SimpleAndNoscriptForms) {
  write("sub/x");
  write("a<b.txt");
  const Response simple = request("GET", "/?simple");
  // The simple form escapes '<' in names and lists folders first with a trailing slash.
  EXPECT_EQ(body_of(simple), "sub/\na&lt;b.txt\n");
  EXPECT_EQ(header_or_empty(simple, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(simple.header("cache-control"), nullptr);
  EXPECT_EQ(simple.header("x-content-type-options"), nullptr);

  // Text-mode clients, and clients that do not ask for HTML, get the script-free page without
  // asking, with bare links; others only with the flag, and then the links keep it.
  const Response curl = request("GET", "/", "curl/8.0");
  EXPECT_EQ(body_of(curl).rfind("<html>\n<head>\n<title>Index of /</title>\n", 0), 0u);
  // In links '<' is percent-encoded as %3C, while the text shows it HTML-escaped.
  EXPECT_NE(body_of(curl).find("<a href=\"a%3Cb.txt\">a&lt;b.txt</a>"), std::string::npos);
  EXPECT_NE(body_of(curl).find("<a href=\"sub/\">sub/</a>"), std::string::npos);
  EXPECT_EQ(body_of(request("GET", "/", "", "*/*")), body_of(curl));
  EXPECT_EQ(body_of(request("GET", "/", "", "")), body_of(curl));
  // A user agent that starts like a browser's gets the script page even though it mentions curl.
  const Response browser = request("GET", "/", "Mozilla/5.0 curl/8");
  EXPECT_EQ(body_of(browser).find("<title>Index of"), std::string::npos);
  const std::string flagged = body_of(request("GET", "/?noscript"));
  EXPECT_NE(flagged.find("<a href=\"sub/?noscript\">sub/</a>"), std::string::npos);
  // Removing the flag from the flagged page gives exactly the unflagged one, so the links are the
  // only difference.
  EXPECT_EQ(replace_all(flagged, "?noscript", ""), body_of(curl));
}

TEST_F(ListingHandlers, FolderNotCreatedYet) {
  settings_.allow_upload = true;
  // A trailing slash on a missing path lists it as a folder yet to be made, only while uploads are
  // allowed; without the slash, or without uploads, it is 404.
  const Response r = request("GET", "/new/?json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(body_of(r).find("\"dir_exists\": false,"), std::string::npos);
  EXPECT_NE(body_of(r).find("\"href\": \"/new\","), std::string::npos);
  EXPECT_EQ(request("GET", "/new?json").status, 404u);
  settings_.allow_upload = false;
  EXPECT_EQ(request("GET", "/new/?json").status, 404u);
}

TEST_F(ListingHandlers, SearchNamesAreRelativePaths) {
  write("docs/Report.pdf", "x");
  write("pdf/notes.txt");
  write("other.txt");
  const Response r = request("GET", "/?q=PDF&simple");
  // The folder "pdf" matches by its own name and comes first, folders sorting before files; deeper
  // hits are named by their path from the searched folder.
  EXPECT_EQ(body_of(r), "pdf/\ndocs/Report.pdf\n");
  // An empty query lists the folder.
  EXPECT_EQ(body_of(request("GET", "/?q=&simple")), "docs/\npdf/\nother.txt\n");
  EXPECT_EQ(body_of(request("GET", "/docs?q=pdf&simple")), "Report.pdf\n");
  // Without the setting, q is an ordinary query key.
  settings_.allow_search = false;
  // With search off, on_get ignores q and lists the folder.
  EXPECT_EQ(body_of(request("GET", "/?q=PDF&simple")), "docs/\npdf/\nother.txt\n");
}

TEST_F(ListingHandlers, FileEntryAsJson) {
  write("docs/r.txt", "hello");
  const Response r = request("GET", "/docs/r.txt?json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header_or_empty(r, "content-type"), "application/json");
  const std::string body = body_of(r);
  // The entry's name is relative to the served root, not to its folder.
  EXPECT_EQ(body.rfind("{\n  \"path_type\": \"File\",\n  \"name\": \"docs/r.txt\",\n  \"mtime\": ", 0), 0u) << body;
  EXPECT_NE(body.find("\"size\": 5\n}"), std::string::npos);
  const Response head = request("HEAD", "/docs/r.txt?json");
  // HEAD reports the same length as the GET body without carrying it.
  EXPECT_EQ(header_or_empty(head, "content-length"), std::to_string(body.size()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(head.body));
}

TEST_F(ListingHandlers, TryIndexListsFoldersWithoutIndexHtml) {
  settings_.render_try_index = true;
  write("site/index.html", "<p>home</p>");
  write("plain/a.txt");
  EXPECT_EQ(body_of(request("GET", "/plain/?simple")), "a.txt\n");
  // A folder holding index.html is answered with that file instead of a listing; the other folder
  // is listed.
  const Response site = request("GET", "/site/?simple");
  if (const auto* text = std::get_if<std::string>(&site.body)) {
    EXPECT_EQ(*text, "<p>home</p>");  // the index file itself, small enough to go from memory
  } else {
    EXPECT_TRUE(std::holds_alternative<FileBody>(site.body));
  }
  settings_.render_try_index = false;
  settings_.render_index = true;
  // With render_index and no index.html to serve, the folder answers 404 rather than a listing.
  EXPECT_EQ(request("GET", "/plain/?simple").status, 404u);
}

// The page data embedded in a built-in page, decoded.
std::string embedded_data(const std::string& page) {
  // Finds the template marked as index data and decodes its base64 contents; it returns a marker
  // when the page has none.
  const std::string open = "id=\"index-data\">";
  const auto start = page.find(open);
  if (start == std::string::npos) return "<no data>";
  const auto end = page.find("</template>", start);
  const std::string encoded = page.substr(start + open.size(), end - start - open.size());
  // Standard base64 alphabet; '=' padding and any other character end the decoding.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : encoded) {
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) break;  // padding
    // Six bits are added per character and a byte is emitted whenever eight are available.
    // Example: "TWE=" gives T=19 and W=22, 12 bits, emitting 77 ('M') and keeping 4; E=4 makes 10,
    // emitting 97 ('a'); '=' stops, giving "Ma".
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

TEST_F(ListingHandlers, EditAndViewPagesCarryTheFileData) {
  settings_.allow_upload = true;
  write("docs/notes.txt", "hello\n");
  const Response edit = request("GET", "/docs/notes.txt?edit");
  EXPECT_EQ(edit.status, 200u);
  EXPECT_EQ(header_or_empty(edit, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_or_empty(edit, "cache-control"), "no-cache");
  // The edit page has no-cache but, unlike listings, no nosniff header.
  EXPECT_EQ(edit.header("x-content-type-options"), nullptr);
  EXPECT_EQ(embedded_data(body_of(edit)),
            R"({"href":"/docs/notes.txt","kind":"Edit","uri_prefix":"/","allow_upload":true,)"
            R"("allow_delete":false,"auth":false,"user":null,"editable":true})");

  // The viewer page is the same page but for its kind.
  std::string view = body_of(request("GET", "/docs/notes.txt?view"));
  const std::string edit_data = embedded_data(body_of(edit));
  std::string view_data = embedded_data(view);
  ASSERT_NE(view_data.find("\"kind\":\"View\""), std::string::npos);
  // Swapping the kind back to Edit must make the data equal, so kind is the only difference.
  view_data.replace(view_data.find("View"), 4, "Edit");
  EXPECT_EQ(view_data, edit_data);

  const Response head = request("HEAD", "/docs/notes.txt?edit");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(head.body));
  // HEAD of the edit page reports the full page's length with no body.
  EXPECT_EQ(header_or_empty(head, "content-length"), std::to_string(body_of(edit).size()));
}

TEST_F(ListingHandlers, EditableOnlyForSmallTextFiles) {
  struct Case {
    const char* name;
    std::string content;
    bool editable;
  };
  // The cases set the edge of editability: exactly 4 MiB is editable and one byte more is not; a
  // PDF header or a NUL byte rules a file out, while a UTF-16 byte-order mark allows NUL bytes.
  const Case cases[] = {
      {"small.txt", "plain text", true},
      {"empty.txt", "", true},
      {"limit.txt", std::string(4 * 1024 * 1024, 'a'), true},
      {"big.txt", std::string(4 * 1024 * 1024 + 1, 'a'), false},
      {"doc.pdf", "%PDF-1.7" + std::string(92, 'x'), false},
      {"zero.bin", std::string("ab\0cd", 5), false},
      {"utf16.txt", std::string("\xFF\xFE" "a\0b\0", 6), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.content);
    const std::string data = embedded_data(body_of(request("GET", std::string("/") + c.name + "?edit")));
    // Each case's data must end with its editable flag, written compactly.
    EXPECT_NE(data.find(c.editable ? "\"editable\":true}" : "\"editable\":false}"), std::string::npos) << data;
  }
}

}  // namespace
}  // namespace tovu::server
