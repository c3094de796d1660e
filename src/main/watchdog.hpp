#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace tovu {

// Seconds on this worker thread's clock. It starts at 1 and is advanced by the thread's sweep,
// so reading it costs a load, never a system call.
std::uint32_t watch_clock();

// One connection's deadline. The worker thread's sweep looks at every watch once a second and
// calls |expire| on those whose time has come; setting or clearing a deadline is a store, so no
// timer is armed or cancelled per read or write. A watch lives and dies on its worker thread.
//
// The watches are also the process's list of open connections, which a graceful stop drains and,
// at its deadline, cuts.
class Watch {
 public:
  using Expire = void (*)(void* context);
  using Probe = bool (*)(void* context);
  // |cut| ends the connection at once (its pending and later reads and writes fail); it is also
  // what expiry does until on_expire() says otherwise. |has_input|, called with the same context,
  // tells whether the client sent bytes that nobody has read yet.
  Watch(Expire cut, void* context, Probe has_input = nullptr);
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

  // What a graceful stop asks of this connection: |drain| when one is set (HTTP/2 says GOAWAY and
  // finishes its streams), else a cut while the connection is idle and no request has arrived on
  // it; a busy one closes after its answer, as draining() tells it.
  void on_drain(Expire drain, void* context) {
    drain_ = drain;
    drain_context_ = context;
  }
  // Idle: waiting for a request that has not begun.
  void set_idle(bool idle) { idle_ = idle; }
  // Ends the connection now, whatever its deadline.
  void cut() { cut_(cut_context_); }
  // Whether the client has sent more than was read: a request that came in just as the stop began
  // is answered, not dropped.
  bool has_input() const { return has_input_ && has_input_(cut_context_); }

 private:
  friend void sweep_watches(std::uint32_t now);
  friend void drain_connections();
  friend void cut_connections();
  Expire cut_;
  void* cut_context_;
  Probe has_input_;
  Expire expire_;
  void* context_;
  Expire drain_ = nullptr;
  void* drain_context_ = nullptr;
  bool idle_ = false;
  std::uint32_t at_ = 0;
  Watch* prev_ = nullptr;
  Watch* next_ = nullptr;
};

// Advances this thread's clock to |now| and expires the watches that are due. Each expired watch
// is cleared before its callback runs; the callback may arm it again.
void sweep_watches(std::uint32_t now);

// Sweeps the watches of |context|'s thread once a second while the context runs.
void start_watch_sweep(boost::asio::io_context& context);

// True once a graceful stop has begun: connections finish what they are doing and close.
bool draining();
// Connections open in the process, over all threads.
std::size_t open_connections();
// Begins the graceful stop for the connections of the calling worker thread (call it on each).
void drain_connections();
// Ends every connection of the calling worker thread at once.
void cut_connections();

}  // namespace tovu
