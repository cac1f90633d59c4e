#include "tunnel/relay.hpp"

#include "base/async/sockets.hpp"
#include "base/text.hpp"
#include "tunnel/tunnel_log.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <stdexcept>

namespace lanternix::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t copy_buffer_size = 8192;
constexpr auto accept_retry_pause = 200ms;

struct CopyFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Counts = std::pair<std::uint64_t, std::uint64_t>;

// Local socket to channel; at the socket's end of file the channel sends its own.
asio::awaitable<std::uint64_t> copy_up(Tcp::socket& socket, SshChannel& channel) {
  std::array<char, copy_buffer_size> buffer{};
  std::uint64_t total = 0;
  while (true) {
    auto [error, got] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) {
      if (auto ended = co_await channel.send_eof(); !ended) {
        throw CopyFailed(ended.error());
      }
      co_return total;
    }
    if (error) {
      throw CopyFailed(error.message());
    }
    std::span<const char> chunk(buffer.data(), got);
    if (auto wrote = co_await channel.write_all(chunk); !wrote) {
      throw CopyFailed(wrote.error());
    }
    total += got;
  }
}

// Channel to local socket; at the channel's end of file the socket half-closes.
asio::awaitable<std::uint64_t> copy_down(SshChannel& channel, Tcp::socket& socket) {
  std::array<char, copy_buffer_size> buffer{};
  std::uint64_t total = 0;
  while (true) {
    auto got = co_await channel.read_some(buffer);
    if (!got) {
      throw CopyFailed(got.error());
    }
    if (*got == 0) {
      boost::system::error_code ignored;
      socket.shutdown(Tcp::socket::shutdown_send, ignored);
      co_return total;
    }
    auto [error, wrote] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *got),
                                                     asio::as_tuple(asio::use_awaitable));
    if (error) {
      throw CopyFailed(error.message());
    }
    total += wrote;
  }
}

// Both directions at once; an error in either ends the other at once.
asio::awaitable<std::expected<Counts, std::string>> copy_both(Tcp::socket& socket,
                                                              SshChannel& channel) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, up_error, up, down_error, down] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, copy_up(socket, channel), asio::deferred),
          asio::co_spawn(executor, copy_down(channel, socket), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  if (!up_error && !down_error) {
    co_return Counts(up, down);
  }
  // The direction that failed first completed first; the other was only cut short.
  std::exception_ptr first = order[0] == 0 ? up_error : down_error;
  std::string reason;
  try {
    std::rethrow_exception(first ? first : (up_error ? up_error : down_error));
  } catch (const std::exception& failed) {
    reason = failed.what();
  }
  co_return std::unexpected(reason);
}

} // namespace

std::string endpoint_text(const Tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::expected<Tcp::acceptor, TunnelError>
listen_on_loopback(const asio::any_io_executor& executor) {
  Tcp::acceptor acceptor(executor);
  Tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error;
  error = base::open_close_on_exec(acceptor, endpoint.protocol());
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (!error) {
    acceptor.local_endpoint(error);
  }
  if (error) {
    return std::unexpected(
        TunnelError::forward(fmt::format("cannot listen on 127.0.0.1: {}", error.message())));
  }
  return acceptor;
}

asio::awaitable<void> listen_loop(Tcp::acceptor acceptor, StopReceiver stop,
                                  std::weak_ptr<Tunnel> tunnel, ConnectionStarter start,
                                  ListenerTexts texts) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  const std::string local = endpoint_text(acceptor.local_endpoint(ignored));
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto woke = co_await (base::accept_close_on_exec(acceptor, acceptor.get_executor()) || stop.changed());
    if (woke.index() == 1) {
      break;
    }
    auto [error, socket] = std::move(std::get<0>(woke));
    if (error) {
      tunnel_log(spdlog::level::warn,
                 base::format_placeholders(texts.accept_failed, {error.message()}));
      asio::steady_timer pause(executor, accept_retry_pause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    auto strong = tunnel.lock();
    if (!strong) {
      break;
    }
    start(std::move(strong), std::move(socket), stop);
  }
  tunnel_log(spdlog::level::debug, texts.stopped, {{"local", local}});
}

asio::awaitable<void> pump_connection(Tcp::socket socket, std::unique_ptr<SshChannel> channel,
                                      std::string host, std::uint16_t port, StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (copy_both(socket, *channel) || stop.changed());
  std::string port_text = std::to_string(port);
  if (ended.index() == 1) {
    tunnel_log(spdlog::level::debug, "SSH forwarded connection stopped",
               {{"host", host}, {"port", port_text}});
    co_return;
  }
  const auto& copied = std::get<0>(ended);
  if (copied) {
    tunnel_log(spdlog::level::debug, "SSH forwarded connection finished",
               {{"host", host},
                {"port", port_text},
                {"up", std::to_string(copied->first)},
                {"down", std::to_string(copied->second)}});
  } else {
    tunnel_log(spdlog::level::debug,
               fmt::format("SSH forwarded connection ended: {}", copied.error()),
               {{"host", host}, {"port", port_text}});
  }
}

} // namespace lanternix::tunnel
