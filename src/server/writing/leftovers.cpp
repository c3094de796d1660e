/*
 * Finds and deletes work files that have gone unwritten for longer than an age threshold anywhere
 * under the served root. leftover_age turns the stall timeout into that threshold, and
 * is_abandoned_work_file judges one entry by its name and modification time. sweep_leftovers walks
 * the tree depth first, holding one open folder per level, and passes each name and time to that
 * judgement. start_leftover_sweeps runs the walk on the pool at once and again after every
 * interval, until the shared running flag turns false, which also cuts a walk short.
 */
#include "server/writing/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_logger/process_log.hpp"
#include "server/paths/work_files.hpp"

namespace asio = boost::asio;

namespace tovu::server {

namespace {

// Worked example: a stall timeout of 600 s gives 6000 s, while one of 60 s gives 600 s, below
// kMinimumAge, so an hour is used.
constexpr std::uint32_t kStallFactor = 10;
constexpr std::chrono::seconds kMinimumAge = std::chrono::hours(1);
// Each level of the walk holds one open folder: a tree deeper than this is not followed further,
// so a pathological tree cannot take the process's descriptors.
constexpr std::size_t kMaxDepth = 128;

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// Returns an empty Dir when the entry cannot be opened as a folder, and O_NOFOLLOW makes a link
// fail here rather than be entered. Once fdopendir succeeds, the stream owns the descriptor and
// closedir closes it.
Dir open_folder(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, ::closedir};
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return {dir, ::closedir};
}

bool is_dot_or_dot_dot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

}  // namespace

std::chrono::seconds leftover_age(std::uint32_t stall_seconds) {
  return std::max<std::chrono::seconds>(std::chrono::seconds(std::uint64_t{stall_seconds} * kStallFactor), kMinimumAge);
}

bool is_abandoned_work_file(std::string_view name, const struct timespec& mtime, const struct timespec& now,
                            std::chrono::seconds age) {
  if (!is_work_file_name(name)) return false;
  // Whole seconds are precise enough for ages of an hour and more; a partial second counts as
  // not yet passed.
  const std::int64_t idle = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(mtime.tv_sec) -
                            (now.tv_nsec < mtime.tv_nsec ? 1 : 0);
  // Example: now 1000000.5 s and mtime 996400.500000001 s give 3600 - 1 = 3599, short of an hour.
  // An mtime in the future gives a negative idle and never qualifies.
  return idle >= static_cast<std::int64_t>(age.count());
}

std::size_t sweep_leftovers(int root_fd, const struct timespec& now, std::chrono::seconds age,
                            const std::atomic<bool>& running) {
  std::size_t removed = 0;
  std::vector<Dir> stack;
  // Opening "." through root_fd gives the walk its own descriptor, so the caller's root_fd stays
  // open and remains the caller's to close.
  stack.push_back(open_folder(root_fd, "."));
  if (!stack.back()) return 0;
  while (!stack.empty() && running.load(std::memory_order_relaxed)) {
    DIR* dir = stack.back().get();
    errno = 0;
    const dirent* entry = ::readdir(dir);
    // A null entry, at the end of a folder or on a read error, drops that folder and closes its
    // descriptor.
    if (!entry) {
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (is_dot_or_dot_dot(name)) continue;
    const int dir_fd = ::dirfd(dir);
    const bool candidate = is_work_file_name(name);
    // Only work-file names and possible folders need a stat; DT_UNKNOWN comes from file systems
    // that do not report a type.
    if (!candidate && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    // Because links are not followed, a link is neither a folder nor a regular file below, so it
    // is neither entered nor removed.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (stack.size() >= kMaxDepth) continue;
      if (Dir child = open_folder(dir_fd, name)) stack.push_back(std::move(child));
      continue;
    }
    if (candidate && S_ISREG(st.st_mode) && is_abandoned_work_file(name, st.st_mtim, now, age) &&
        ::unlinkat(dir_fd, name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

void start_leftover_sweeps(asio::thread_pool& pool, std::filesystem::path root, std::chrono::seconds age,
                           std::shared_ptr<std::atomic<bool>> running) {
  // The values are lambda parameters, not captures, so the coroutine frame keeps its own copies
  // after the temporary lambda is gone.
  auto loop = [](std::filesystem::path root, std::chrono::seconds age,
                 std::shared_ptr<std::atomic<bool>> running) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool warned = false;
    while (running->load(std::memory_order_relaxed)) {
      // The root is opened afresh each time: whatever it is now is what the server serves.
      const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root_fd >= 0) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        sweep_leftovers(root_fd, now, age, *running);
        ::close(root_fd);
      } else if (!warned) {
        warned = true;
        http_logger::write_record(http_logger::Level::Warn, "tovu::server",
                                  "Cannot look for abandoned upload files in `" + root.string() + "`");
      }
      timer.expires_after(kLeftoverSweepInterval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(pool, loop(std::move(root), age, std::move(running)), asio::detached);
}

}  // namespace tovu::server
