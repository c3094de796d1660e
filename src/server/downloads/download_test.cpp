/*
 * Tests the single-file download helpers against fixed values and real temporary files. The pure
 * helpers (validators, HTTP dates, preconditions, Range choice, Content-Disposition, boundaries)
 * are called directly and checked case by case. The SendFile fixture writes files into a
 * per-process temporary directory, runs send_file or send_file_sha256 as a coroutine on its own
 * io_context with a one-thread pool for the blocking work, and reads back whichever body kind the
 * response carries. That way status, headers and bytes are all compared with what a client would
 * receive.
 */
#include "server/downloads/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tovu::server {
namespace {

namespace asio = boost::asio;

// A file whose last write was 1994-11-06T08:49:37.250Z.
constexpr std::int64_t kSeconds = 784111777;
// The IMF-fixdate form of kSeconds; make_validators drops the 250 ms, so this is the Last-Modified
// text.
const char* const kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// 512 bytes written at kSeconds plus 250'000'000 ns, so mtime_ms is 784111777 * 1000 + 250 =
// 784111777250.
Validators sample_validators() { return make_validators({kSeconds, 250'000'000}, 512); }

TEST(Validators, TagAndDateFromMetadata) {
  const Validators v = sample_validators();
  EXPECT_EQ(v.etag, "\"784111777250-512\"");
  EXPECT_EQ(v.last_modified, kSeconds);
  // At second 0 the milliseconds alone remain, giving "250-512".
  EXPECT_EQ(make_validators({0, 250'000'000}, 512).etag, "\"250-512\"");

  // Before 1970 there is no HTTP-date and the tag counts 0 milliseconds.
  const Validators old = make_validators({-86400, 5}, 7);
  EXPECT_EQ(old.etag, "\"0-7\"");
  EXPECT_FALSE(old.last_modified.has_value());
}

TEST(HttpDate, FormatsAndParsesEveryForm) {
  EXPECT_EQ(format_http_date(kSeconds), kDate);
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 951782400 is a leap day in a century year, which the calendar code must accept.
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The last second of year 9999, the latest instant an HTTP-date can express.
  EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");

  // Each text is parsed and compared; nullopt means the text must be rejected: a weekday that
  // disagrees with the date, a zone other than GMT, hour 24, a day past month end, an unpadded
  // day, a date before 1970, bare digits or nothing at all.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {kDate, kSeconds},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSeconds},
      {"Sun Nov  6 08:49:37 1994", kSeconds},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Wed, 30 Feb 2000 00:00:00 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_http_date(text), want);
  }
}

