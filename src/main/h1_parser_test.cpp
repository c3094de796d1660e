/*
 * Tests the HTTP/1.1 framing functions with tables of inputs and expected results, each traced by
 * its input so a failure names the case. find_head_end is checked on whole heads and on heads that
 * grow byte by byte, parse_head on the request line, the fields, absolute-form targets, connection
 * options and body framing, and ChunkedDecoder on every split of its input and output. parse runs
 * parse_head on a fresh record. decode_all drives a decoder the way a session's read loop would:
 * it feeds pieces, drains output, and stops on done or error.
 */
#include "main/h1_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovu::h1 {
namespace {

using server::Headers;

TEST(FindHeadEnd, FindsTheEmptyLineHoweverTheHeadArrives) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
  std::size_t scanned = 0;
  // The head is 16 bytes of request line, 9 of host field and 2 of empty line, so it ends at 27,
  // just before the four bytes of "body".
  EXPECT_EQ(find_head_end(head, scanned), head.size() - 4);

  // Byte by byte, the end is found exactly when its last byte arrives.
  scanned = 0;
  // Each call resumes from the carried-over |scanned|. This checks that resuming never finds the
  // end early and never misses it once the last line feed arrives.
  for (std::size_t n = 1; n <= head.size() - 4; ++n) {
    const auto end = find_head_end(std::string_view(head).substr(0, n), scanned);
    EXPECT_EQ(end, n == head.size() - 4 ? n : 0) << n;
  }

  // In the mixed case the line feed at 22 follows a CR that follows a line feed, so the head ends
  // at 23. In the last case the CR before the final line feed follows another CR, so that line is
  // not empty.
  const struct {
    std::string data;
    std::size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\n\n", 16},                 // bare line feeds
      {"GET / HTTP/1.1\r\nA: b\n\r\nrest", 23},   // mixed line ends
      {"GET / HTTP/1.1\r\nA: b\r\n", 0},          // not yet ended
      {"GET / HTTP/1.1\r\nA: \r\r\n", 0},         // a CR alone is no line end
  };
  for (const auto& c : cases) {
    std::size_t from = 0;
    EXPECT_EQ(find_head_end(c.data, from), c.end) << c.data;
  }
  // Both "\r\n" and "\n" count, 2 plus 1 bytes. A CR with no line feed after it is not a line end.
  EXPECT_EQ(leading_empty_lines("\r\n\nGET"), 3u);
  EXPECT_EQ(leading_empty_lines("\r"), 0u);
}

struct Parsed {
  HeadError error;
  server::Request request;
  HeadInfo info;
};

// A new record each time, so nothing carries over from an earlier head.
Parsed parse(const std::string& head) {
  Parsed parsed;
  parsed.error = parse_head(head, parsed.request, parsed.info);
  return parsed;
}

TEST(ParseHead, FillsTheRequest) {
  // The first value loses its blanks at both ends, tab included. "A:" gives an empty value. Both
  // host fields stay, in order, because the target is a path.
  auto p = parse("PROPFIND /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case:  spaced value \t\r\nA:\r\nhost: again\r\n\r\n");
  ASSERT_EQ(p.error, HeadError::None);
  EXPECT_EQ(p.request.method, "PROPFIND");
  EXPECT_EQ(p.request.target, "/a%20b?x=1");
  EXPECT_EQ(p.request.headers,
            (Headers{{"host", "h"}, {"x-mixed-case", "spaced value"}, {"a", ""}, {"host", "again"}}));
  EXPECT_FALSE(p.info.http10);
  EXPECT_TRUE(p.info.keep_alive);
  EXPECT_FALSE(p.info.head_method);
  EXPECT_EQ(p.info.body, BodyKind::None);

  // The record is reused: a shorter head leaves no stale headers behind.
  ASSERT_EQ(parse_head("HEAD / HTTP/1.0\r\n\r\n", p.request, p.info), HeadError::None);
  EXPECT_TRUE(p.request.headers.empty());
  EXPECT_TRUE(p.info.head_method);
  EXPECT_TRUE(p.info.http10);
  EXPECT_FALSE(p.info.keep_alive);
}

TEST(ParseHead, AbsoluteFormTargetsSplitOffTheirHost) {
  const struct {
    std::string line;
    std::string target;
    std::string scheme_authority;
  } cases[] = {
      {"GET http://h:8/a%20b?q=1 HTTP/1.1", "/a%20b?q=1", "http://h:8"},
      {"GET HTTPS://h HTTP/1.1", "/", "https://h"},
      {"GET http://h?x HTTP/1.1", "/?x", "http://h"},
      {"GET /http://h/a HTTP/1.1", "/http://h/a", ""},
  };
  server::Request request;
  HeadInfo info;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Two host fields follow every request line. For an absolute target the first is overwritten
    // with its authority and the second removed. For a path target the expectation reads the
    // first, "other".
    ASSERT_EQ(parse_head(c.line + "\r\nHost: other\r\nHost: third\r\n\r\n", request, info), HeadError::None);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.scheme_authority, c.scheme_authority);
    // The target's host wins over the host fields.
    const std::string host = c.scheme_authority.empty() ? "other" : c.scheme_authority.substr(c.scheme_authority.find("//") + 2);
    EXPECT_EQ(*request.header("host"), host);
  }
  // An absolute target with no host field still satisfies the HTTP/1.1 host rule, and a host field
  // is added from its authority.
  ASSERT_EQ(parse_head("GET http://h/x HTTP/1.1\r\n\r\n", request, info), HeadError::None);
  EXPECT_EQ(request.headers, (Headers{{"host", "h"}}));
  // Nothing lies between "://" and the path, so the authority is empty.
  EXPECT_EQ(parse_head("GET http:///a HTTP/1.1\r\n\r\n", request, info), HeadError::BadRequest);
}

