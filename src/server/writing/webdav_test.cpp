/*
 * Table-driven tests of the WebDAV header parsers, plus byte-exact comparisons of each XML body
 * the builders produce. Every parser case runs under SCOPED_TRACE, so a failure names the value
 * that caused it.
 */
#include "server/writing/webdav.hpp"

#include <gtest/gtest.h>

namespace tovu::server {
namespace {

// A nullopt value gives an empty header list, standing for a request without that header.
Headers one(std::string_view name, std::optional<std::string> value) {
  Headers headers;
  if (value) headers.emplace_back(std::string(name), *value);
  return headers;
}

// The cases cover an absent header (1), leading zeros and signs, values above 1, and values that
// are not visible ASCII or not pure digits.
TEST(WebDav, DepthAcceptsZeroAndOneOnly) {
  const std::pair<std::optional<std::string>, std::optional<int>> cases[] = {
      {std::nullopt, 1}, {"0", 0},           {"1", 1},           {"+1", 1},          {"01", 1},
      {"-0", 0},         {"000", 0},         {"-1", std::nullopt}, {"2", std::nullopt}, {"10", std::nullopt},
      {"infinity", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt},
      {"1\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, depth] : cases) {
    SCOPED_TRACE(value.value_or("<absent>"));
    EXPECT_EQ(parse_depth(one("depth", value)), depth);
  }
}

TEST(WebDav, OverwriteIsRefusedOnlyByF) {
  EXPECT_FALSE(overwrite_allowed(one("overwrite", "F")));
  // Only the exact value "F" refuses; a lowercase, padded, spelled-out or empty value allows
  // overwriting, as does a missing header.
  for (const char* value : {"T", "f", "F ", "false", ""}) EXPECT_TRUE(overwrite_allowed(one("overwrite", value))) << value;
  EXPECT_TRUE(overwrite_allowed({}));
}

// The cases show both accepted forms, the scheme and query dropped, and an empty path becoming
// "/". They also show refusals for empty authority, bad scheme, space, fragment and non-ASCII.
TEST(WebDav, DestinationPathFromEitherTargetForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/x.txt", "/x.txt"},
      {"/a%20b/c?q=1", "/a%20b/c"},
      {"http://other.example:8080/x.txt", "/x.txt"},
      {"https://h/dir/?x", "/dir/"},
      {"HTTP://h", "/"},
      {"http://h?x", "/"},
      {"webdav+x://h/y", "/y"},
      {"", std::nullopt},
      {"x.txt", std::nullopt},
      {"http:///x", std::nullopt},
      {"://h/x", std::nullopt},
      {"1http://h/x", std::nullopt},
      {"/a b", std::nullopt},
      {"/a#frag", std::nullopt},
      {"/caf\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, path] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(destination_path(value), path);
  }
}

TEST(WebDav, ItemElementsAreByteExact) {
  // The name's "&", "<" and ">" are percent-encoded in the href and entity-escaped in the display
  // name. The 250 ms in the time are dropped.
  PathItem file{PathType::File, "docs/a&b<c>.txt", 784111777250, 1234};
  EXPECT_EQ(to_dav_xml(file, "/"),
            "<D:response>\n"
            "<D:href>/docs/a%26b%3Cc%3E.txt</D:href>\n"
            "<D:propstat>\n"
            "<D:prop>\n"
            "<D:displayname>a&amp;b&lt;c&gt;.txt</D:displayname>\n"
            "<D:getcontentlength>1234</D:getcontentlength>\n"
            "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>\n"
            "<D:resourcetype></D:resourcetype>\n"
            "</D:prop>\n"
            "<D:status>HTTP/1.1 200 OK</D:status>\n"
            "</D:propstat>\n"
            "</D:response>");

  // A link to a folder is treated as a folder: trailing slash, collection type, and no content
  // length although its size is 7.
  PathItem dir{PathType::SymlinkDir, "my dir", 0, 7};
  EXPECT_EQ(to_dav_xml(dir, "/pub/"),
            "<D:response>\n"
            "<D:href>/pub/my%20dir/</D:href>\n"
            "<D:propstat>\n"
            "<D:prop>\n"
            "<D:displayname>my dir</D:displayname>\n"
            "<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified>\n"
            "<D:resourcetype><D:collection/></D:resourcetype>\n"
            "</D:prop>\n"
            "<D:status>HTTP/1.1 200 OK</D:status>\n"
            "</D:propstat>\n"
            "</D:response>");

  // The served root has no name: its href is the prefix and its display name empty.
  const std::string root = to_dav_xml(PathItem{PathType::Dir, "", 0, 0}, "/");
  // The prefix already ends in "/" and the name is empty, so no second slash is appended.
  EXPECT_NE(root.find("<D:href>/</D:href>"), std::string::npos);
  EXPECT_NE(root.find("<D:displayname></D:displayname>"), std::string::npos);
  // Quotes are not escaped; a time past year 9999 has no date.
  const std::string odd = to_dav_xml(PathItem{PathType::File, "q\"'.txt", 253402300800000, 0}, "/");
  // html_escape leaves both quote characters as they are.
  EXPECT_NE(odd.find("<D:displayname>q\"'.txt</D:displayname>"), std::string::npos);
  // 253402300800000 ms is one second past the last four-digit-year date, so the element is empty.
  EXPECT_NE(odd.find("<D:getlastmodified></D:getlastmodified>"), std::string::npos);
}

// Only the token forms this server hands out come back; anything else would be written into the
// answer as it was sent.
TEST(WebDav, RefreshNamesOnlyTokensOfOurForms) {
  const struct {
    std::string_view header;
    std::optional<std::string> token;
  } cases[] = {
      {"(<opaquelocktoken:c0167528-5c99-489c-a296-0242faef66c9>)", "opaquelocktoken:c0167528-5c99-489c-a296-0242faef66c9"},
      {"<http://h/x> (<1765737600>)", "1765737600"},
      {"(<opaquelocktoken:c0167528>)", std::nullopt},
      {"(<opaquelocktoken:C0167528-5C99-489C-A296-0242FAEF66C9>)", std::nullopt},
      {"(<urn:uuid:x\"/><evil/>)", std::nullopt},
      {"(<>)", std::nullopt},
      {"([\"etag\"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The malformed cases include a short uuid, uppercase hex, markup inside the brackets, an
    // empty token, an etag list and an empty header.
    EXPECT_EQ(refreshed_lock_token(c.header), c.token);
  }
}

// Even empty content keeps the newline after the opening and the one before the closing.
TEST(WebDav, MultistatusProppatchAndLockBodies) {
  Response r;
  multistatus("<D:response>x</D:response><D:response>y</D:response>", r);
  EXPECT_EQ(r.status, 207u);
  EXPECT_EQ(*r.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_EQ(std::get<std::string>(r.body),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
            "<D:response>x</D:response><D:response>y</D:response>\n</D:multistatus>");
  EXPECT_EQ(multistatus_body(""),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<D:multistatus xmlns:D=\"DAV:\">\n\n</D:multistatus>");

  // The path as received, escaped so that the XML stays well formed.
  EXPECT_EQ(proppatch_xml("/a%20b&c.txt"),
            "<D:response>\n<D:href>/a%20b&amp;c.txt</D:href>\n<D:propstat>\n<D:prop>\n</D:prop>\n"
            "<D:status>HTTP/1.1 403 Forbidden</D:status>\n</D:propstat>\n</D:response>");
  // In the LOCK body the token goes in raw while the path's "&" is escaped.
  EXPECT_EQ(lock_xml("1700000000", "/x&y.txt"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
            "<D:locktoken><D:href>1700000000</D:href></D:locktoken>\n"
            "<D:lockroot><D:href>/x&amp;y.txt</D:href></D:lockroot>\n"
            "</D:activelock></D:lockdiscovery></D:prop>");

  // Without credentials the uuid is ignored and the token is the seconds value.
  EXPECT_EQ(lock_token(false, "unused", 1700000000), "1700000000");
  EXPECT_EQ(lock_token(true, "0f8fad5b-d9cb-469f-a165-70867728950e", 1),
            "opaquelocktoken:0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace
}  // namespace tovu::server