// Each case sends one or two conditional headers; the last three list their headers out of
// evaluation order, so they show that the fixed order of evaluate_preconditions decides, not the
// order the headers arrive in.
TEST(Preconditions, EvaluatedInOrder) {
  const Validators v = sample_validators();
  const std::string tag = v.etag;
  // One second before and after the last write, which sits at kSeconds plus 250 ms; date
  // comparison works in whole seconds, so kDate itself counts as equal.
  const char* const before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* const after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* what;
    Headers headers;
    Precondition want;
  };
  // "match not visible ascii" passes because an If-Match value with bytes outside visible ASCII is
  // ignored, while a visible but unparsable value fails. A weak tag never satisfies If-Match but
  // does satisfy If-None-Match.
  const Case cases[] = {
      {"none", {}, Precondition::Pass},
      {"unmodified since earlier", {{"if-unmodified-since", before}}, Precondition::Failed},
      {"unmodified since same second", {{"if-unmodified-since", kDate}}, Precondition::Pass},
      {"unmodified since garbage", {{"if-unmodified-since", "yesterday"}}, Precondition::Pass},
      {"match other", {{"if-match", "\"1-2\""}}, Precondition::Failed},
      {"match own", {{"if-match", "\"1-2\", " + tag}}, Precondition::Pass},
      {"match wildcard", {{"if-match", "*"}}, Precondition::Pass},
      {"match weak own", {{"if-match", "W/" + tag}}, Precondition::Failed},
      {"match garbage", {{"if-match", "garbage"}}, Precondition::Failed},
      {"match not visible ascii", {{"if-match", "\"\xC3\xA9\""}}, Precondition::Pass},
      {"modified since same second", {{"if-modified-since", kDate}}, Precondition::NotModified},
      {"modified since later", {{"if-modified-since", after}}, Precondition::NotModified},
      {"modified since earlier", {{"if-modified-since", before}}, Precondition::Pass},
      {"none match own", {{"if-none-match", tag}}, Precondition::NotModified},
      {"none match weak own", {{"if-none-match", "\"x\", W/" + tag}}, Precondition::NotModified},
      {"none match wildcard", {{"if-none-match", "*"}}, Precondition::NotModified},
      {"none match other", {{"if-none-match", "\"1-2\""}}, Precondition::Pass},
      {"unmodified before none-match",
       {{"if-none-match", tag}, {"if-unmodified-since", before}},
       Precondition::Failed},
      {"match before modified-since", {{"if-modified-since", kDate}, {"if-match", "\"x\""}}, Precondition::Failed},
      {"modified-since before none-match",
       {{"if-none-match", "\"other\""}, {"if-modified-since", kDate}},
       Precondition::NotModified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evaluate_preconditions(v, c.headers), c.want);
  }

  // Without an HTTP-date the date conditions cannot be judged and are ignored.
  const Validators old = make_validators({-1, 0}, 7);
  EXPECT_EQ(evaluate_preconditions(old, {{"if-unmodified-since", before}}), Precondition::Pass);
  EXPECT_EQ(evaluate_preconditions(old, {{"if-modified-since", after}}), Precondition::Pass);
}

