// Descriptors kept from the programs this one starts: the sockets Asio is given through the
// close-on-exec helpers, and the sweep over whatever a library opened without the flag.
#include "base/async/sockets.hpp"
#include "base/descriptors.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace lanternix::base {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

bool closes_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);

// A listener on a free loopback port, opened through the helper.
Tcp::acceptor listening(asio::io_context& io) {
  Tcp::acceptor acceptor(io);
  EXPECT_FALSE(open_close_on_exec(acceptor, loopback.protocol()));
  acceptor.bind(loopback);
  acceptor.listen();
  return acceptor;
}

TEST(CloseOnExec, TheListenerAndBothEndsOfAConnectionAreKeptFromChildren) {
  asio::io_context io;
  Tcp::acceptor acceptor = listening(io);
  EXPECT_TRUE(closes_on_exec(acceptor.native_handle()));

  // The first address refuses (nothing listens there), the second is the listener: the client
  // goes on to it on a socket of its own, as the range connect does.
  Tcp::acceptor closed(io, loopback);
  const std::vector<Tcp::endpoint> addresses{closed.local_endpoint(), acceptor.local_endpoint()};
  closed.close();
  Tcp::socket client(io);
  auto connected = asio::co_spawn(io, connect_close_on_exec(client, addresses), asio::use_future);
  boost::system::error_code error = asio::error::would_block;
  Tcp::socket server_side(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::tie(error, server_side) = co_await accept_close_on_exec(acceptor, io.get_executor());
      },
      asio::detached);
  io.run();
  EXPECT_FALSE(connected.get());
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(closes_on_exec(client.native_handle()));
  EXPECT_TRUE(closes_on_exec(server_side.native_handle()));
  EXPECT_EQ(server_side.remote_endpoint().port(), client.local_endpoint().port());
}

TEST(CloseOnExec, AWaitingAcceptEndsWhenTheListenerCloses) {
  asio::io_context io;
  Tcp::acceptor acceptor = listening(io);
  boost::system::error_code error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        error = std::get<0>(co_await accept_close_on_exec(acceptor, io.get_executor()));
      },
      asio::detached);
  asio::post(io, [&] { acceptor.close(); });
  io.run();
  EXPECT_EQ(error, asio::error::operation_aborted);
}

TEST(CloseOnExec, TheSweepMarksWhatALibraryOpenedWithoutTheFlag) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  for (const int fd : {ends[0], ends[1], plain}) {
    ASSERT_FALSE(closes_on_exec(fd));
  }
  mark_descriptors_close_on_exec();
  for (const int fd : {ends[0], ends[1], plain}) {
    EXPECT_TRUE(closes_on_exec(fd)) << fd;
    ::close(fd);
  }
  // The standard streams stay as they are: children are given them on purpose.
  EXPECT_FALSE(closes_on_exec(STDERR_FILENO));
}

} // namespace
} // namespace lanternix::base
