#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace tovu {

// Seconds on this worker thread's clock. It starts at 1 and is advanced by the thread's sweep,
// so reading it costs a load, never a system call.
std::uint32_t watch_clock();

// One connection's deadline. The worker thread's sweep looks at every watch once a second and
// calls |expire| on those whose time has come; setting or clearing a deadline is a store, so no
// timer is armed or cancelled per read or write. A watch lives and dies on its worker thread.
class Watch {
 public:
  using Expire = void (*)(void* context);
  Watch(Expire expire, void* context);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Expires |seconds| from now (a whole second more at most, as the clock ticks in seconds).
  void expire_after(std::uint32_t seconds) { at_ = watch_clock() + seconds + 1; }
  void clear() { at_ = 0; }
  // What expiry does from now on.
  void on_expire(Expire expire, void* context) {
    expire_ = expire;
    context_ = context;
  }
  bool armed() const { return at_ != 0; }

 private:
  friend void sweep_watches(std::uint32_t now);
  Expire expire_;
  void* context_;
  std::uint32_t at_ = 0;
  Watch* prev_ = nullptr;
  Watch* next_ = nullptr;
};

// Advances this thread's clock to |now| and expires the watches that are due. Each expired watch
// is cleared before its callback runs; the callback may arm it again.
void sweep_watches(std::uint32_t now);

// Sweeps the watches of |context|'s thread once a second while the context runs.
void start_watch_sweep(boost::asio::io_context& context);

}  // namespace tovu
