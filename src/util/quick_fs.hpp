#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/blocking.hpp"

namespace tovu {

// Opening a file and reading its metadata take a few microseconds when the cache is warm, while a
// trip to the blocking pool costs two thread switches, which measured as more CPU per request than
// the calls themselves (bench/downloads.sh). Calls of that size therefore run inline on the
// request's thread; this is the one switch that decides it. Anything that reads or walks for
// longer (hashing, listings, copies) still goes through run_blocking.
inline constexpr bool kQuickFsInline = true;

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_quick_fs(boost::asio::thread_pool& pool, Fn fn) {
  static_assert(std::is_trivially_destructible_v<Fn>, "capture by reference, as for run_blocking");
  if constexpr (kQuickFsInline) {
    co_return fn();
  } else {
    co_return co_await run_blocking(pool, std::move(fn));
  }
}

}  // namespace tovu