TEST(ParseHead, ConnectionAndExpect) {
  const struct {
    std::string head;
    bool keep_alive;
    bool expect_continue;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: te, close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, false},
      {"PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true, true},
      {"PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false, false},
  };
  // HTTP/1.0 keeps the connection only with keep-alive and no close. Expect is ignored on HTTP/1.0
  // because the request line, parsed first, already set http10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto p = parse(c.head);
    ASSERT_EQ(p.error, HeadError::None);
    EXPECT_EQ(p.info.keep_alive, c.keep_alive);
    EXPECT_EQ(p.info.expect_continue, c.expect_continue);
  }
}

TEST(ParseHead, BodyFraming) {
  // A length of 0 is no body at all. The largest 64-bit value is accepted, and one more overflows
  // parse_decimal's check. "chunked, gzip" ends without chunked and is refused, while "gzip,
  // chunked" frames correctly but names a coding that is not served.
  const struct {
    std::string fields;
    HeadError error;
    BodyKind body;
    std::uint64_t length;
  } cases[] = {
      {"Content-Length: 42", HeadError::None, BodyKind::Length, 42},
      {"Content-Length: 0", HeadError::None, BodyKind::None, 0},
      {"Content-Length: 7, 7\r\nContent-Length: 7", HeadError::None, BodyKind::Length, 7},
      {"Content-Length: 18446744073709551615", HeadError::None, BodyKind::Length, 18446744073709551615u},
      {"Transfer-Encoding: Chunked", HeadError::None, BodyKind::Chunked, 0},
      {"Content-Length: 7\r\nContent-Length: 8", HeadError::BadRequest, BodyKind::None, 0},
      {"Content-Length: 7, 8", HeadError::BadRequest, BodyKind::None, 0},
      {"Content-Length: 18446744073709551616", HeadError::BadRequest, BodyKind::None, 0},
      {"Content-Length: -1", HeadError::BadRequest, BodyKind::None, 0},
      {"Content-Length: 0x10", HeadError::BadRequest, BodyKind::None, 0},
      {"Content-Length:", HeadError::BadRequest, BodyKind::None, 0},
      // Both framings at once is how requests are smuggled past a proxy.
      {"Content-Length: 5\r\nTransfer-Encoding: chunked", HeadError::BadRequest, BodyKind::None, 0},
      {"Transfer-Encoding: chunked, gzip", HeadError::BadRequest, BodyKind::None, 0},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", HeadError::BadRequest, BodyKind::None, 0},
      {"Transfer-Encoding:", HeadError::BadRequest, BodyKind::None, 0},
      {"Transfer-Encoding: gzip, chunked", HeadError::NotImplemented, BodyKind::None, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto p = parse("POST /u HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n\r\n");
    ASSERT_EQ(p.error, c.error);
    // A refused head may return before body and length are set, so they are not compared.
    if (c.error != HeadError::None) continue;
    EXPECT_EQ(p.info.body, c.body);
    EXPECT_EQ(p.info.content_length, c.length);
  }
  // A transfer coding on HTTP/1.0 is refused even when it is chunked alone.
  EXPECT_EQ(parse("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n").error, HeadError::BadRequest);
}

// Only a version shaped like HTTP/d.d gets 505. A "*" target passes only with OPTIONS, and the
// string with a NUL needs its length given, or the literal would end at the NUL.
TEST(ParseHead, RefusesMalformedHeads) {
  const struct {
    std::string head;
    HeadError error;
  } cases[] = {
      {"GET / HTTP/1.2\r\n\r\n", HeadError::VersionNotSupported},
      {"GET / HTTP/2.0\r\n\r\n", HeadError::VersionNotSupported},
      {"GET / http/1.1\r\n\r\n", HeadError::BadRequest},
      {"GET /\r\n\r\n", HeadError::BadRequest},
      {"GET  / HTTP/1.1\r\n\r\n", HeadError::BadRequest},       // empty target
      {"GET / x HTTP/1.1\r\n\r\n", HeadError::BadRequest},      // space in the target
      {"G(T / HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"GET /\x7f HTTP/1.1\r\n\r\n", HeadError::BadRequest},
      {"GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", HeadError::BadRequest},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", HeadError::BadRequest},  // space before the colon
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", HeadError::BadRequest},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HeadError::BadRequest},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", HeadError::BadRequest},   // a CR inside a value
      {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), HeadError::BadRequest},
      // HTTP/1.1 names its host; the target is a path, but for the forms that are not.
      {"GET / HTTP/1.1\r\nX: y\r\n\r\n", HeadError::BadRequest},
      {"GET a.txt HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::BadRequest},
      {"GET *HTTP HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::BadRequest},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::BadRequest},
      {"GET ../etc/passwd HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::BadRequest},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", HeadError::None},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", HeadError::None},
      {"GET / HTTP/1.0\r\n\r\n", HeadError::None},  // HTTP/1.0 may leave the host out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(parse(c.head).error, c.error);
  }
  // Bytes beyond ASCII pass through untouched: the path rules decide what they mean.
  auto p = parse("GET /caf\xc3\xa9 HTTP/1.1\r\nHost: h\r\nX: \xc3\xa9\r\n\r\n");
  ASSERT_EQ(p.error, HeadError::None);
  EXPECT_EQ(p.request.target, "/caf\xc3\xa9");
}

// Decodes |wire| fed in pieces of |piece| bytes into an output of |room| bytes at a time.
std::string decode_all(const std::string& wire, std::size_t piece, std::size_t room, bool& error, bool& done,
                       std::size_t& left_over) {
  // Fresh input is taken only once all pending bytes are consumed. The output buffer is reused
  // each step, and its produced bytes are appended to the body.
  ChunkedDecoder decoder;
  std::string body;
  std::string pending;
  std::size_t fed = 0;
  std::vector<char> out(room);
  error = false;
  while (!decoder.done()) {
    if (pending.empty()) {
      // When input runs out before the end, the loop stops with done false rather than waiting.
      if (fed == wire.size()) break;
      pending = wire.substr(fed, piece);
      fed += pending.size();
    }
    auto step = decoder.decode(pending, out);
    body.append(out.data(), step.produced);
    pending.erase(0, step.consumed);
    if (step.error) {
      error = true;
      break;
    }
  }
  done = decoder.done();
  // Bytes never consumed plus bytes never fed: what lies after the body.
  left_over = pending.size() + (wire.size() - fed);
  return body;
}

TEST(ChunkedDecoder, DecodesInAnyPieces) {
  // "1A" is hex for 26, the letters. "000" is a zero size written with leading zeros. The
  // extension and trailer are dropped, and "NEXT" is left over.
  const std::string wire =
      "5;name=value\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n000\r\nTrailer: t\r\n\r\nNEXT";
  // Pieces and room of one byte make every state stop and resume halfway.
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    for (std::size_t room : {1u, 3u, 64u}) {
      SCOPED_TRACE(testing::Message() << piece << " " << room);
      bool error = false;
      bool done = false;
      std::size_t left = 0;
      EXPECT_EQ(decode_all(wire, piece, room, error, done, left), "helloabcdefghijklmnopqrstuvwxyz");
      EXPECT_FALSE(error);
      EXPECT_TRUE(done);
      EXPECT_EQ(left, 4u);  // what follows the body is left for the next request
    }
  }
}

TEST(ChunkedDecoder, ChunkDataCanBypassTheDecoder) {
  ChunkedDecoder decoder;
  char out[8];
  EXPECT_EQ(decoder.data_left(), 0u);
  // Hex 10 is 16. The call ends with the input just after the size line's line feed, so the
  // decoder waits in the chunk data.
  EXPECT_EQ(decoder.decode("10;x\r\n", out).consumed, 6u);
  EXPECT_EQ(decoder.data_left(), 16u);
  // Skipping 10 of the 16 leaves 6, which "abcdef" completes. The CRLF, the zero chunk and the
  // empty trailer section then finish the body.
  decoder.skip_data(10);  // read elsewhere
  auto step = decoder.decode("abcdef\r\n0\r\n\r\n", out);
  EXPECT_FALSE(step.error);
  EXPECT_EQ(std::string(out, step.produced), "abcdef");
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(decoder.data_left(), 0u);
}

TEST(ChunkedDecoder, RefusesBadFraming) {
  // "helloX" fails where a CR must follow the data. Seventeen hex digits would shift past 64 bits.
  // The extension outgrows the 4096-byte line bound, the trailer the 64 KiB bound, and \x01 is not
  // field text.
  const std::string cases[] = {
      "x\r\n",                          // no size
      "5\r\nhelloX\r\n",                // data longer than its size
      "5\nhello\r\n0\r\n\r\n",          // bare line feed after the size
      "10000000000000000\r\n",          // larger than 64 bits
      "5;" + std::string(5000, 'e') + "\r\n",  // endless extension
      "0\r\n" + std::string(70000, 't') + "\r\n\r\n",  // endless trailer
      "5\r\nhello\r\n0\r\nT: \x01\r\n\r\n",
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.substr(0, 40));
    bool error = false;
    bool done = false;
    std::size_t left = 0;
    // Pieces of 3 bytes into 16 bytes of room, so every refusal is met across calls too.
    decode_all(wire, 3, 16, error, done, left);
    EXPECT_TRUE(error);
    // A refusal never leaves the decoder done, so a caller cannot take a broken body as whole.
    EXPECT_FALSE(done);
  }
}

}  // namespace
}  // namespace tovu::h1
