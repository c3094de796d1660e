#include "main/handshake_turns.hpp"

#include <boost/asio/post.hpp>

namespace tovu {

std::shared_ptr<HandshakeTurns::Waiter> HandshakeTurns::join() {
  auto waiter = std::make_shared<Waiter>(executor_);
  stack_.push_back(waiter);
  if (!passing_) {
    passing_ = true;
    boost::asio::post(executor_, [self = shared_from_this()] { self->next(); });
  }
  return waiter;
}

// Gives the newest live waiter its turn, then comes back after everything queued meanwhile,
// which includes the work of the turn just given.
void HandshakeTurns::next() {
  while (!stack_.empty()) {
    auto waiter = stack_.back().lock();
    stack_.pop_back();
    if (waiter) {
      waiter->timer.cancel();
      break;
    }
  }
  if (stack_.empty()) {
    passing_ = false;
    return;
  }
  boost::asio::post(executor_, [self = shared_from_this()] { self->next(); });
}

HandshakeTurns& HandshakeTurns::on_this_thread(const boost::asio::any_io_executor& executor) {
  // Posted passes hold their own reference, so replacing the one of a finished loop is safe.
  thread_local std::shared_ptr<HandshakeTurns> turns;
  if (!turns || turns->executor_ != executor) turns = std::make_shared<HandshakeTurns>(executor);
  return *turns;
}

}  // namespace tovu
