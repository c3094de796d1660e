/*
 * Tests the listing helpers against fixed expectations: sorting by query values, the JSON and
 * base64 page data, the size, count and time text, the ?simple and ?noscript bodies, href_of, and
 * reads of real folders. The pure tests build PathItem and IndexData records by hand and compare
 * exact strings. The TempTree fixture builds a served root inside a fresh temporary folder, so
 * links and files can also sit outside it. It then lists that root through read_entries and sorts
 * the result by name, so each expectation can be written in one fixed order.
 */
#include "server/listings/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "server/http/responses.hpp"

namespace tovu::server {
namespace {

namespace fs = std::filesystem;

// What one of the append_* writers adds to an empty string.
template <class Append, class Value>
std::string appended(Append append, Value value) {
  std::string out;
  append(out, value);
  return out;
}

// Comparing names alone keeps the expected lists short while still pinning the order.
std::vector<std::string> names_of(const std::vector<PathItem>& items) {
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  return names;
}

// --- Sorting ---

TEST(SortItems, EveryKeyAndOrder) {
  // Fields are type, name, mtime, size. The name order this expects ignores case and compares
  // digit runs as numbers: A.txt before b.txt, c9 before c10.
  const std::vector<PathItem> read_order = {
      {PathType::File, "b.txt", 3, 10},  {PathType::File, "A.txt", 1, 30},
      {PathType::Dir, "folder", 2, 5},   {PathType::SymlinkDir, "link", 4, 1},
      {PathType::File, "c10", 2, 20},    {PathType::SymlinkFile, "c9", 5, 20},
  };
  struct Case {
    const char* sort;   // nullptr: no "sort" parameter
    const char* order;  // nullptr: no "order" parameter
    std::vector<std::string> expected;
  };
  // Traces: by mtime the files go A.txt (1), c10 (2), b.txt (3), c9 (5). By size they go b.txt
  // (10), c10 and c9 (both 20), A.txt (30), and the folders sort among themselves: link (1) before
  // folder (5). Keys and "desc" match only in lower case. An unknown key keeps the read order,
  // with folders not moved to the front. Adding "desc" to it puts the folders first and reverses
  // the read order within each group.
  const Case cases[] = {
      {nullptr, nullptr, {"folder", "link", "A.txt", "b.txt", "c9", "c10"}},
      {nullptr, "desc", {"folder", "link", "A.txt", "b.txt", "c9", "c10"}},  // order needs sort
      {"name", nullptr, {"folder", "link", "A.txt", "b.txt", "c9", "c10"}},
      {"name", "asc", {"folder", "link", "A.txt", "b.txt", "c9", "c10"}},
      {"name", "DESC", {"folder", "link", "A.txt", "b.txt", "c9", "c10"}},
      {"name", "desc", {"link", "folder", "c10", "c9", "b.txt", "A.txt"}},
      {"mtime", nullptr, {"folder", "link", "A.txt", "c10", "b.txt", "c9"}},
      {"mtime", "desc", {"link", "folder", "c9", "b.txt", "c10", "A.txt"}},
      // Equal sizes keep the read order (c10 before c9); reversing flips them.
      {"size", nullptr, {"link", "folder", "b.txt", "c10", "c9", "A.txt"}},
      {"size", "desc", {"folder", "link", "A.txt", "c9", "c10", "b.txt"}},
      {"bogus", nullptr, {"b.txt", "A.txt", "folder", "link", "c10", "c9"}},
      {"Name", nullptr, {"b.txt", "A.txt", "folder", "link", "c10", "c9"}},
      {"bogus", "desc", {"link", "folder", "c9", "c10", "A.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("sort=") + (c.sort ? c.sort : "-") + " order=" + (c.order ? c.order : "-"));
    std::vector<PathItem> items = read_order;
    // These strings outlive the call, so the pointers stay valid; a null pointer, not an empty
    // string, stands for an absent parameter.
    const std::string sort = c.sort ? c.sort : "";
    const std::string order = c.order ? c.order : "";
    sort_items(items, c.sort ? &sort : nullptr, c.order ? &order : nullptr);
    EXPECT_EQ(names_of(items), c.expected);
  }
}

TEST(SortItems, EqualNamesKeepReadOrder) {
  std::vector<PathItem> items = {{PathType::File, "apple", 1, 0}, {PathType::File, "Apple", 2, 0},
                                 {PathType::File, "APPLE", 3, 0}, {PathType::File, "file2", 4, 0},
                                 {PathType::File, "file10", 5, 0}};
  sort_items(items, nullptr, nullptr);
  EXPECT_EQ(names_of(items), (std::vector<std::string>{"apple", "Apple", "APPLE", "file2", "file10"}));
}

// --- JSON ---

TEST(IndexDataJson, PrettyIndexForm) {
  // The Index form in its pretty layout, with every folder field present even when false or null.
  IndexData data;
  data.href = "/docs";
  data.allow_upload = true;
  data.dir_exists = true;
  // The largest uint64 size must print as its exact integer. The name shows that quote and newline
  // are escaped while "/" and the non-ASCII letter pass through unchanged.
  data.paths = {{PathType::SymlinkFile, "a\"/é\x01\n", 1704164645678, 18446744073709551615u}};
  EXPECT_EQ(index_data_json(data, JsonStyle::Pretty),
            "{\n"
            "  \"href\": \"/docs\",\n"
            "  \"kind\": \"Index\",\n"
            "  \"uri_prefix\": \"/\",\n"
            "  \"allow_upload\": true,\n"
            "  \"allow_delete\": false,\n"
            "  \"allow_search\": false,\n"
            "  \"allow_archive\": false,\n"
            "  \"dir_exists\": true,\n"
            "  \"auth\": false,\n"
            "  \"user\": null,\n"
            "  \"paths\": [\n"
            "    {\n"
            "      \"path_type\": \"SymlinkFile\",\n"
            "      \"name\": \"a\\\"/é\\u0001\\n\",\n"
            "      \"mtime\": 1704164645678,\n"
            "      \"size\": 18446744073709551615\n"
            "    }\n"
            "  ]\n"
            "}");

  // An empty listing prints as "[]" on the same line, and a set user as a string in place of null.
  data.paths.clear();
  data.user = "bob";
  const std::string empty = index_data_json(data, JsonStyle::Pretty);
  EXPECT_NE(empty.find("  \"user\": \"bob\",\n  \"paths\": []\n}"), std::string::npos) << empty;
}

// Each kind has its own key set. Edit and View end with "editable" after "user", and Error ends
// with "status" and "refused". Both drop the folder fields that follow allow_delete in the Index
// form.
TEST(IndexDataJson, CompactFormsPerKind) {
  IndexData index;
  index.href = "/";
  index.uri_prefix = "/pub/";
  index.allow_search = true;
  index.allow_archive = true;
  index.auth = true;
  index.user = "alice";
  index.paths = {{PathType::Dir, "d", 0, 1000}, {PathType::File, "f", 2, 3}};
  EXPECT_EQ(index_data_json(index, JsonStyle::Compact),
            R"({"href":"/","kind":"Index","uri_prefix":"/pub/","allow_upload":false,"allow_delete":false,)"
            R"("allow_search":true,"allow_archive":true,"dir_exists":false,"auth":true,"user":"alice",)"
            R"("paths":[{"path_type":"Dir","name":"d","mtime":0,"size":1000},)"
            R"({"path_type":"File","name":"f","mtime":2,"size":3}]})");

  IndexData edit;
  edit.href = "/a.txt";
  edit.kind = DataKind::Edit;
  edit.allow_delete = true;
  edit.editable = true;
  edit.paths = index.paths;  // not part of the Edit form
  EXPECT_EQ(index_data_json(edit, JsonStyle::Compact),
            R"({"href":"/a.txt","kind":"Edit","uri_prefix":"/","allow_upload":false,"allow_delete":true,)"
            R"("auth":false,"user":null,"editable":true})");
  edit.kind = DataKind::View;
  edit.editable = false;
  EXPECT_EQ(index_data_json(edit, JsonStyle::Compact),
            R"({"href":"/a.txt","kind":"View","uri_prefix":"/","allow_upload":false,"allow_delete":true,)"
            R"("auth":false,"user":null,"editable":false})");

  IndexData error;
  error.href = "/private/a.txt";
  error.kind = DataKind::Error;
  error.auth = true;
  error.status = 401;
  error.refused = true;
  error.paths = index.paths;  // not part of the Error form
  EXPECT_EQ(index_data_json(error, JsonStyle::Compact),
            R"({"href":"/private/a.txt","kind":"Error","uri_prefix":"/","allow_upload":false,"allow_delete":false,)"
            R"("auth":true,"user":null,"status":401,"refused":true})");
}

// Text the JSON strings must carry through: escapes for quote, backslash and control bytes, every
// other character as it is, and U+FFFD for each broken piece of UTF-8 (the longest start of a
// sequence that could have been valid), so the characters around it survive.
TEST(IndexDataJson, AwkwardText) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c/d", R"(a\"b\\c/d)"},
      {"<b>&'x'", "<b>&'x'"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"é中😀", "é中😀"},
      {"\xff", fffd},
      {"\x80x", fffd + "x"},
      {"\xc0\x80", fffd + fffd},
      {"\xc3\xc3\xa9", fffd + "é"},
      {"\xe2\x82" "A", fffd + "A"},
      {"\xe0\x80\x80", fffd + fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xf0\x9f\x98", fffd},
      {"x\xf0\x9f\x98" "A\xf0\x9f\x98\x80", "x" + fffd + "A😀"},
  };
  // Every text goes through three writers (an item name, the href and the user), so all string
  // fields share the same escaping.
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    const PathItem item{PathType::File, text, 0, 0};
    EXPECT_EQ(path_item_json(item, JsonStyle::Compact),
              R"({"path_type":"File","name":")" + escaped + R"(","mtime":0,"size":0})");
    IndexData data;
    data.href = "/" + text;
    data.user = text;
    const std::string json = index_data_json(data, JsonStyle::Pretty);
    // The key, space and trailing comma are part of the search, so the hit is that field's value
    // in the pretty layout.
    EXPECT_NE(json.find(R"("href": "/)" + escaped + "\","), std::string::npos) << json;
    EXPECT_NE(json.find(R"("user": ")" + escaped + "\","), std::string::npos) << json;
  }
}

