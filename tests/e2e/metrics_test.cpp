// Counters at /__tovu__/metrics: off unless asked for, the Prometheus text format as promtool reads
// it, counts that match the requests sent, and readable with auth rules only by a user whose rule
// covers the whole tree.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

// The samples of an exposition: "name{labels}" to value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  for (const auto& line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::string requests(const char* method, const char* status_class) {
  return std::string("tovu_requests_total{method=\"") + method + "\",status=\"" + status_class + "\"}";
}

TEST(Metrics, AreOffUnlessAskedFor) {
  Server server;
  EXPECT_EQ(http_get(server.url("/__tovu__/metrics")).status, 404);
}

TEST(Metrics, CountAKnownSequenceOfRequestsInTheTextFormat) {
  Server server({.args = {"--metrics", "--allow-upload"}});
  write_file(server.root() / "a.txt", "hello");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(server.url("/a.txt")).status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(http_get(server.url("/missing")).status, 404);
  EXPECT_EQ(http_method("HEAD", server.url("/a.txt")).status, 200);
  EXPECT_EQ(http({.method = "PUT", .url = server.url("/up.txt"), .body = std::string(1000, 'u')}).status, 201);
  EXPECT_EQ(http_method("BREW", server.url("/")).status, 405);

  const HttpResponse answer = http_get(server.url("/__tovu__/metrics"));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto values = samples(answer.body);
  EXPECT_EQ(values.at(requests("GET", "2xx")), 3);
  EXPECT_EQ(values.at(requests("GET", "4xx")), 2);
  EXPECT_EQ(values.at(requests("HEAD", "2xx")), 1);
  EXPECT_EQ(values.at(requests("PUT", "2xx")), 1);
  EXPECT_EQ(values.at(requests("other", "4xx")), 1);
  EXPECT_EQ(values.at(requests("GET", "5xx")), 0);
  EXPECT_EQ(values.at("tovu_uploads_in_progress"), 0);
  // The request reading them is open; the earlier connections may still be closing.
  EXPECT_GE(values.at("tovu_open_connections{protocol=\"http1\",tls=\"false\"}"), 1);
  EXPECT_EQ(values.at("tovu_open_connections{protocol=\"http2\",tls=\"false\"}"), 0);
  EXPECT_GT(values.at("tovu_received_bytes_total"), 1000);
  EXPECT_GT(values.at("tovu_sent_bytes_total"), 0);
  EXPECT_GT(values.at("process_start_time_seconds"), 1.7e9);
  EXPECT_GE(values.at("tovu_kept_file_lookups_total{result=\"hit\"}") +
                values.at("tovu_kept_file_lookups_total{result=\"miss\"}"),
            1);

  // Reading them is itself a request, counted for the next reader.
  const auto again = samples(http_get(server.url("/__tovu__/metrics")).body);
  EXPECT_EQ(again.at(requests("GET", "2xx")), 4);

  const fs::path file = server.work_dir() / "metrics.txt";
  write_file(file, answer.body);
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string command = "promtool check metrics < '" + file.string() + "' > '" + file.string() + ".out' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(file.string() + ".out");
  EXPECT_EQ(read_file(file.string() + ".out"), "");
}

TEST(Metrics, WithRulesOnlyAUserWithARuleOnTheRootReadsThem) {
  Server server({.args = {"--metrics", "-a", "admin:secret@/:ro", "-a", "reader:secret@/pub", "-a", "@/pub"}});
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  // admin:secret and reader:secret in Basic.
  const Case cases[] = {
      {"anonymous", {}, 401},
      {"reader", {"Authorization: Basic cmVhZGVyOnNlY3JldA=="}, 403},
      {"admin", {"Authorization: Basic YWRtaW46c2VjcmV0"}, 200},
      {"wrong password", {"Authorization: Basic YWRtaW46d3Jvbmc="}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = http({.url = server.url("/__tovu__/metrics"), .headers = c.headers});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.find("tovu_requests_total") != std::string::npos, c.status == 200);
  }
}

}  // namespace
}  // namespace tovu::e2e
