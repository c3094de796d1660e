/*
 * Runs one single-threaded io_context per worker, each kept alive by a work guard, plus a pool for
 * blocking work. The constructor sizes both, start launches one thread per context that batches
 * log lines and runs its loop, next_worker hands out contexts round-robin, and stop ends the loops
 * and joins the threads before draining the pool.
 */
#include "main/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <latch>

#include <boost/asio/post.hpp>

#include "http_logger/process_log.hpp"
#include "main/watchdog.hpp"

namespace tovu {

namespace {
// File-system calls block; a few more threads than cores keeps slow disks from queueing everything.
unsigned blocking_threads(unsigned workers) { return std::max(4u, workers * 2); }
}  // namespace

// The pool is sized before the worker count is clamped: 8 workers give 16 blocking threads, while
// 0 or 1 give 4.
Runtime::Runtime(unsigned workers) : blocking_pool_(blocking_threads(workers)) {
  workers = std::max(1u, workers);
  for (unsigned i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without the guard run() would return as soon as the queue emptied; only stop() ends it.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::next_worker() {
  // The relaxed counter only spreads load; the modulo keeps the index in range even after it
  // wraps.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::start() {
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      // Access lines of the requests one turn of the loop finishes go out in one write.
      http_logger::batch_lines_on_this_thread(
          [](void* context) {
            boost::asio::post(*static_cast<boost::asio::io_context*>(context), [] { http_logger::flush_line_batch(); });
          },
          c);
      start_watch_sweep(*c);
      c->run();
      http_logger::flush_line_batch();
    });
  }
}

void Runtime::on_each_worker(void (*fn)()) {
  std::latch done(static_cast<std::ptrdiff_t>(contexts_.size()));
  for (auto& ctx : contexts_) {
    boost::asio::post(*ctx, [fn, &done] {
      fn();
      done.count_down();
    });
  }
  done.wait();
}

void Runtime::stop() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  blocking_pool_.stop();
  blocking_pool_.join();
}

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tovu
