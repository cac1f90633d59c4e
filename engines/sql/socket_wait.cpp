#include "engines/sql/socket_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::engines {

boost::asio::awaitable<SocketReady> wait_socket(boost::asio::posix::stream_descriptor& socket,
                                                bool read, bool write, SqlTime until) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Descriptor = boost::asio::posix::stream_descriptor;
  constexpr auto token = boost::asio::use_awaitable;
  const auto wanted = read ? Descriptor::wait_read : Descriptor::wait_write;
  if (until == no_deadline && read != write) {
    co_await socket.async_wait(wanted, token);
    co_return read ? SocketReady::Readable : SocketReady::Writable;
  }
  boost::asio::steady_timer timer(socket.get_executor(), until);
  if (read && write) {
    const auto woke =
        co_await (socket.async_wait(Descriptor::wait_read, token) ||
                  socket.async_wait(Descriptor::wait_write, token) || timer.async_wait(token));
    co_return woke.index() == 0 ? SocketReady::Readable
    : woke.index() == 1         ? SocketReady::Writable
                                : SocketReady::TimedOut;
  }
  const auto woke = co_await (socket.async_wait(wanted, token) || timer.async_wait(token));
  if (woke.index() == 1) {
    co_return SocketReady::TimedOut;
  }
  co_return read ? SocketReady::Readable : SocketReady::Writable;
}

} // namespace lanternix::engines
