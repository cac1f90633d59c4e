#include "tunnel/tcp_connect.hpp"

#include "base/async/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace lanternix::tunnel {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

using Attempt = std::expected<Tcp::socket, std::string>;

asio::awaitable<Attempt> connect_any(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  Tcp::resolver resolver(executor);
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      host, std::to_string(port), Tcp::resolver::numeric_service, token);
  if (resolve_error) {
    co_return std::unexpected(resolve_error.message());
  }
  Tcp::socket socket(executor);
  if (const auto error = co_await base::connect_close_on_exec(socket, endpoints); error) {
    co_return std::unexpected(error == asio::error::not_found
                                  ? std::string("could not resolve to any address")
                                  : error.message());
  }
  co_return std::move(socket);
}

} // namespace

asio::awaitable<std::expected<Tcp::socket, TunnelError>>
tcp_connect(std::string host, std::uint16_t port, std::chrono::milliseconds deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (connect_any(host, port) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return std::unexpected(
        TunnelError::connect(fmt::format("timed out connecting to {}:{}", host, port)));
  }
  Attempt attempt = std::move(std::get<0>(outcome));
  if (!attempt) {
    co_return std::unexpected(
        TunnelError::connect(fmt::format("cannot reach {}:{}: {}", host, port, attempt.error())));
  }
  boost::system::error_code ignored;
  attempt->set_option(Tcp::no_delay(true), ignored);
  co_return std::move(*attempt);
}

} // namespace lanternix::tunnel