// The page embeds the compact JSON as base64, written through a small staging buffer: a long
// listing crosses it at every offset modulo three.
TEST(IndexDataJson, PageDataAsBase64) {
  IndexData data;
  // 500 entries make the compact JSON far longer than the staging buffer described above.
  for (std::uint64_t i = 0; i < 500; ++i) data.paths.push_back({PathType::File, "name-" + std::to_string(i), i, i});
  for (int pass = 0; pass < 3; ++pass) {
    // Each pass lengthens the JSON by one byte, so over three passes its length takes every value
    // modulo three and each kind of base64 tail is exercised.
    data.paths.back().name += "x";
    // The leading "<" checks that the writer appends and leaves what is already in |out|.
    std::string base64 = "<";
    append_index_data_base64(base64, data);
    EXPECT_EQ(base64, "<" + base64_encode(index_data_json(data, JsonStyle::Compact)));
  }
}

TEST(PathItemJson, Forms) {
  const PathItem item{PathType::File, "docs/r.txt", 5, 6};
  EXPECT_EQ(path_item_json(item, JsonStyle::Compact), R"({"path_type":"File","name":"docs/r.txt","mtime":5,"size":6})");
  EXPECT_EQ(path_item_json(item, JsonStyle::Pretty),
            "{\n  \"path_type\": \"File\",\n  \"name\": \"docs/r.txt\",\n  \"mtime\": 5,\n  \"size\": 6\n}");
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The cases cover every padding length and the "+" and "/" characters of the standard alphabet.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

// --- Text forms ---

TEST(FormatFileSize, UnitBoundaries) {
  // Zero alone prints without decimals. The unit is chosen before rounding, so 1048575 bytes stay
  // in KB as "1024.00 KB". PB is the last unit, so the maximum prints as 16384.00 PB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {500, "500.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {std::uint64_t{1} << 30, "1.00 GB"},
      {std::uint64_t{1} << 40, "1.00 TB"},
      {(std::uint64_t{1} << 50) - 1, "1024.00 TB"},
      {std::uint64_t{1} << 50, "1.00 PB"},
      {std::uint64_t{1} << 60, "1024.00 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "16384.00 PB"},
  };
  for (const auto& [size, text] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(appended(append_file_size, size), text);
  }
  // Two decimals round as printf rounds them (to nearest, exact halves to even): 1152 bytes are
  // exactly 1.125 KB and show as 1.12 KB, 1408 bytes (1.375 KB) as 1.38 KB.
  std::vector<std::uint64_t> sizes = {1152, 1408, 1029, 1034, 1035, (std::uint64_t{1} << 53) + 1,
                                      std::numeric_limits<std::uint64_t>::max() - 1024};
  // A fixed-seed xorshift generator gives the same 20000 sizes on every run.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Shifting by a pseudo-random amount spreads the sizes over every bit width, so each unit is
    // tested.
    sizes.push_back(x >> (x % 64));
  }
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  for (const std::uint64_t size : sizes) {
    if (size == 0) continue;
    // The unit index is floor(log2(size)) / 10; for 1536 the bit width is 11, giving 10 / 10 = 1,
    // so KB.
    const unsigned power = static_cast<unsigned>(std::bit_width(size) - 1) / 10;
    char expected[64];
    // Powers 0 to 4 index B through TB; anything at 2^50 bytes or more is divided down to PB.
    if (power < 5) {
      std::snprintf(expected, sizeof expected, "%.2f %s",
                    static_cast<double>(size) / static_cast<double>(std::uint64_t{1} << (10 * power)), kUnits[power]);
    } else {
      std::snprintf(expected, sizeof expected, "%.2f PB",
                    static_cast<double>(size) / static_cast<double>(std::uint64_t{1} << 50));
    }
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(appended(append_file_size, size), expected) << size;
  }
}

