#include "util/blocking.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tovu {
namespace {

namespace asio = boost::asio;

// A blocking call that ran on the request's thread would stall every connection of that thread:
// it must run on a thread of the pool, and the caller must carry on where it was.
TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::thread::id io_thread, ran_on, resumed_on;
  auto work = [&]() -> asio::awaitable<int> {
    io_thread = std::this_thread::get_id();
    const int value = co_await run_blocking(pool, [&] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
    resumed_on = std::this_thread::get_id();
    bool thrown = false;
    try {
      co_await run_blocking(pool, [] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      thrown = std::this_thread::get_id() == io_thread;
    }
    EXPECT_TRUE(thrown) << "the failure comes back to the caller's thread";
    co_return value;
  };
  auto result = asio::co_spawn(io, work(), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 7);
  EXPECT_NE(ran_on, io_thread);
  EXPECT_EQ(resumed_on, io_thread);
  pool.join();
}

}  // namespace
}  // namespace tovu
