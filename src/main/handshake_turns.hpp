#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tovu {

// Turns for the costly first step of TLS handshakes on one worker thread, newest first.
//
// Answering a ClientHello costs the server a key exchange and a signature. When hundreds arrive at
// once (a crowd of clients, or an attacker opening half handshakes), a worker that took them in
// arrival order would keep a client that came a moment later waiting for all of them. Here each
// connection whose first bytes have arrived waits for its turn, turns are given one per pass of the
// event loop, so connections already past their handshake keep being served in between, and the
// newest waiter goes first: under a burst the clients arriving now are answered at once, and those
// that came with the burst wait their turn within their handshake timeout. Without a burst the
// stack holds at most one waiter and nobody waits longer than one pass.
class HandshakeTurns : public std::enable_shared_from_this<HandshakeTurns> {
 public:
  class Waiter;

  explicit HandshakeTurns(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  HandshakeTurns(const HandshakeTurns&) = delete;
  HandshakeTurns& operator=(const HandshakeTurns&) = delete;

  // Joins the stack; wait on the waiter's timer (it is cancelled when the turn comes). A waiter
  // dropped before its turn (the connection gave up) is skipped.
  std::shared_ptr<Waiter> join();

  // This worker thread's turns for |executor|'s event loop, made on first use (and made anew when
  // the thread runs another loop, as tests do).
  static HandshakeTurns& on_this_thread(const boost::asio::any_io_executor& executor);

 private:
  void next();

  boost::asio::any_io_executor executor_;
  std::vector<std::weak_ptr<Waiter>> stack_;
  bool passing_ = false;
};

class HandshakeTurns::Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& executor)
      : timer(executor, boost::asio::steady_timer::time_point::max()) {}
  // Completes (with operation_aborted) when the turn comes.
  boost::asio::steady_timer timer;
};

}  // namespace tovu