TEST(ApplicableRange, RangeAndIfRange) {
  const Validators v = sample_validators();
  struct Case {
    const char* what;
    Headers headers;
    bool applies;
  };
  // Only the header's form is checked here; "bytes=abc" still applies and is rejected later, when
  // ranges are parsed. An If-Range that is neither a tag nor a date is ignored, so the Range
  // stands, while a weak tag or a date before the last write drops it.
  const Case cases[] = {
      {"no range", {}, false},
      {"plain", {{"range", "bytes=0-1"}}, true},
      {"upper-case unit", {{"range", "Bytes=0-1"}}, false},
      {"other unit", {{"range", "items=0-1"}}, false},
      {"not visible ascii", {{"range", "bytes=0-1\xC3\xA9"}}, false},
      {"malformed still applies", {{"range", "bytes=abc"}}, true},
      {"if-range own tag", {{"range", "bytes=0-1"}, {"if-range", v.etag}}, true},
      {"if-range other tag", {{"range", "bytes=0-1"}, {"if-range", "\"1-2\""}}, false},
      {"if-range weak tag", {{"range", "bytes=0-1"}, {"if-range", "W/" + v.etag}}, false},
      {"if-range same date", {{"range", "bytes=0-1"}, {"if-range", kDate}}, true},
      {"if-range earlier date", {{"range", "bytes=0-1"}, {"if-range", "Sun, 06 Nov 1994 08:49:36 GMT"}}, false},
      {"if-range unusable", {{"range", "bytes=0-1"}, {"if-range", "neither"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(applicable_range(v, c.headers) != nullptr, c.applies);
  }
}

TEST(DispositionValue, AsciiAndUtf8Forms) {
  // Each tuple is inline flag, raw name and expected header value. The filename* form is added
  // only for non-ASCII names or names that needed escaping. Tab survives, while other control
  // bytes and the newline become spaces in both forms; in the extended form that space is written
  // %20.
  const std::tuple<bool, std::string, std::string> cases[] = {
      {true, "a b.txt", "inline; filename=\"a b.txt\""},
      {false, "a.zip", "attachment; filename=\"a.zip\""},
      {true, "\xC3\xBC.txt", "inline; filename=\"\xC3\xBC.txt\"; filename*=UTF-8''%C3%BC.txt"},
      {true, "tab\there\x01\x7F.txt", "inline; filename=\"tab\there  .txt\""},
      // Quotes and backslashes are escaped, and the extended form carries the name unambiguously.
      {true, "a \"b\" \\c.txt", "inline; filename=\"a \\\"b\\\" \\\\c.txt\"; filename*=UTF-8''a%20%22b%22%20%5Cc.txt"},
      {false, "\xC3\xBC\"\n.zip", "attachment; filename=\"\xC3\xBC\\\" .zip\"; filename*=UTF-8''%C3%BC%22%20.zip"},
  };
  for (const auto& [inline_, name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(disposition_value(inline_, name), want);
  }
}

TEST(Boundary, VersionFourUuid) {
  const std::string a = make_boundary(), b = make_boundary();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    // Hyphens at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12 hex
    // digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f'));
    }
  }
  EXPECT_EQ(a[14], '4');                                       // version
  // The variant digit must be 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos);  // variant
  EXPECT_NE(a, b);
}

// send_file against a real file, run on a private io_context and pool.
class SendFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test binaries out of each other's directories; TearDown
    // removes the whole tree.
    dir_ = std::filesystem::temp_directory_path() / ("tovu_dl_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Response send(const std::filesystem::path& path, Headers headers, bool head_only = false) {
    // The response future is ready only after run() drains the context; restart() is needed
    // because the context stops once a previous run has finished.
    auto fut = asio::co_spawn(ctx_, send_file(pool_, path, headers, head_only), asio::use_future);
    ctx_.restart();
    ctx_.run();
    return fut.get();
  }

  // Reads the whole body whatever its kind: a string as is, a FileBody by pread at its offset and
  // length, a BodyStream by awaiting read_some until it returns 0. Any other kind, such as the
  // empty body of HEAD or 304, yields "".
  std::string body_of(Response& r) {
    if (auto* text = std::get_if<std::string>(&r.body)) return *text;
    if (auto* file = std::get_if<FileBody>(&r.body)) {
      std::string out(file->length, '\0');
      EXPECT_EQ(::pread(file->file->fd(), out.data(), out.size(), static_cast<off_t>(file->offset)),
                static_cast<ssize_t>(out.size()));
      return out;
    }
    if (auto* stream = std::get_if<std::unique_ptr<BodyStream>>(&r.body)) {
      auto read_all = [](BodyStream& s) -> asio::awaitable<std::string> {
        std::string out;
        char buf[7];  // small on purpose: every phase of the body gets cut somewhere
        while (std::size_t n = co_await s.read_some(buf)) out.append(buf, n);
        co_return out;
      };
      auto fut = asio::co_spawn(ctx_, read_all(**stream), asio::use_future);
      ctx_.restart();
      ctx_.run();
      return fut.get();
    }
    return {};
  }

  static std::string header(const Response& r, std::string_view name) {
    const std::string* v = r.header(name);
    return v ? *v : std::string("<none>");
  }

  std::filesystem::path dir_;
  asio::io_context ctx_;
  // One worker thread is enough for the blocking file calls send_file hands off.
  asio::thread_pool pool_{1};
};

TEST_F(SendFile, WholeFileWithLabels) {
  auto path = write("notes.txt", "0123456789");
  Response r = send(path, {});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(header(r, "content-disposition"), "inline; filename=\"notes.txt\"");
  EXPECT_EQ(header(r, "accept-ranges"), "bytes");
  EXPECT_EQ(header(r, "cache-control"), "no-cache");
  EXPECT_NE(header(r, "etag"), "<none>");
  EXPECT_NE(header(r, "last-modified"), "<none>");
  EXPECT_EQ(body_size(r.body), 10u);
  EXPECT_EQ(body_of(r), "0123456789");

  Response head = send(path, {}, true);
  // HEAD carries exactly one more header than GET, the Content-Length, and no body.
  EXPECT_EQ(head.headers.size(), r.headers.size() + 1);
  EXPECT_EQ(header(head, "content-length"), "10");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(head.body));

  // The validators of the first answer make the second one a 304 that keeps the tag and the
  // caching rule, and carries nothing about a body.
  for (const auto& condition : {Headers{{"if-none-match", header(r, "etag")}},
                                Headers{{"if-modified-since", header(r, "last-modified")}}}) {
    SCOPED_TRACE(condition.front().first);
    Response again = send(path, condition);
    EXPECT_EQ(again.status, 304u);
    // The 304 has exactly these two headers, in this order, with no length, type or range labels.
    EXPECT_EQ(again.headers, (Headers{{"cache-control", "no-cache"}, {"etag", header(r, "etag")}}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(again.body));
  }
}

TEST_F(SendFile, RangesOnATenByteFile) {
  auto path = write("ten.bin", "0123456789");
  struct Case {
    const char* range;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=0-1,0-1", 206, "bytes 0-1/10", "01"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=0-1,", 416, "bytes */10", ""},
      {"items=0-1", 200, "<none>", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = send(path, {{"range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-range"), c.content_range);
    EXPECT_EQ(body_size(r.body), c.body.size());
    EXPECT_EQ(body_of(r), c.body);
  }
  // On an empty file no range can be satisfied, so even "bytes=0-" gives 416.
  Response empty = send(write("empty", ""), {{"range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 416u);
  EXPECT_EQ(header(empty, "content-range"), "bytes */0");
}

TEST_F(SendFile, MultipartBodyMatchesItsLength) {
  std::string content(200000, '\0');
  // A fixed seed makes the 200000 bytes the same on every run.
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  auto path = write("data.bin", content);
  // The ranges the header value should yield, in request order: "-10" becomes 199990-199999, and
  // the overlapping 0-1 and 1-2 stay separate parts.
  const std::vector<ByteRange> ranges = {{0, 1}, {1, 2}, {100, 70000}, {199990, 199999}, {5, 5}};
  const std::string value = "bytes=0-1,1-2,100-70000,-10,5-5";

  Response r = send(path, {{"range", value}});
  ASSERT_EQ(r.status, 206u);
  const std::string type = header(r, "content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  const auto announced = body_size(r.body);
  const std::string body = body_of(r);
  // The announced length, from multipart_length, must equal the bytes actually streamed.
  EXPECT_EQ(announced, body.size());

  std::string want;
  for (const auto& range : ranges) {
    want += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(range.start) + "-" + std::to_string(range.end) + "/200000\r\n\r\n";
    want += content.substr(range.start, range.end - range.start + 1) + "\r\n";
  }
  want += "--" + boundary + "--\r\n";
  // Compared as a bool so a mismatch does not print two bodies of about 70 KB each.
  EXPECT_EQ(body == want, true);

  Response head = send(path, {{"range", value}}, true);
  EXPECT_EQ(head.status, 206u);
  // HEAD announces the same length without streaming anything.
  EXPECT_EQ(header(head, "content-length"), std::to_string(body.size()));
}

TEST_F(SendFile, MultipartBodyEndsWithErrorWhenTheFileShrinks) {
  auto path = write("shrinks.bin", std::string(100, 'x'));
  Response r = send(path, {{"range", "bytes=0-9,50-99"}});
  ASSERT_EQ(r.status, 206u);
  // Shrinking after the response is built but before the body is read leaves the 50-99 part short,
  // so streaming it must throw rather than end quietly.
  std::filesystem::resize_file(path, 60);
  EXPECT_THROW(body_of(r), std::runtime_error);
}

TEST_F(SendFile, FailuresAreErrors) {
  EXPECT_THROW(send(dir_ / "missing", {}), std::system_error);
  // The 0xFF byte makes the file name invalid UTF-8, which send_file rejects with runtime_error.
  auto bad_name = write("bad\xFFname", "x");
  EXPECT_THROW(send(bad_name, {}), std::runtime_error);
}

TEST_F(SendFile, Sha256OfEmptyFile) {
  auto path = write("empty", "");
  EXPECT_EQ(file_sha256(path), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The "?hash" answer for a three-byte file is its digest as a text body labelled text/html.
  auto fut = asio::co_spawn(ctx_, send_file_sha256(pool_, write("abc", "abc"), false), asio::use_future);
  ctx_.restart();
  ctx_.run();
  Response r = fut.get();
  EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_of(r), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(file_sha256(dir_ / "missing"), std::system_error);
}

}  // namespace
}  // namespace tovu::server
