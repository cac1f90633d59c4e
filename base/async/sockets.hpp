// Asio sockets opened and accepted close-on-exec.
//
// Asio opens and accepts without the flag (socket(2) and accept(2) as they are), so a socket it
// made would be inherited by every program this one starts: a web process of the window would
// keep a listening port open after its server closed it. These helpers make the descriptor with
// the flag set in the same call, and hand it to Asio; use them instead of `open`,
// `async_accept` and the range `async_connect`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace lanternix::base {

// Opens a socket or an acceptor for `protocol`; as `open(protocol, error)` does otherwise.
template <typename Socket>
boost::system::error_code open_close_on_exec(Socket& socket,
                                             const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    return {errno, boost::system::system_category()};
  }
  boost::system::error_code error;
  socket.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
  }
  return error;
}

// The next connection of a listening acceptor, as a socket on `executor`; as `async_accept`
// with `as_tuple` answers otherwise. Cancelling the wait (closing the acceptor, a cancellation
// slot) answers `operation_aborted`.
template <typename Executor>
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
accept_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, Executor executor) {
  namespace asio = boost::asio;
  using Socket = asio::ip::tcp::socket;
  while (true) {
    auto [waited] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (waited) {
      co_return std::tuple(waited, Socket(executor));
    }
    // A connection the peer dropped between the wait and the accept must not block the loop.
    boost::system::error_code error;
    acceptor.native_non_blocking(true, error);
    if (error) {
      co_return std::tuple(error, Socket(executor));
    }
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int cause = errno;
      if (cause == EAGAIN || cause == EWOULDBLOCK || cause == EINTR || cause == ECONNABORTED) {
        continue;
      }
      co_return std::tuple(boost::system::error_code(cause, boost::system::system_category()),
                           Socket(executor));
    }
    Socket socket(executor);
    socket.assign(acceptor.local_endpoint(error).protocol(), fd, error);
    if (error) {
      ::close(fd);
    }
    co_return std::tuple(error, std::move(socket));
  }
}

// Connects to the first of `endpoints` (endpoints or resolver entries) that answers, each try
// on a socket opened close-on-exec, as the range `async_connect` does on sockets of its own.
// `stream` is a socket or a stream with `socket()` (Beast's, whose time limit then applies);
// the error is the last try's, `operation_aborted` as soon as a try was cancelled.
template <typename Stream, typename Endpoints>
boost::asio::awaitable<boost::system::error_code>
connect_close_on_exec(Stream& stream, const Endpoints& endpoints) {
  namespace asio = boost::asio;
  auto& socket = [&]() -> auto& {
    if constexpr (requires { stream.socket(); }) {
      return stream.socket();
    } else {
      return stream;
    }
  }
  ();
  boost::system::error_code error = asio::error::not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = [&] {
      if constexpr (requires { entry.endpoint(); }) {
        return entry.endpoint();
      } else {
        return entry;
      }
    }();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (error = open_close_on_exec(socket, endpoint.protocol()); error) {
      continue;
    }
    std::tie(error) = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!error || error == asio::error::operation_aborted) {
      break;
    }
  }
  co_return error;
}

} // namespace lanternix::base
