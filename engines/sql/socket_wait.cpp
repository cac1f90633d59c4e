/*
 * Suspends a coroutine until its socket is ready or the deadline passes, and reports which came
 * first. A wait for one direction without a deadline is awaited directly; every other wait races
 * its branches, and the position of the winner gives the answer. An abort of the caller is checked
 * after each race, before that position is used.
 */
#include "engines/sql/socket_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lanternix::engines {

boost::asio::awaitable<void> throw_if_aborted() {
  // The state is shared along the chain of awaiting coroutines, so this helper sees an abort aimed
  // at its caller.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

boost::asio::awaitable<SocketReady> wait_socket(boost::asio::posix::stream_descriptor& socket,
                                                bool read, bool write, SqlTime until) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Descriptor = boost::asio::posix::stream_descriptor;
  constexpr auto token = boost::asio::use_awaitable;
  const auto wanted = read ? Descriptor::wait_read : Descriptor::wait_write;
  // With nothing to race, the plain token is enough: an abort throws out of this wait by itself.
  if (until == no_deadline && read != write) {
    co_await socket.async_wait(wanted, token);
    co_return read ? SocketReady::Readable : SocketReady::Writable;
  }
  // The waits that lose the race end cancelled: taken as values, that costs no exception a
  // wait, and a statement's rows may take thousands of waits.
  constexpr auto racing = boost::asio::as_tuple(boost::asio::use_awaitable);
  // An `until` already past completes the timer at once, so the race still ends promptly.
  boost::asio::steady_timer timer(socket.get_executor(), until);
  if (read && write) {
    const auto woke =
        co_await (socket.async_wait(Descriptor::wait_read, racing) ||
                  socket.async_wait(Descriptor::wait_write, racing) || timer.async_wait(racing));
    // An abort also ends the branches as values, so without this check the index below would pass
    // for readiness or a time-out.
    co_await throw_if_aborted();
    // Indexes follow the order of the operands above: 0 is read, 1 is write, 2 is the timer.
    co_return woke.index() == 0 ? SocketReady::Readable
    : woke.index() == 1         ? SocketReady::Writable
                                : SocketReady::TimedOut;
  }
  const auto woke = co_await (socket.async_wait(wanted, racing) || timer.async_wait(racing));
  co_await throw_if_aborted();
  // With only two branches the timer is index 1, which means writable in the three-way race.
  if (woke.index() == 1) {
    co_return SocketReady::TimedOut;
  }
  co_return read ? SocketReady::Readable : SocketReady::Writable;
}

} // namespace lanternix::engines
