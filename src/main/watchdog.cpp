#include "main/watchdog.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tovu {

namespace {

std::atomic<bool> g_draining{false};
std::atomic<std::size_t> g_connections{0};

thread_local std::uint32_t t_clock = 1;
thread_local Watch* t_first = nullptr;
// The next watch a running sweep will visit; a watch destroyed by a callback moves it on.
thread_local Watch* t_sweep_next = nullptr;
// Connections on this thread now, and the most there were since memory was last handed back.
thread_local std::size_t t_watches = 0;
thread_local std::size_t t_watches_peak = 0;

// After a surge of connections has ended (a burst of clients, or an attack), the memory their
// buffers took stays with the allocator, which hands little of it back by itself. Give it back
// once most of the surge is gone, so a server's footprint follows its load.
void return_memory_after_surge() {
  constexpr std::size_t kSurge = 16;
  if (t_watches > t_watches_peak) t_watches_peak = t_watches;
  if (t_watches_peak >= kSurge && t_watches <= t_watches_peak / 4) {
    ::malloc_trim(0);
    t_watches_peak = t_watches;
  }
}

asio::awaitable<void> sweep_loop() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Seconds since the start, so a late wake-up never slows the clock down.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    sweep_watches(static_cast<std::uint32_t>(elapsed.count()) + 1);
  }
}

}  // namespace

std::uint32_t watch_clock() { return t_clock; }

Watch::Watch(Expire cut, void* context, Probe has_input)
    : cut_(cut), cut_context_(context), has_input_(has_input), expire_(cut), context_(context) {
  ++t_watches;
  g_connections.fetch_add(1, std::memory_order_relaxed);
  next_ = t_first;
  if (next_) next_->prev_ = this;
  t_first = this;
}

Watch::~Watch() {
  --t_watches;
  g_connections.fetch_sub(1, std::memory_order_relaxed);
  if (t_sweep_next == this) t_sweep_next = next_;
  if (prev_) {
    prev_->next_ = next_;
  } else {
    t_first = next_;
  }
  if (next_) next_->prev_ = prev_;
}

void sweep_watches(std::uint32_t now) {
  if (now > t_clock) t_clock = now;
  for (Watch* w = t_first; w; w = t_sweep_next) {
    t_sweep_next = w->next_;
    if (w->at_ != 0 && w->at_ <= t_clock) {
      w->at_ = 0;
      w->expire_(w->context_);
    }
  }
  t_sweep_next = nullptr;
  return_memory_after_surge();
}

void start_watch_sweep(asio::io_context& context) { asio::co_spawn(context, sweep_loop(), asio::detached); }

bool draining() { return g_draining.load(std::memory_order_relaxed); }

std::size_t open_connections() { return g_connections.load(std::memory_order_relaxed); }

void drain_connections() {
  g_draining.store(true, std::memory_order_relaxed);
  for (Watch* w = t_first; w; w = t_sweep_next) {
    t_sweep_next = w->next_;
    if (w->drain_) {
      w->drain_(w->drain_context_);
    } else if (w->idle_ && !w->has_input()) {
      w->cut();
    }
  }
  t_sweep_next = nullptr;
}

void cut_connections() {
  for (Watch* w = t_first; w; w = t_sweep_next) {
    t_sweep_next = w->next_;
    w->cut();
  }
  t_sweep_next = nullptr;
}

}  // namespace tovu
