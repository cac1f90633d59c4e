/*
 * Starts a tunnel's SOCKS5 listener on loopback and serves the connections it accepts. Starting
 * makes sure of a session, then reuses a front end that is already live, or else binds a port,
 * draws random credentials, records them in the tunnel and spawns the accept loop. Each accepted
 * socket goes to a coroutine on a strand of its own, which runs the handshake against the shared
 * credentials, opens a channel to the requested target, replies and then relays bytes. The loop
 * listens for a stop signal whose sender is kept in the tunnel.
 */
#include "tunnel/socks.hpp"

#include "tunnel/relay.hpp"
#include "tunnel/socks_handshake.hpp"
#include "tunnel/tunnel_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

namespace lanternix::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto handshake_limit = 10s;
// Both lengths fit the one-byte length fields of the password exchange, which end at 255. With 62
// possible characters, 32 of them carry about 190 bits.
constexpr std::size_t user_length = 16;
constexpr std::size_t password_length = 32;
constexpr unsigned char reply_success = 0;
constexpr unsigned char reply_general_failure = 1;
constexpr unsigned char reply_refused = 5;

// Letters and digits drawn uniformly from the system's secure random source; empty when the
// source fails.
std::string random_letters_and_digits(std::size_t count) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 that fits in a byte; bytes above it would favour the
  // first characters.
  constexpr unsigned limit = 248;
  std::string out(count, '\0');
  std::size_t made = 0;
  while (made < count) {
    std::array<unsigned char, 64> random{};
    // A failure gives up the whole string even if part of it was made, so the caller can test for
    // empty and does not get a short one.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return {};
    }
    for (unsigned char byte : random) {
      // Byte 200 gives 200 % 62 = 14, the letter O; byte 250 is skipped, which is why another
      // batch may be needed. The test on `made` stops the writing once the string is full, as a
      // batch can hold more bytes than are wanted.
      if (byte < limit && made < count) {
        out[made++] = alphabet[byte % alphabet.size()];
      }
    }
  }
  return out;
}

// The outcome of the write is dropped: the caller ends the connection next either way, and
// as_tuple keeps a write error from being thrown.
asio::awaitable<void> write_reply(Tcp::socket& socket, unsigned char code) {
  std::string reply = socks_reply(code);
  co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}

// Serves one client from the handshake to the end of the relay. The coroutine owns the socket, so
// an early co_return destroys it and thereby closes the connection. The shared pointer keeps the
// credentials alive for the handshake, which takes them by reference.
asio::awaitable<void> socks_connection(std::shared_ptr<Tunnel> tunnel, Tcp::socket socket,
                                       std::shared_ptr<const SocksCredentials> credentials,
                                       StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  // The stop may have come between the accept and the first run of this coroutine.
  if (stop.is_set()) {
    co_return;
  }
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  // With an error code, a client that has already gone gives a default endpoint instead of an
  // exception.
  Tcp::endpoint client = socket.remote_endpoint(ignored);
  std::string peer = endpoint_text(client);
  asio::steady_timer limit(co_await asio::this_coro::executor, handshake_limit);
  // The || operator cancels the side that loses. Index 0 is the handshake's result and index 1 the
  // timer, so a client that connects and stays silent is dropped after ten seconds.
  auto shaken =
      co_await (socks_handshake(socket, *credentials) || limit.async_wait(asio::use_awaitable));
  if (shaken.index() == 1) {
    tunnel_log(spdlog::level::debug, "SSH SOCKS5 handshake timed out", {{"peer", peer}});
    co_return;
  }
  auto& request = std::get<0>(shaken);
  if (!request) {
    tunnel_log(spdlog::level::debug,
               fmt::format("SSH SOCKS5 handshake failed: {}", request.error()), {{"peer", peer}});
    co_return;
  }
  std::string port_text = std::to_string(request->port);
  // A stop that arrives while the channel is being opened ends the connection without a reply.
  auto opened = co_await (tunnel->open_channel(request->host, request->port, client.port()) ||
                          stop.changed());
  if (opened.index() == 1) {
    co_return;
  }
  auto& channel = std::get<0>(opened);
  if (!channel) {
    tunnel_log(spdlog::level::warn, fmt::format("SSH SOCKS5: {}", channel.error().text()),
               {{"host", request->host}, {"port", port_text}});
    // A refused or unreachable target is "connection refused"; no usable session is a general
    // failure.
    const bool refused = channel.error().kind == TunnelError::Kind::forward;
    const unsigned char code = refused ? reply_refused : reply_general_failure;
    co_await write_reply(socket, code);
    co_return;
  }
  // Success is reported only now that the channel exists, and the write finishes before the relay
  // starts, so the reply precedes any byte from the target.
  std::string success = socks_reply(reply_success);
  auto [error, sent] = co_await asio::async_write(socket, asio::buffer(success),
                                                  asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return;
  }
  tunnel_log(spdlog::level::debug, "SSH SOCKS5 connection opened",
             {{"host", request->host}, {"port", port_text}});
  co_await pump_connection(std::move(socket), std::move(*channel), request->host, request->port,
                           stop);
}

} // namespace

