#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovu {

// Runs |fn| on a thread of |pool| while the calling coroutine waits, then resumes it on its own
// executor. For calls that wait on the disk for long (flushing to stable storage): a request's
// thread serves many connections and must not sit in them.
//
// The coroutine is moved by posting a completion bound to the pool's executor: a completion
// posted to the pool with the plain use_awaitable token is handed back to the coroutine's own
// executor, so the call would run on the request's thread after all.
// Let |fn| capture by reference only, as for run_blocking.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_on_pool_thread(boost::asio::thread_pool& pool, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(std::is_trivially_destructible_v<Fn>, "capture by reference, as for run_blocking");
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(pool.get_executor(), boost::asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace tovu