TEST(FormatDirSize, CountsAndCap) {
  EXPECT_EQ(appended(append_dir_size, 0), "0 items");
  EXPECT_EQ(appended(append_dir_size, 1), "1 item");
  EXPECT_EQ(appended(append_dir_size, 57), "57 items");
  EXPECT_EQ(appended(append_dir_size, 999), "999 items");
  // 1000 is kMaxCountedEntries, the value a capped count holds, and it prints as ">999 items".
  EXPECT_EQ(appended(append_dir_size, 1000), ">999 items");
}

TEST(FormatMtime, UtcWithMilliseconds) {
  EXPECT_EQ(appended(append_mtime_utc, 0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(appended(append_mtime_utc, 1704164645678), "2024-01-02T03:04:05.678Z");
  // Two leap days, 2024 and 2000, check the calendar arithmetic across February.
  EXPECT_EQ(appended(append_mtime_utc, 1709251199999), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(appended(append_mtime_utc, 951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(appended(append_mtime_utc, 253402300799999), "9999-12-31T23:59:59.999Z");
  // 253402300800000 ms is the first instant after the end of year 9999, so nothing is written; the
  // uint64 maximum is likewise empty.
  EXPECT_EQ(appended(append_mtime_utc, 253402300800000), "");
  EXPECT_EQ(appended(append_mtime_utc, std::numeric_limits<std::uint64_t>::max()), "");
}

TEST(RenderSimple, EscapedNamesFoldersWithSlash) {
  const std::vector<PathItem> items = {{PathType::Dir, "sub", 0, 0},
                                       {PathType::SymlinkDir, "l", 0, 0},
                                       {PathType::File, "a<b&c>\"'.txt", 0, 0}};
  // Both Dir and SymlinkDir get the trailing "/". The quotes stay raw because html_escape touches
  // only "&", "<" and ">".
  EXPECT_EQ(render_simple(items), "sub/\nl/\na&lt;b&amp;c&gt;\"'.txt\n");
  EXPECT_EQ(render_simple({}), "");
}

TEST(RenderNoscript, PageByteForByte) {
  IndexData data;
  // The "&" in the href must come out escaped in both the title and the heading.
  data.href = "/a&b";
  // The rows cover a one-item folder, a capped count, an empty folder, a file needing both
  // percent-encoding and HTML escaping, and a time past year 9999 that leaves its cell empty.
  data.paths = {
      {PathType::Dir, "sub dir", 1704164645678, 1},
      {PathType::SymlinkDir, "big", 0, 1000},
      {PathType::Dir, "none", 0, 0},
      {PathType::File, "a<b&c>", 1000, 1536},
      {PathType::SymlinkFile, "é", 253402300800000, 0},
  };
  const std::string expected =
      "<html>\n"
      "<head>\n"
      "<title>Index of /a&amp;b</title>\n"
      "<style>\n  td {\n    padding: 0.2rem;\n    text-align: left;\n  }\n"
      "  td:nth-child(3) {\n    text-align: right;\n  }\n</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>Index of /a&amp;b</h1>\n"
      "<table>\n"
      "  <tbody>\n"
      "    <tr><td><a href=\"../?noscript\">../</a></td><td></td><td></td></tr>\n"
      "    <tr><td><a href=\"sub%20dir/?noscript\">sub dir/</a></td><td>2024-01-02T03:04:05.678Z</td>"
      "<td>1 item</td></tr>\n"
      "    <tr><td><a href=\"big/?noscript\">big/</a></td><td>1970-01-01T00:00:00.000Z</td>"
      "<td>>999 items</td></tr>\n"
      "    <tr><td><a href=\"none/?noscript\">none/</a></td><td>1970-01-01T00:00:00.000Z</td>"
      "<td>0 items</td></tr>\n"
      "    <tr><td><a href=\"a%3Cb%26c%3E\">a&lt;b&amp;c&gt;</a></td><td>1970-01-01T00:00:01.000Z</td>"
      "<td>1.50 KB</td></tr>\n"
      "    <tr><td><a href=\"%C3%A9\">é</a></td><td></td><td>0 B</td></tr>\n"
      "  </tbody>\n"
      "</table>\n"
      "</body>\n";
  EXPECT_EQ(render_noscript(data, true), expected);
  // Without the flag the links are bare paths, and nothing else changes.
  EXPECT_EQ(render_noscript(data, false), replace_all(expected, "?noscript", ""));
  // The style block alone is 118 bytes.
  const auto style_start = expected.find("<style>");
  const auto style_end = expected.find("</style>\n") + 9;
  // The style block is counted from "<style>" through the newline after "</style>", which is why 9
  // is added.
  EXPECT_EQ(style_end - style_start, 118u);
}

TEST(HrefOf, RelativeToRoot) {
  // A trailing "/" on either argument is ignored. "/srv/wwwx" is refused because only whole path
  // components count as below the root.
  EXPECT_EQ(href_of("/srv/www", "/srv/www"), "/");
  EXPECT_EQ(href_of("/srv/www/", "/srv/www"), "/");
  EXPECT_EQ(href_of("/srv/www/a/b c", "/srv/www"), "/a/b c");
  EXPECT_EQ(href_of("/srv/www/a/", "/srv/www/"), "/a");
  EXPECT_EQ(href_of("/etc", "/"), "/etc");
  EXPECT_EQ(href_of("/srv/wwwx", "/srv/www"), std::nullopt);
  EXPECT_EQ(href_of("/srv", "/srv/www"), std::nullopt);
}

// --- File system ---

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs and creates the folder, so each test gets a fresh tree.
    char tmpl[] = "/tmp/tovu-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The path is made canonical because EntryRules::root is expected to be canonical. The served
    // root is a subfolder, so targets outside it can be created beside it.
    root_ = fs::canonical(tmpl);
    rules_.root = root_ / "root";
    fs::create_directory(rules_.root);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& rel, std::string_view content = "") {
    fs::create_directories((rules_.root / rel).parent_path());
    std::ofstream(rules_.root / rel, std::ios::binary) << content;
  }
  void mkdir(const fs::path& rel) { fs::create_directories(rules_.root / rel); }
  void link(const fs::path& target, const fs::path& rel) { fs::create_symlink(target, rules_.root / rel); }
  void set_mtime(const fs::path& rel, std::int64_t ms, bool follow = true) {
    // Milliseconds are split into seconds and nanoseconds, for example 1704164645678 gives
    // 1704164645 s and 678000000 ns.
    const timespec t{ms / 1000, (ms % 1000) * 1000000};
    const timespec times[2] = {t, t};
    // Access and modification times get the same value. Passing AT_SYMLINK_NOFOLLOW stamps the
    // link itself and leaves its target alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, (rules_.root / rel).c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0);
  }
  std::vector<PathItem> list(const fs::path& rel = {}, const auth::PathPermTree& tree = kReadWrite) {
    std::error_code error;
    // Using the same folder as |dir| and |base| makes every name a bare file name.
    auto items = read_entries(rules_.root / rel, rules_.root / rel, tree, rules_, error);
    EXPECT_FALSE(error) << error.message();
    // The read order depends on the file system, so results are sorted by name before comparison.
    sort_items(items, nullptr, nullptr);
    return items;
  }

  // Full access with no children, so every visible entry of a folder is listed.
  static inline const auth::PathPermTree kReadWrite{auth::Permission::ReadWrite, {}};
  fs::path root_;  // holds the served root and things outside it
  EntryRules rules_;
};

TEST_F(TempTree, ListsFoldersFirstWithLinkTypes) {
  write("b.txt", "bb");
  write("A.txt", "a");
  mkdir("folder");
  write("folder/inner");
  link("folder", "link");
  link("b.txt", "blink");
  link("missing", "dangling");
  set_mtime("b.txt", 1704164645678);

  const auto items = list();
  // The dangling link has no target to inspect and is left out. Sorting puts "link" right after
  // "folder" because both are folders.
  ASSERT_EQ(names_of(items), (std::vector<std::string>{"folder", "link", "A.txt", "b.txt", "blink"}));
  EXPECT_EQ(items[0].path_type, PathType::Dir);
  // The folder's size is its one visible entry, "inner"; the link to it reports the same count.
  EXPECT_EQ(items[0].size, 1u);
  EXPECT_EQ(items[1].path_type, PathType::SymlinkDir);
  EXPECT_EQ(items[1].size, 1u);
  EXPECT_EQ(items[3], (PathItem{PathType::File, "b.txt", 1704164645678, 2}));
  // A link reports its target's size and time.
  EXPECT_EQ(items[4], (PathItem{PathType::SymlinkFile, "blink", 1704164645678, 2}));
}

TEST_F(TempTree, LinksLeavingTheRootNeedAllowSymlink) {
  fs::create_directory(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret") << "x";
  link(root_ / "outside", "out-dir");
  link(root_ / "outside" / "secret", "out-file");
  // The target climbs out of the served root and back in, resolving to the root itself, so it
  // counts as inside.
  link("../root/.", "self");  // leaves and comes back: stays inside
  write("plain");

  EXPECT_EQ(names_of(list()), (std::vector<std::string>{"self", "plain"}));
  rules_.allow_symlink = true;
  // With links allowed, both outside links appear, each among its own kind: folders first, then
  // files.
  EXPECT_EQ(names_of(list()), (std::vector<std::string>{"out-dir", "self", "out-file", "plain"}));

  // The entry of a single path follows the same rule.
  rules_.allow_symlink = false;
  EXPECT_FALSE(path_item_of(rules_.root / "out-file", rules_.root, rules_).item);
  // A link leaving the tree yields no item and no error, while a missing path yields an error.
  EXPECT_FALSE(path_item_of(rules_.root / "out-file", rules_.root, rules_).error);
  EXPECT_TRUE(path_item_of(rules_.root / "nope", rules_.root, rules_).error);
}

TEST_F(TempTree, HiddenPatternsInListingsAndCounts) {
  const HiddenPatterns hidden({"*.log", "cache/", "dl*/"});
  rules_.hidden = &hidden;
  write("x.log");
  mkdir("cache");
  write("sub/cache");  // a file: the folder-only pattern leaves it
  mkdir("sub/cache.d/cache");
  write("sub/y.log");
  write("sub/keep");
  mkdir("sub/more/cache");
  mkdir("sub/linked");
  // A link to a folder is a folder in listings, but counting looks at the link itself.
  link("more", "sub/dlink");

  auto items = list();
  ASSERT_EQ(names_of(items), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(items[0].size, 6u);  // cache, cache.d, keep, more, linked, dlink
  EXPECT_EQ(names_of(list("sub")),
            (std::vector<std::string>{"cache.d", "linked", "more", "cache", "keep"}));
}

TEST_F(TempTree, FolderSizesStopAtTheCap) {
  // The folder with 1500 files stops counting at the cap, 999 files fit below it, and the empty
  // folder gives 0.
  for (int i = 0; i < 1500; ++i) write("big/f" + std::to_string(i));
  for (int i = 0; i < 999; ++i) write("edge/f" + std::to_string(i));
  mkdir("empty");
  const auto items = list();
  ASSERT_EQ(names_of(items), (std::vector<std::string>{"big", "edge", "empty"}));
  EXPECT_EQ(items[0].size, 1000u);
  EXPECT_EQ(items[1].size, 999u);
  EXPECT_EQ(items[2].size, 0u);
}

TEST_F(TempTree, IndexOnlyFoldersListTheGrantedChildren) {
  mkdir("pub");
  mkdir("private");
  write("notes.txt");
  // An index-only root lists only the granted children that exist. "private" is not granted and
  // "missing" is not on disk.
  auth::PathPermTree tree{auth::Permission::IndexOnly, {}};
  tree.children.push_back({"pub", {auth::Permission::ReadOnly, {}}});
  tree.children.push_back({"missing", {auth::Permission::ReadWrite, {}}});
  tree.children.push_back({"notes.txt", {auth::Permission::ReadOnly, {}}});
  EXPECT_EQ(names_of(list({}, tree)), (std::vector<std::string>{"pub", "notes.txt"}));
}

TEST_F(TempTree, UnopenableFolderIsAnError) {
  std::error_code error;
  // With |error| set, no entries are returned.
  const auto items = read_entries(rules_.root / "nope", rules_.root / "nope", kReadWrite, rules_, error);
  EXPECT_TRUE(error);
  EXPECT_TRUE(items.empty());
}

TEST_F(TempTree, NonUtf8NamesBecomeEmpty) {
  write("ok");
  write("bad\xff");
  const auto items = list();
  // A name that is not UTF-8 becomes "", which sorts before "ok".
  EXPECT_EQ(names_of(items), (std::vector<std::string>{"", "ok"}));
}

TEST_F(TempTree, NoscriptPageOfAFolder) {
  mkdir("docs");
  write("docs/one.txt", "1");
  write("a<b&c>", std::string(1536, 'x'));
  write("empty");
  set_mtime("docs", 1704164645678);
  set_mtime("a<b&c>", 1000);
  // 86400000 ms is one day after the epoch, shown as 1970-01-02.
  set_mtime("empty", 86400000);
  IndexData data;
  data.href = "/";
  data.paths = list();
  EXPECT_EQ(render_noscript(data, true),
            "<html>\n<head>\n<title>Index of /</title>\n"
            "<style>\n  td {\n    padding: 0.2rem;\n    text-align: left;\n  }\n"
            "  td:nth-child(3) {\n    text-align: right;\n  }\n</style>\n"
            "</head>\n<body>\n<h1>Index of /</h1>\n<table>\n  <tbody>\n"
            "    <tr><td><a href=\"../?noscript\">../</a></td><td></td><td></td></tr>\n"
            "    <tr><td><a href=\"docs/?noscript\">docs/</a></td><td>2024-01-02T03:04:05.678Z</td>"
            "<td>1 item</td></tr>\n"
            "    <tr><td><a href=\"a%3Cb%26c%3E\">a&lt;b&amp;c&gt;</a></td><td>1970-01-01T00:00:01.000Z</td>"
            "<td>1.50 KB</td></tr>\n"
            "    <tr><td><a href=\"empty\">empty</a></td><td>1970-01-02T00:00:00.000Z</td><td>0 B</td></tr>\n"
            "  </tbody>\n</table>\n</body>\n");
}

}  // namespace
}  // namespace tovu::server
