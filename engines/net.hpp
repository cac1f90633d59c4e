// TCP for the engines' own wire exchanges: opening a connection under a time-out, and the
// engine error an I/O failure becomes.
//
// The TLS probe and the Redis client open their sockets here; the drivers of the SQL engines
// open their own. Every exchange that must end by a deadline arms a `Deadline` on the strand it
// runs on; reaching the deadline cancels the exchange's I/O object, and the exchange then asks
// `expired` to tell a time-out from any other failure.
#pragma once

#include "engines/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lanternix::engines {

using Tcp = boost::asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// Opening connections

// The text the resolver is given: "{host}:{port}" with leading '[' and trailing ']' removed
// from the host, or "[{host}]:{port}" when the host holds ':' and does not start with '['.
std::string tcp_address_text(std::string_view host, std::uint16_t port);

// A connected socket with TCP_NODELAY set (a failure to set it is ignored); Timeout when the
// time-out passes first, else the error through `io_error_text`.
boost::asio::awaitable<EngineResult<Tcp::socket>>
tcp_connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout);

// Errors

// Timeout for an error of the timed-out kind, else Connect with the error's own text.
EngineError io_error_text(const boost::system::error_code& error);

// Deadlines

// Calls `on_expire` once when `at` is reached, unless the deadline was dropped before. Must be
// created and dropped on the strand that runs the exchange, which also runs `on_expire`.
class Deadline {
public:
  Deadline(boost::asio::any_io_executor strand, SteadyTime at, std::function<void()> on_expire);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  bool expired() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace net_detail {
template <typename T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> body) {
  co_return co_await std::move(body);
}
} // namespace net_detail

// Runs `body` on `executor` and waits for its value; at once when the caller already runs there.
// Cancelling the caller cancels the body, and the caller resumes only once the body has ended.
template <typename Executor, typename T>
boost::asio::awaitable<T> on_executor(Executor executor, boost::asio::awaitable<T> body) {
  if (executor.running_in_this_thread()) {
    co_return co_await std::move(body);
  }
  auto value = co_await boost::asio::co_spawn(executor, net_detail::wrapped(std::move(body)),
                                              boost::asio::use_awaitable);
  co_return std::move(*value);
}

// Runs `body` on a strand of its own (where an exchange and its deadline take turns) and waits
// for its value.
template <typename T> boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> body) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await on_executor(boost::asio::make_strand(executor), std::move(body));
}

} // namespace lanternix::engines
