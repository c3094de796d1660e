// Start-up and shutdown of the real binary: what it announces, how it fails, how it ends.

#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

TEST(Announce, PrintsOneUrlForOneLoopbackAddress) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  const Case cases[] = {
      {{}, "/"},
      {{"--path-prefix", "files"}, "/files/"},
      {{"--path-prefix", "/files/2024/"}, "/files/2024/"},
      {{"--path-prefix", "my docs"}, "/my%20docs/"},
      {{"--path-prefix", "///"}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Server server({.args = c.args});
    EXPECT_EQ(server.out(), "Listening on " + server.url(c.path) + "\n");
    EXPECT_EQ(server.err(), "");
  }
}

TEST(Announce, PortAndPrefixComeFromTheEnvironment) {
  // The harness passes -p itself, so only the prefix can come from the environment here; the
  // command line must still win for the port.
  Server server({.env = {{"TOVU_PATH_PREFIX", "pub"}, {"TOVU_PORT", "1"}}});
  EXPECT_EQ(server.out(), "Listening on " + server.url("/pub/") + "\n");
}

TEST(Version, PrintsNameAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const RunResult run = run_to_completion({flag});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "tovu 0.47.0\n");
  }
}

TEST(UsageError, EndsWithTheParserStatusBeforeServing) {
  TempDir dir;
  const std::string port = std::to_string(free_port());
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"},
      {"--port", "http"},
      {"--compress", "fast"},
      {"--auth-method", "ntlm"},
      {"--no-such-option"},
      {"--port"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    std::vector<std::string> full = {"-b", "127.0.0.1"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(dir.path().string());
    const RunResult run = run_to_completion(full);
    EXPECT_NE(run.exit_status, 0);
    EXPECT_NE(run.exit_status, 1);
    EXPECT_LT(run.exit_status, 128) << "killed by a signal";
    EXPECT_EQ(run.out.find("Listening on"), std::string::npos);
    EXPECT_NE(run.err, "");
  }
}

TEST(UsageError, FlagEnvironmentValueMustBeBoolean) {
  TempDir dir;
  const RunResult run =
      run_to_completion({"-b", "127.0.0.1", "-p", std::to_string(free_port()), dir.path().string()},
                        {{"TOVU_ALLOW_UPLOAD", "1"}});
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.exit_status, 1);
  EXPECT_EQ(run.out.find("Listening on"), std::string::npos);
}

// Every fatal start-up failure: status 1, "Error: " and the message on stderr, nothing announced.
TEST(StartupError, EndsWithStatusOneAndTheMessage) {
  TempDir dir;
  fs::create_directory(dir.path() / "root");
  const std::string root = (dir.path() / "root").string();
  PortHolder taken;
  const std::string taken_port = std::to_string(taken.port());
  const std::string free = std::to_string(free_port());
  const std::string log_path = (dir.path() / "no-such-dir" / "tovu.log").string();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string first_line;  // after "Error: "
    bool has_cause;
  };
  const Case cases[] = {
      {"host name as bind address",
       {"-b", "localhost", "-p", free, root},
       "Invalid bind address `localhost`",
       false},
      {"every invalid bind address named",
       {"-b", "a,127.0.0.1", "-b", "b", "-p", free, root},
       "Invalid bind address `a,b`",
       false},
      {"port in use",
       {"-b", "127.0.0.1", "-p", taken_port, root},
       "Failed to bind `127.0.0.1:" + taken_port + "`",
       true},
      {"missing serve path, named as typed",
       {"-b", "127.0.0.1", "-p", free, "no-such-dir/x"},
       "Path `no-such-dir/x` doesn't exist",
       false},
      {"log file in a missing directory",
       {"-b", "127.0.0.1", "-p", free, "--log-file", log_path, root},
       "Failed to init logger, Failed to open the log file at '" + log_path + "'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_to_completion(c.args, {}, dir.path());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out.find("Listening on"), std::string::npos) << run.out;
    const std::string expected = "Error: " + c.first_line + "\n";
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
    if (c.has_cause) {
      // The operating-system error follows as a cause, its wording the platform's.
      EXPECT_EQ(run.err.substr(expected.size(), 16), "\nCaused by:\n    ") << run.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-dir"));
}

// The first address binds (all of 127/8 is loopback), the second is taken: the listener already
// open must not keep the process serving.
TEST(StartupError, BindFailureAfterAnEarlierListenerStillEndsTheProcess) {
  TempDir dir;
  PortHolder taken;
  const std::string port = std::to_string(taken.port());
  const RunResult run =
      run_to_completion({"-b", "127.0.0.2,127.0.0.1", "-p", port, dir.path().string()});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out.find("Listening on"), std::string::npos);
  EXPECT_NE(run.err.find("Error: Failed to bind `127.0.0.1:" + port + "`"), std::string::npos)
      << run.err;
}

class Shutdown : public ::testing::TestWithParam<int> {};

// The server ends cleanly on the signal even with connections open: one idle after a finished
// request, one stuck halfway through a request head.
TEST_P(Shutdown, EndsWithStatusZeroWithConnectionsOpen) {
  Server server;
  RawConnection idle(server.port());
  idle.send("GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.read_response().status, 200);
  RawConnection partial(server.port());
  partial.send("GET /__tovu__/health HTTP/1.1\r\nHo");

  EXPECT_EQ(server.stop(GetParam()), 0) << server.err();
  EXPECT_TRUE(idle.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "Sigint" : "Sigterm";
                         });


// Connections the server closed linger in TIME-WAIT on its port for a minute; a restart must bind
// at once all the same, whether the server stopped cleanly with a keep-alive client or was killed
// in the middle of a download. Another server still listening there must still make it fail.
TEST(Restart, BindsAtOnceAfterAStopButNotBesideALiveServer) {
  TempDir dir;
  write_file(dir.path() / "big.bin", std::string(32 << 20, 'x'));
  const std::uint16_t port = free_port();
  ServerConfig config;
  config.port = port;
  config.pass_serve_path = false;
  config.args = {dir.path().string()};
  {
    Server first(config);
    RawConnection idle(first.port());
    idle.send("GET /__tovu__/health HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(idle.read_response().status, 200);
    ASSERT_EQ(first.stop(SIGTERM), 0) << first.err();
    EXPECT_TRUE(idle.wait_closed());
  }
  {
    SCOPED_TRACE("restart after SIGTERM with a keep-alive client");
    Server second(config);
    RawConnection download(second.port());
    download.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the answer is on its way; this client reads none of it
    second.stop(SIGKILL);
  }
  SCOPED_TRACE("restart after SIGKILL during a download");
  Server third(config);
  EXPECT_EQ(http_get(third.url("/__tovu__/health")).status, 200);

  const RunResult beside = run_to_completion({"-b", "127.0.0.1", "-p", std::to_string(port), dir.path().string()});
  EXPECT_EQ(beside.exit_status, 1);
  EXPECT_NE(beside.err.find("Error: Failed to bind `127.0.0.1:" + std::to_string(port) + "`"), std::string::npos)
      << beside.err;
}

}  // namespace
}  // namespace tovu::e2e
