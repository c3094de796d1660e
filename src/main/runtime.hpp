#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tovu {

// One io_context per worker thread, so a connection and all its requests live on one thread and
// need no locking; accepted sockets are spread over the workers round-robin. Blocking file-system
// work goes to a separate pool.
class Runtime {
 public:
  explicit Runtime(unsigned workers);
  ~Runtime();

  // The context the listeners accept on.
  boost::asio::io_context& acceptor_context() { return *contexts_.front(); }
  // The context for the next accepted connection.
  boost::asio::io_context& next_worker();
  boost::asio::thread_pool& blocking_pool() { return blocking_pool_; }

  void start();
  // Runs |fn| once on every worker thread, after what was handed to it before, and returns when
  // all have. Not from a worker thread.
  void on_each_worker(void (*fn)());
  // Stops the workers (pending work is dropped) and waits for blocking work already running.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
  boost::asio::thread_pool blocking_pool_;
};

// The logical processors this process may run on (its affinity mask), at least 1.
unsigned usable_cpu_count();

}  // namespace tovu
