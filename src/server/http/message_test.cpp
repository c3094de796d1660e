/*
 * Checks the protocol-neutral records against fixed inputs: how response_framing picks the length
 * and whether a body goes out, how set_header replaces copies, how a target splits into path and
 * query, how QueryParams decodes a query, and how format_fatal lays out a cause chain.
 */
#include "server/http/message.hpp"

#include <gtest/gtest.h>

#include "server/http/query.hpp"
#include "util/startup_error.hpp"

namespace tovu::server {
namespace {

TEST(ResponseFraming, BodyDecidesLengthExceptForHead) {
  Response text;
  text.body = std::string("hello");
  // The string body is five bytes, so the framing reports 5 whatever number the handler left in
  // its own header.
  text.set_header("content-length", "999");  // a stale handler header never reaches the wire
  EXPECT_EQ(response_framing(text, false).content_length, 5u);
  EXPECT_TRUE(response_framing(text, false).send_body);

  Response head;
  head.set_header("content-length", "1234");
  // For HEAD with no body, the handler's header is the only source of a length, so 1234 comes
  // through while send_body is false.
  auto f = response_framing(head, true);
  EXPECT_EQ(f.content_length, 1234u);
  EXPECT_FALSE(f.send_body);

  Response head_from_body;
  head_from_body.body = std::string("Not Found");
  EXPECT_EQ(response_framing(head_from_body, true).content_length, 9u);

  // OPTIONS answers carry a file's headers but no body: the length sent must be 0.
  Response options;
  // Not HEAD, so the handler's 1234 is ignored and the empty body decides: a length of 0.
  options.set_header("content-length", "1234");
  EXPECT_EQ(response_framing(options, false).content_length, 0u);

  Response no_content;
  // A 204 gets neither a body nor a content-length.
  no_content.status = 204;
  EXPECT_FALSE(response_framing(no_content, false).send_body);
  EXPECT_FALSE(response_framing(no_content, false).content_length);
}

TEST(ResponseHeaders, SetReplacesEveryCopy) {
  Response r;
  r.add_header("x", "1");
  r.add_header("y", "2");
  r.add_header("x", "3");
  // Both "x" copies go and one "x: 4" stays beside "y", which leaves two headers.
  r.set_header("x", "4");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(*r.header("x"), "4");
}

TEST(RequestTarget, SplitsPathAndQuery) {
  Request r;
  // Only the first "?" splits the target; the second stays inside the query.
  r.target = "/a%20b?x=1?y";
  EXPECT_EQ(r.path(), "/a%20b");
  EXPECT_EQ(r.query(), "x=1?y");
  // An empty path before "?" reads as "/".
  r.target = "?q";
  EXPECT_EQ(r.path(), "/");
}

TEST(QueryParams, FormDecodingFlagsAndLastValueWins) {
  // "zip" and "hash=" are flags but "json=1" is not; "+" and "%2F" decode; the empty piece is
  // skipped; the last "k" wins; "=v" gives the key "".
  QueryParams q("zip&hash=&json=1&q=a+b%2Fc&&k=1&k=2&=v");
  EXPECT_TRUE(q.has_flag("zip"));
  EXPECT_TRUE(q.has_flag("hash"));
  EXPECT_FALSE(q.has_flag("json"));
  EXPECT_FALSE(q.has_flag("missing"));
  ASSERT_TRUE(q.get("q"));
  EXPECT_EQ(*q.get("q"), "a b/c");
  EXPECT_EQ(*q.get("k"), "2");
  EXPECT_EQ(*q.get(""), "v");
}

TEST(StartupError, FormatsCauseChain) {
  EXPECT_EQ(format_fatal(StartupError("No tls-key set")), "Error: No tls-key set\n");
  EXPECT_EQ(format_fatal(StartupError("Failed to read config at a.yaml", {"No such file or directory"})),
            "Error: Failed to read config at a.yaml\n\nCaused by:\n    No such file or directory\n");
  // A wrapped error lists its own message and its causes as numbered lines, 0 and 1 here.
  EXPECT_EQ(format_fatal(StartupError::wrap("Failed to load config at c.yaml", StartupError("reader", {"line 2"}))),
            "Error: Failed to load config at c.yaml\n\nCaused by:\n    0: reader\n    1: line 2\n");
}

}  // namespace
}  // namespace tovu::server
