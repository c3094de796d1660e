/*
 * Tests for the access log: how format text becomes elements, which request values a format asks
 * for, how values are escaped, how lines render at a fixed time and UTC offset, and how lines
 * reach the process log file. Expected formats are built with the helpers below and compared with
 * LogElement's equality, which looks only at kind and text. The write test points the process log
 * at a temporary file first and reinitializes it without a path before reading that file back.
 */
#include "http_logger/access_log.hpp"

#include <stdlib.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "http_logger/process_log.hpp"

namespace tovu::http_logger {
namespace {

using Kind = LogElement::Kind;
using namespace std::chrono;

// These leave var Unresolved; a parsed element still compares equal, since equality ignores var.
LogElement var(std::string name) { return {Kind::Variable, std::move(name)}; }
LogElement header(std::string name) { return {Kind::Header, std::move(name)}; }
LogElement text(std::string literal) { return {Kind::Text, std::move(literal)}; }

TEST(ParseLogFormat, Cases) {
  struct Case {
    std::string input;
    LogFormat expected;
  };
  // Only the last text piece is trimmed, at both ends: in "$status  done" the space that ends the
  // variable starts that piece, so it becomes "done". Earlier pieces such as "  [" are kept as
  // written. A lone "$" is closed by the space the parser appends and yields a variable with an
  // empty name. The byte 0xff decodes as invalid, so it ends "$a" and stays as text.
  const Case cases[] = {
      {R"($time_iso8601 $log_level - $remote_addr "$request" $status)",
       {var("time_iso8601"), text(" "), var("log_level"), text(" - "), var("remote_addr"),
        text(" \""), var("request"), text("\" "), var("status")}},
      // Back-to-back variables: the first one becomes literal text.
      {"$a$b", {text("$a"), var("b")}},
      {"$$a", {text("$"), var("a")}},
      // Literal text keeps its spaces at the start and between variables, not after the last.
      {"  [$a  $b]  ", {text("  ["), var("a"), text("  "), var("b"), text("]")}},
      {"$status  done", {var("status"), text("done")}},
      {"$a-b", {var("a"), text("-b")}},
      {"$http_user_agent", {header("user-agent")}},
      {"$http_X_Forwarded_For!", {header("x-forwarded-for"), text("!")}},
      {"$http_", {header("")}},
      {"$HTTP_x", {var("HTTP_x")}},
      {"$", {var("")}},
      {"a $ b", {text("a "), var(""), text("b")}},
      {"", {}},
      {" \t ", {}},
      {"  plain text ", {text("plain text")}},
      // Letters and digits beyond ASCII continue a name; punctuation and spaces do not.
      {"$\u00e9t\u00e9_1 x", {var("\u00e9t\u00e9_1"), text("x")}},
      {"$\u540d\u524d.", {var("\u540d\u524d"), text(".")}},
      {"$x\u00b2\u0663", {var("x\u00b2\u0663")}},
      {"$status\u2026", {var("status"), text("\u2026")}},
      {"$status\u00a0end\u3000", {var("status"), text("end")}},
      {"$a\xff", {var("a"), text("\xff")}},
  };
  // SCOPED_TRACE labels any failure with the input that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_log_format(c.input), c.expected);
  }
}

// Header names come out lower case and in format order, duplicates included, so "$http_B" is
// recorded as "b". $remote_addr and $status have no flags here.
TEST(LogNeeds, RecordsOnlyWhatTheFormatUses) {
  const LogNeeds needs =
      log_needs(parse_log_format("$request $request_uri $http_a $remote_user $http_B $http_a"));
  EXPECT_TRUE(needs.request);
  EXPECT_FALSE(needs.request_method);
  EXPECT_TRUE(needs.request_uri);
  EXPECT_TRUE(needs.remote_user);
  EXPECT_EQ(needs.headers, (std::vector<std::string>{"a", "b", "a"}));

  // The default format asks only for $request; its other values need no flag.
  const LogNeeds defaults = log_needs(default_log_format());
  EXPECT_TRUE(defaults.request);
  EXPECT_FALSE(defaults.request_method || defaults.request_uri || defaults.remote_user);
  EXPECT_TRUE(defaults.headers.empty());
}

TEST(LogEscape, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"/docs/a b.txt", "/docs/a b.txt"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {"a\tb\r\n", R"(a\x09b\x0d\x0a)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"\x1f\x7f", R"(\x1f\x7f)"},
      // C1 controls are escaped by their code point, other characters beyond ASCII stay.
      {"\u0085\u009f", R"(\x85\x9f)"},
      {"\u00a0\u00e9\u540d", "\u00a0\u00e9\u540d"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(log_escape(input), expected);
  }
}

// Any byte above 0x7E rejects the whole value, as the two bytes of "é" do here. An empty value is
// kept as an empty string and is not nullopt.
TEST(LogHeaderValue, KeepsVisibleAsciiAndTabOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"curl/8.0 (x86_64)", "curl/8.0 (x86_64)"},
      {"a\tb", R"(a\x09b)"},
      {R"(a"b\)", R"(a\"b\\)"},
      {"", ""},
      {"caf\u00e9", std::nullopt},
      {"a\x01", std::nullopt},
      {"a\x7f", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(log_header_value(input), expected);
  }
}

// 2024-03-05T14:07:09.045Z
const system_clock::time_point kNow = system_clock::time_point{seconds{1709647629}} + milliseconds{45};

// remote_user and headers are left unset, so they render as "-".
LogValues completed_get() {
  LogValues values;
  values.remote_addr = "10.0.0.5";
  values.request = "GET /a";
  values.request_method = "GET";
  values.request_uri = "/a";
  values.status = "200";
  return values;
}

// With offset 0, $time_iso8601 ends in "Z".
TEST(RenderAccessLine, DefaultFormat) {
  EXPECT_EQ(render_access_line(default_log_format(), completed_get(), std::nullopt, kNow, 0),
            R"(2024-03-05T14:07:09Z INFO - 10.0.0.5 "GET /a" 200)");

  LogValues failed = completed_get();
  failed.status = "500";
  EXPECT_EQ(render_access_line(default_log_format(), failed, "Failed to read `x`", kNow, 0),
            R"(2024-03-05T14:07:09Z ERROR - 10.0.0.5 "GET /a" 500 Failed to read `x`)");
}

// $time_local always writes a numeric offset such as "+00:00". $time_iso8601 writes "Z" only for
// offset 0. $msec ignores the offset.
TEST(RenderAccessLine, TimeValues) {
  const LogFormat format = parse_log_format("$time_iso8601|$time_local|$msec");
  struct Case {
    system_clock::time_point now;
    int offset;
    std::string expected;
  };
  // A time point from whole seconds plus milliseconds.
  const auto at = [](std::int64_t s, int ms) {
    return system_clock::time_point{seconds{s}} + milliseconds{ms};
  };
  // For -30 * 60 the magnitude is 1800 seconds: 0 hours and 30 minutes behind a "-" sign, giving
  // "-00:30". At -1 second format_msec sees a negative count and returns empty text.
  const Case cases[] = {
      {kNow, 0, "2024-03-05T14:07:09Z|2024-03-05T14:07:09+00:00|1709647629.045"},
      {kNow, 5 * 3600 + 1800,
       "2024-03-05T19:37:09+05:30|2024-03-05T19:37:09+05:30|1709647629.045"},
      {kNow, -8 * 3600, "2024-03-05T06:07:09-08:00|2024-03-05T06:07:09-08:00|1709647629.045"},
      // The local date rolls over into the next day, month and past a leap day.
      {at(1709249400, 500), 3600,
       "2024-03-01T00:30:00+01:00|2024-03-01T00:30:00+01:00|1709249400.500"},
      {at(1709249400, 0), -30 * 60,
       "2024-02-29T23:00:00-00:30|2024-02-29T23:00:00-00:30|1709249400.000"},
      {at(0, 999), 0, "1970-01-01T00:00:00Z|1970-01-01T00:00:00+00:00|0.999"},
      // No milliseconds before the epoch; the clock texts still work.
      {at(-1, 0), 0, "1969-12-31T23:59:59Z|1969-12-31T23:59:59+00:00|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Empty values keep request data out of the time fields.
    EXPECT_EQ(render_access_line(format, {}, std::nullopt, c.now, c.offset), c.expected);
  }
}

// $unknown and $foo resolve to Var::Other and are looked up among the recorded headers.
// $http_user_agent matches the recorded "User-Agent" because header names compare
// case-insensitively in ASCII. $http_referer was not recorded, so it renders as "-".
TEST(RenderAccessLine, MissingAndLookedUpValues) {
  const LogFormat format = parse_log_format(
      "$remote_addr $remote_user $request $request_method $request_uri $status $http_referer "
      "$http_user_agent $unknown $foo");
  EXPECT_EQ(render_access_line(format, {}, std::nullopt, kNow, 0), "- - - - - - - - - -");

  LogValues values = completed_get();
  values.remote_user = "alice";
  // Header names match whatever their case; a recorded header is also a value of its own name.
  values.headers = {{"User-Agent", "curl/8"}, {"foo", "bar"}};
  EXPECT_EQ(render_access_line(format, values, std::nullopt, kNow, 0),
            "10.0.0.5 alice GET /a GET /a 200 - curl/8 - bar");

  // A value that was recorded empty is not missing.
  values.remote_user = "";
  EXPECT_EQ(render_access_line(parse_log_format("[$remote_user]"), values, std::nullopt, kNow, 0),
            "[]");
}

// The error is appended after a space even when the format has no $log_level. Control bytes in it
// become "\x" escapes, so "\n" is written as "\x0a".
TEST(RenderAccessLine, ErrorAfterAFormatWithoutLevel) {
  EXPECT_EQ(render_access_line(parse_log_format("$status"), {}, "boom", kNow, 0), "- boom");
  // A line break in an error (it may quote a decoded path) cannot start a forged line.
  EXPECT_EQ(render_access_line(parse_log_format("$status"), {}, "bad `a\nINFO - x\r`", kNow, 0),
            "- bad `a\\x0aINFO - x\\x0d`");
}

// Binary mode reads the bytes exactly as written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The empty format in the first call writes nothing, so the file starts with the second call's
// line.
TEST(WriteAccessLog, WritesOneRecordPerLine) {
  char dir_template[] = "/tmp/tovu_access_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path log_file = dir / "access.log";
  init_process_log(log_file);

  write_access_log({}, completed_get(), std::nullopt);
  write_access_log(parse_log_format("$log_level $status"), completed_get(), std::nullopt);
  write_access_log(parse_log_format("$log_level $status"), completed_get(), "oops");
  write_access_log(parse_log_format("$time_iso8601 $time_local $msec"), {}, std::nullopt);

  init_process_log(std::nullopt);
  const std::string content = read_file(log_file);
  std::filesystem::remove_all(dir);

  // The error line reads ERROR and has " oops" appended after the rendered format.
  const std::string prefix = "INFO 200\nERROR 200 oops\n";
  ASSERT_TRUE(content.starts_with(prefix)) << content;
  ASSERT_TRUE(content.ends_with("\n")) << content;
  std::istringstream fields(content.substr(prefix.size()));
  std::string iso8601, local, msec, rest;
  // Splitting on white space must leave nothing after the three time fields.
  fields >> iso8601 >> local >> msec >> rest;
  EXPECT_TRUE(rest.empty()) << content;
  // Digits become 9 so that only the shape of the clock texts is compared.
  const auto shape = [](std::string s) {
    for (char& c : s) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
    return s;
  };
  const std::string date_time = "9999-99-99T99:99:99";
  // The offset depends on the machine's time zone, so only the shape is checked, with either sign.
  EXPECT_TRUE(shape(local) == date_time + "+99:99" || shape(local) == date_time + "-99:99") << local;
  EXPECT_EQ(iso8601.substr(0, 19), local.substr(0, 19));
  // $time_iso8601 shares the date and time with $time_local and ends in "Z" exactly when the
  // offset is "+00:00".
  EXPECT_EQ(iso8601.substr(19), local.substr(19) == "+00:00" ? "Z" : local.substr(19));
  // $msec is whole seconds, a dot, then exactly three digits.
  EXPECT_EQ(shape(msec), std::string(msec.size() - 4, '9') + ".999") << msec;
}

}  // namespace
}  // namespace tovu::http_logger
