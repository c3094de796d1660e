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

// Runs |fn| on the blocking pool and resumes the calling coroutine on its own executor afterwards,
// so file-system calls never stall a network thread. Exceptions travel back to the caller.
// The coroutine moves by a completion bound to the pool's executor: one posted to the pool with the
// plain use_awaitable token is handed back to the coroutine's own executor, and |fn| would run on
// the request's thread after all.
// Let |fn| capture by reference only: g++ 12 can destroy a lambda temporary that owns strings or
// paths twice when it sits inside a co_await expression, while the caller's locals outlive the call.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(boost::asio::thread_pool& pool, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(std::is_trivially_destructible_v<Fn>, "capture by reference: see the note above");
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
