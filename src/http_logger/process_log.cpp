#include "http_logger/process_log.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "util/startup_error.hpp"

namespace tovu::http_logger {

namespace {

// Lines go out with write(2) on the descriptor itself: nothing is buffered, so a line is never
// split across writes by a library buffer, and each line is written at once. The log file is
// opened with O_APPEND, and the kernel makes each such write to a regular file one uninterrupted
// append, so lines from many threads stay whole without a lock of our own (a lock here made the
// worker threads queue behind each other's disk writes).
struct ProcessLog {
  std::mutex reinit_mutex;        // only start-up (and tests) switch the target, or a reopen
  std::atomic<int> file_fd{-1};
  std::optional<std::filesystem::path> path;  // guarded by reinit_mutex
};

ProcessLog& process_log() {
  static ProcessLog log;
  return log;
}

// Usually one write; a short write or an interruption goes on with the rest. Failures drop the
// line: there is nobody to tell.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A worker thread that serves many connections finishes several requests for each time it waits
// for the network. Their lines are gathered and written together once the thread has run what was
// ready, which saves a write(2) per request when the server is busy and delays a line by no more
// than one turn of the thread's event loop. A batch never exceeds PIPE_BUF, so a batch written to
// a pipe is never interleaved with another thread's lines.
constexpr std::size_t kBatchLimit = 4096;

struct LineBatch {
  void (*schedule_flush)(void*) = nullptr;
  void* schedule_arg = nullptr;
  bool flush_scheduled = false;
  int fd = -1;
  std::string text;

  void flush() {
    if (!text.empty()) write_line(fd, text);
    text.clear();
  }
  ~LineBatch() { flush(); }
};

thread_local LineBatch line_batch;

}  // namespace

void init_process_log(const std::optional<std::filesystem::path>& log_file) {
  int fd = -1;
  if (log_file) {
    fd = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      const std::error_code error(errno, std::system_category());
      throw StartupError("Failed to init logger, Failed to open the log file at '" +
                             log_file->string() + "'",
                         std::vector<std::string>{error.message()});
    }
  } else {
    // A closed standard output must drop log lines, not end the server with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  ProcessLog& log = process_log();
  std::lock_guard lock(log.reinit_mutex);
  log.path = log_file;
  int old = log.file_fd.exchange(fd, std::memory_order_acq_rel);
  if (old >= 0) ::close(old);
}

std::optional<std::string> reopen_process_log() {
  ProcessLog& log = process_log();
  std::lock_guard lock(log.reinit_mutex);
  const int current = log.file_fd.load(std::memory_order_acquire);
  if (!log.path || current < 0) return std::nullopt;
  const int fresh = ::open(log.path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fresh < 0) {
    return "Failed to reopen the log file at '" + log.path->string() + "', " +
           std::error_code(errno, std::system_category()).message();
  }
  // The new file takes the old descriptor's number: a writer that holds the number (a batch
  // waiting for its turn, a write about to start) writes to one file or the other, never to a
  // closed or reused descriptor, and no line is dropped in between.
  const int moved = ::dup3(fresh, current, O_CLOEXEC);
  const int saved_errno = errno;
  ::close(fresh);
  if (moved < 0) {
    return "Failed to reopen the log file at '" + log.path->string() + "', " +
           std::error_code(saved_errno, std::system_category()).message();
  }
  return std::nullopt;
}

bool accepts_level(Level level) {
  return level == Level::Error || level == Level::Warn || level == Level::Info;
}

void write_record(Level level, std::string_view /*target*/, std::string_view message) {
  if (!accepts_level(level)) return;
  std::string line;
  line.reserve(message.size() + 1);
  line += message;
  line += '\n';
  write_record_line(level, line);
}

void write_record_line(Level level, std::string_view line) {
  if (!accepts_level(level)) return;
  int fd = process_log().file_fd.load(std::memory_order_acquire);
  if (fd < 0) fd = level == Level::Info ? STDOUT_FILENO : STDERR_FILENO;
  LineBatch& batch = line_batch;
  if (!batch.schedule_flush) {
    write_line(fd, line);
    return;
  }
  // Lines keep their order: a line for another target, or one that would overfill the batch,
  // sends what is gathered first.
  if (batch.fd != fd || batch.text.size() + line.size() > kBatchLimit) batch.flush();
  if (line.size() > kBatchLimit) {
    write_line(fd, line);
    return;
  }
  batch.fd = fd;
  batch.text += line;
  if (!batch.flush_scheduled) {
    batch.flush_scheduled = true;
    batch.schedule_flush(batch.schedule_arg);
  }
}

void batch_lines_on_this_thread(void (*schedule_flush)(void*), void* arg) {
  LineBatch& batch = line_batch;
  batch.flush();
  batch.schedule_flush = schedule_flush;
  batch.schedule_arg = arg;
  batch.flush_scheduled = false;
  batch.text.reserve(kBatchLimit);
}

void flush_line_batch() {
  LineBatch& batch = line_batch;
  batch.flush_scheduled = false;
  batch.flush();
}

}  // namespace tovu::http_logger
