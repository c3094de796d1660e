#include "main/handshake_turns.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tovu {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> take_turn(HandshakeTurns& turns, char name, std::string& order) {
  auto turn = turns.join();
  co_await turn->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  order += name;
  // The turn's own work: two more passes of the loop, as a handshake's read and write take.
  co_await asio::post(asio::use_awaitable);
  co_await asio::post(asio::use_awaitable);
  order += static_cast<char>(name - 'A' + 'a');
}

TEST(HandshakeTurns, NewestFirstOnePerPassDroppedOnesSkipped) {
  asio::io_context io;
  HandshakeTurns& turns = HandshakeTurns::on_this_thread(io.get_executor());
  std::string order;
  for (char name : std::string("ABC")) asio::co_spawn(io, take_turn(turns, name, order), asio::detached);
  // A waiter whose connection gave up before its turn.
  asio::post(io, [&turns] { turns.join(); });
  io.run();
  // C came last and went first; each turn's work ran alongside the next turn, never all turns at
  // once before any work.
  EXPECT_EQ(order, "CBcAba");
}

TEST(HandshakeTurns, ALoneWaiterGetsItsTurnAtOnce) {
  asio::io_context io;
  HandshakeTurns& turns = HandshakeTurns::on_this_thread(io.get_executor());
  std::string order;
  asio::co_spawn(io, take_turn(turns, 'A', order), asio::detached);
  io.run();
  EXPECT_EQ(order, "Aa");
  // Another loop on the same thread gets turns of its own.
  asio::io_context other;
  EXPECT_NE(&HandshakeTurns::on_this_thread(other.get_executor()), &turns);
}

}  // namespace
}  // namespace tovu