asio::awaitable<std::expected<SocksAccess, TunnelError>>
start_socks(std::shared_ptr<Tunnel> tunnel) {
  // Held until the coroutine returns, so that of two simultaneous starts the second waits and then
  // finds the first one's front end in live_socks() instead of starting another.
  auto started = co_await tunnel->start_lock().lock();
  if (auto open = tunnel->ensure_open(); !open) {
    co_return std::unexpected(open.error());
  }
  // Comes before the look at the live front end, so that a reused one is also handed out only
  // after the session has been seen to.
  if (auto session = co_await tunnel->reconnect_session(); !session) {
    co_return std::unexpected(session.error());
  }
  if (auto live = tunnel->live_socks()) {
    co_return *live;
  }
  auto acceptor = listen_on_loopback(tunnel->executor());
  if (!acceptor) {
    co_return std::unexpected(acceptor.error());
  }
  boost::system::error_code ignored;
  SocksAccess access{.port = acceptor->local_endpoint(ignored).port(),
                     .user = random_letters_and_digits(user_length),
                     .password = random_letters_and_digits(password_length)};
  // An empty string means the random source failed. Returning destroys the acceptor, which closes
  // the port again.
  if (access.user.empty() || access.password.empty()) {
    co_return std::unexpected(
        TunnelError::forward("cannot make the SOCKS credentials: no secure random source"));
  }
  StopSender stop;
  // The receiver is taken before the sender moves into the tunnel, because `stop` is not usable
  // here after the move.
  StopReceiver listening = stop.subscribe();
  tunnel->set_socks(SocksFront{access, std::move(stop)});
  tunnel_log(spdlog::level::info, "SSH SOCKS5 proxy started",
             {{"local_port", std::to_string(access.port)}});
  auto credentials = std::make_shared<const SocksCredentials>(access.user, access.password);
  // Each connection gets its own strand: its handlers do not overlap, while separate connections
  // may run in parallel. The starter keeps the executor and the credentials, and receives the
  // tunnel with each call.
  ConnectionStarter starter = [executor = tunnel->executor(),
                               credentials](std::shared_ptr<Tunnel> strong, Tcp::socket socket,
                                            StopReceiver connection_stop) {
    asio::co_spawn(asio::make_strand(executor),
                   socks_connection(std::move(strong), std::move(socket), credentials,
                                    std::move(connection_stop)),
                   asio::detached);
  };
  ListenerTexts texts{"SSH SOCKS5 accept failed: {}", "SSH SOCKS5 proxy stopped"};
  asio::co_spawn(
      asio::make_strand(tunnel->executor()),
      listen_loop(std::move(*acceptor), std::move(listening), tunnel, std::move(starter), texts),
      asio::detached);
  co_return access;
}

} // namespace lanternix::tunnel
