#include "main/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

#include <openssl/crypto.h>

#include "args/options.hpp"
#include "auth/digest.hpp"
#include "http_logger/process_log.hpp"
#include "main/announce.hpp"
#include "main/listener.hpp"
#include "main/runtime.hpp"
#include "main/socket_activation.hpp"
#include "main/watchdog.hpp"
#include "server/downloads/file_cache.hpp"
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

// Waits until |done| holds or |timeout| has passed. False when another stop signal came first.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds timeout, const sigset_t& stop_signals) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) break;
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50));
    const timespec pause{0, static_cast<long>(step.count())};
    if (sigtimedwait(&stop_signals, nullptr, &pause) > 0) return false;
  }
  return true;
}

// The stop a service manager asks for: no new connections, GOAWAY and closed idle connections,
// requests in flight finishing for up to |timeout|. What is still running then is cut, and its
// clean-up (an unfinished upload's work file) gets a second to run before the process ends. A
// second signal ends the wait at once.
void drain(Runtime& runtime, const std::function<void()>& stop_accepting, std::chrono::seconds timeout,
           std::atomic<bool>& running, const sigset_t& stop_signals) {
  stop_accepting();
  // Each worker starts the connections it was just handed before it drains, so they are counted.
  runtime.on_each_worker(drain_connections);
  if (!wait_until([] { return open_connections() == 0; }, timeout, stop_signals)) return;
  if (open_connections() == 0) return;
  running.store(false, std::memory_order_relaxed);
  runtime.on_each_worker(cut_connections);
  wait_until([] { return open_connections() == 0; }, std::chrono::milliseconds(900), stop_signals);
}

// Replicas that read the same file accept each other's Digest nonces.
void load_nonce_secret(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    throw StartupError("Failed to read nonce secret file `" + path.string() + "`",
                       {std::error_code(errno, std::generic_category()).message()});
  }
  // Fewer bytes than a random secret of our own would be guessable.
  if (bytes.size() < 16) {
    throw StartupError("Nonce secret file `" + path.string() + "` must hold at least 16 bytes");
  }
  auth::use_nonce_secret(auth::nonce_secret_from(bytes));
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

int serve(const args::ParsedArgs& parsed, const sigset_t& stop_signals) {
  args::Settings settings = args::resolve_settings(parsed);
  // Started by socket activation: the sockets the service manager holds are served, so a restart
  // refuses no connection (they wait in the socket's queue for the next process).
  const std::vector<int> activated = take_activated_sockets();
  if (!activated.empty()) {
    ActivatedAddrs passed = activated_addrs(activated);
    settings.bind_addrs = std::move(passed.addrs);
    settings.port = passed.port;
  }
  if (settings.nonce_secret_file) load_nonce_secret(*settings.nonce_secret_file);
  http_logger::init_process_log(settings.log_file);
  auto announce = announce_addrs(settings.bind_addrs);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::string text = listening_urls(settings, announce);

  raise_open_file_limit();
  const std::chrono::seconds shutdown_timeout(settings.shutdown_timeout);
  const unsigned workers = usable_cpu_count();
  server::set_file_cache_workers(workers);
  Runtime runtime(workers);
  const ListenerControls controls = serve_listeners(std::move(settings), running, runtime, activated);
  runtime.start();
  write_all(STDOUT_FILENO, text + "\n");

  sigset_t waited = stop_signals;
  sigaddset(&waited, SIGHUP);
  int signal_number = 0;
  for (;;) {
    if (sigwait(&waited, &signal_number) != 0) continue;
    if (signal_number != SIGHUP) break;
    // What a renewed certificate or a rotated log needs, without a restart that would cut
    // transfers in flight.
    if (auto failure = http_logger::reopen_process_log()) {
      http_logger::write_record(http_logger::Level::Error, "tovu::server", *failure);
    }
    if (controls.reload_tls) controls.reload_tls();
  }
  if (signal_number == SIGTERM) drain(runtime, controls.stop_accepting, shutdown_timeout, *running, stop_signals);
  running->store(false, std::memory_order_relaxed);
  // Open transfers are cut: the workers stop where they are, blocking work already running ends.
  runtime.stop();
  std::_Exit(0);
}

}  // namespace

int run_main(int argc, char** argv) {
  // Ctrl+C, SIGTERM and SIGHUP are taken by the main thread with sigwait; every thread started later
  // inherits the blocked mask, so the signal never interrupts a worker.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // SIGHUP (reload) is taken the same way; it is no stop signal, so it never cuts a drain short.
  sigset_t blocked = stop_signals;
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // A peer that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);

  auto parsed = args::parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<args::ParsedArgs>(parsed);

  if (options.man_page) {
    std::cout << args::man_page() << std::flush;
    if (std::cout) return 0;
    std::cerr << "Error: failed to write the manual page\n";
    return 1;
  }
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
