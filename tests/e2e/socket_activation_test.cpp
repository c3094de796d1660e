// Socket activation: started with a listening socket that a service manager holds (here
// systemd-socket-activate, with a shell that starts tovu again whenever it exits, as systemd does on
// a restart), tovu serves that socket, and a restart under a stream of new connections refuses
// none of them: they wait in the socket's queue for the next process.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tovu::e2e {
namespace {

const char* kActivator = "/usr/bin/systemd-socket-activate";

// The one child of |parent| (the tovu the shell started), 0 when there is none.
pid_t child_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

TEST(SocketActivation, ARestartRefusesNoConnection) {
  if (::access(kActivator, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
  TempDir dir;
  fs::create_directory(dir.path() / "root");
  const fs::path stop_file = dir.path() / "stop";
  const std::uint16_t port = free_port();
  // LISTEN_PID must name tovu itself: the inner shell sets it to its own id and becomes tovu.
  const std::string loop = "while [ ! -e '" + stop_file.string() + "' ]; do sh -c 'export LISTEN_PID=$$; exec \"$0\" \"$1\"' '" +
                           std::string(TOVU_BINARY) + "' '" + (dir.path() / "root").string() + "'; done";
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const fs::path out = dir.path() / "out.txt";
  const pid_t activator = ::fork();
  if (activator == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(out.c_str(), "a", stderr);
    ::execl(kActivator, kActivator, "-l", listen.c_str(), "/bin/sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(activator, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::string first_failure;
  std::thread clients([&] {
    const std::string url = "http://" + listen + "/__tovu__/health";
    while (!stop.load()) {
      try {
        if (http_get(url).status == 200) {
          ++answered;
          continue;
        }
      } catch (const std::exception& e) {
        // Until the first answer the activator may not be listening yet.
        if (answered.load() == 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        if (first_failure.empty()) first_failure = e.what();
      }
      ++refused;
    }
  });
  const auto wait_answers = [&](int more) {
    const int target = answered.load() + more;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (answered.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return answered.load() >= target;
  };

  ASSERT_TRUE(wait_answers(20)) << read_file(out);
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    const pid_t serving = child_of(activator);
    ASSERT_GT(serving, 0);
    ::kill(serving, SIGTERM);
    // A new process took over and answers.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while ((child_of(activator) == serving || child_of(activator) == 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_NE(child_of(activator), serving);
    EXPECT_TRUE(wait_answers(20)) << read_file(out);
  }
  stop = true;
  clients.join();

  write_file(stop_file, "");
  if (const pid_t serving = child_of(activator)) ::kill(serving, SIGTERM);
  int status = 0;
  ::waitpid(activator, &status, 0);
  EXPECT_EQ(refused.load(), 0) << first_failure << "\n" << read_file(out);
  // The process serving the passed socket announced where it is.
  EXPECT_NE(read_file(out).find("Listening on http://" + listen + "/"), std::string::npos) << read_file(out);
}

}  // namespace
}  // namespace tovu::e2e
