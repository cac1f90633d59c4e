/*
 * Opens TCP connections under a single time limit that covers both name lookup and connecting.
 * tcp_connect joins host and port into one text and hands connect_on_strand to on_own_strand; that
 * coroutine takes a literal address as it is or resolves the name, then connects. A Deadline on
 * the same executor cancels the lookup and closes the socket when time runs out, and the coroutine
 * asks expired() after each wait to tell a time-out from other errors.
 */
#include "engines/net.hpp"

#include "base/async/sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace lanternix::engines {

namespace asio = boost::asio;

// Owned jointly by the Deadline and its pending timer handler, so a handler that runs after the
// Deadline is gone still finds valid memory. It has no lock: both sides must run on the same
// strand.
struct Deadline::State {
  explicit State(asio::any_io_executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;
  std::function<void()> on_expire;
  bool expired = false;
};

Deadline::Deadline(asio::any_io_executor strand, SteadyTime at, std::function<void()> on_expire)
    : state_(std::make_shared<State>(std::move(strand))) {
  state_->on_expire = std::move(on_expire);
  state_->timer.expires_at(at);
  state_->timer.async_wait([state = state_](const boost::system::error_code& error) {
    // A handler already queued when the owner dropped the deadline finds `on_expire` empty.
    if (!error && state->on_expire) {
      // Set before the callback runs, so code woken by it already sees the time-out.
      state->expired = true;
      // Moved out first so that clearing the member, here or in the destructor, cannot destroy the
      // function while it runs. A moved-from std::function has no specified state, hence the
      // explicit reset.
      auto expire = std::move(state->on_expire);
      state->on_expire = nullptr;
      expire();
    }
  });
}

Deadline::~Deadline() {
  state_->on_expire = nullptr;
  state_->timer.cancel();
}

bool Deadline::expired() const {
  return state_->expired;
}

// A bare IPv6 address gains brackets to set its colons apart from the port's: "::1" with port
// 27017 becomes "[::1]:27017".
std::string tcp_address_text(std::string_view host, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return "[" + std::string(host) + "]:" + port_text;
  }
  while (host.starts_with('[')) {
    host.remove_prefix(1);
  }
  while (host.ends_with(']')) {
    host.remove_suffix(1);
  }
  return std::string(host) + ":" + port_text;
}

// A time-out reported by the system gets the same error as an expired Deadline.
EngineError io_error_text(const boost::system::error_code& error) {
  if (error == asio::error::timed_out) {
    return timeout_error();
  }
  return connect_error(error.message());
}

namespace {

// A literal "a.b.c.d:port" or "[v6]:port" as an endpoint; nothing for any other text.
std::optional<Tcp::endpoint> literal_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view address = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (address.starts_with('[') && address.ends_with(']')) {
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    return std::nullopt; // an IPv6 literal needs its brackets here
  }
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(std::string(address), error);
  // Checked before std::stoul, which throws on empty text and accepts signs and leading blanks.
  // Five digits still allow 70000, so the range is tested afterwards.
  if (error || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(std::string(port_text));
  if (port > 65535) {
    return std::nullopt;
  }
  return Tcp::endpoint(ip, static_cast<std::uint16_t>(port));
}

asio::awaitable<EngineResult<Tcp::socket>> connect_on_strand(std::string address,
                                                             std::chrono::milliseconds timeout) {
  auto strand = co_await asio::this_coro::executor;
  Tcp::resolver resolver(strand);
  Tcp::socket socket(strand);
  // Declared after the resolver and the socket, so it is destroyed before them and its callback
  // never uses dead references.
  Deadline deadline(strand, std::chrono::steady_clock::now() + timeout, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  std::vector<Tcp::endpoint> endpoints;
  if (auto endpoint = literal_endpoint(address)) {
    endpoints.push_back(*endpoint);
  } else {
    const auto colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
    auto [error, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    // Asked before `error`, because the cancelled lookup reports an aborted operation, which would
    // otherwise be returned as a connect error.
    if (deadline.expired()) {
      co_return std::unexpected(timeout_error());
    }
    if (error) {
      co_return std::unexpected(io_error_text(error));
    }
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
    }
  }
  const auto error = co_await base::connect_close_on_exec(socket, endpoints);
  // Comes first even when connecting succeeded, as the expired deadline has closed the socket.
  if (deadline.expired()) {
    co_return std::unexpected(timeout_error());
  }
  if (error) {
    co_return std::unexpected(io_error_text(error));
  }
  boost::system::error_code ignored;
  // Sends small writes at once; a failure here only costs speed, so it is ignored.
  socket.set_option(Tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

} // namespace

asio::awaitable<EngineResult<Tcp::socket>> tcp_connect(std::string_view host, std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
  co_return co_await on_own_strand(connect_on_strand(tcp_address_text(host, port), timeout));
}

} // namespace lanternix::engines
