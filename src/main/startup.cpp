#include "main/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "args/options.hpp"
#include "http_logger/process_log.hpp"
#include "main/announce.hpp"
#include "main/listener.hpp"
#include "main/runtime.hpp"
#include "util/startup_error.hpp"

namespace tovu {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every connection and every open file takes a descriptor. The soft limit most sessions start
// with (1,024) would let a few hundred slow clients lock everyone else out, so take all the hard
// limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && wanted > (rlim_t{1} << 20)) {
    limit.rlim_cur = rlim_t{1} << 20;  // an unlimited hard limit still has the kernel's cap
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int serve(const args::ParsedArgs& parsed, const sigset_t& stop_signals) {
  args::Settings settings = args::resolve_settings(parsed);
  http_logger::init_process_log(settings.log_file);
  auto announce = announce_addrs(settings.bind_addrs);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::string text = listening_urls(settings, announce);

  raise_open_file_limit();
  Runtime runtime(usable_cpu_count());
  serve_listeners(std::move(settings), running, runtime);
  runtime.start();
  write_all(STDOUT_FILENO, text + "\n");

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  running->store(false, std::memory_order_relaxed);
  // Open transfers are cut: the workers stop where they are, blocking work already running ends.
  runtime.stop();
  std::_Exit(0);
}

}  // namespace

int run_main(int argc, char** argv) {
  // Ctrl+C and SIGTERM are taken by the main thread with sigwait; every thread started later
  // inherits the blocked mask, so the signal never interrupts a worker.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);

  auto parsed = args::parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<args::ParsedArgs>(parsed);

  if (options.completions) {
    std::string script = args::completion_script(*options.completions);
    std::cout << script;
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "failed to write completion file\n";
      std::abort();
    }
    return 0;
  }

  try {
    return serve(options, stop_signals);
  } catch (const StartupError& e) {
    write_all(STDERR_FILENO, format_fatal(e));
    return 1;
  }
}

}  // namespace tovu
