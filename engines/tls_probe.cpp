/*
 * Connects to a server ahead of the real client, finds out whether it speaks TLS and which
 * certificate chain it presents, and has `evaluate_tls` judge the result. Redis and HTTP servers
 * first get a plain-text request on a connection of its own; only when that brings no plain-text
 * answer does a second connection try the handshake. The other wires go straight to the preflight.
 * Every connection is bounded by a deadline whose handler closes the socket, which makes the
 * pending operation fail, so the code checks for expiry before it interprets an error. The public
 * functions run this work on a strand, so that those handlers and the coroutine don't touch the
 * socket at the same time.
 */
#include "engines/net.hpp"
#include "engines/tls.hpp"
#include "engines/tls_wire.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <optional>

namespace lanternix::engines {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// A server with TLS answers the client hello within a round trip. One without it may read the
// hello as the start of a message of its own protocol and wait for the rest, so silence past
// this limit means no TLS rather than a wait for the whole connect time-out.
constexpr std::chrono::seconds hello_answer_limit{3};

// The overload with an error code doesn't throw, so this can run in a timer handler and again on a
// socket that is already closed.
void close_quietly(Tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Whether the server answers a plain-text request in plain text; a refused TCP connection is
// the probe's error, everything else (silence, a TLS alert, the deadline) is "no".
asio::awaitable<EngineResult<bool>> plain_text_check(ConnParams params, TlsWire wire) {
  const auto timeout = connect_timeout(params);
  // Taken before connecting, so the connect and the exchange share one time-out instead of getting
  // one each.
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto connected = co_await tcp_connect(params.host, params.port, timeout);
  if (!connected) {
    co_return std::unexpected(connected.error());
  }
  Tcp::socket& socket = *connected;
  // Declared after the socket, so it is destroyed before the socket that its handler refers to.
  Deadline deadline(co_await asio::this_coro::executor, until, [&] { close_quietly(socket); });
  const std::string request =
      wire == TlsWire::RedisPing ? std::string(redis_ping) : http_head_request(server_name(params));
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), as_tuple(use_awaitable));
  if (write_error) {
    co_return false;
  }
  char buffer[5];
  std::size_t got = 0;
  // For Redis the first bytes to arrive are judged, however few. The HTTP branch waits for all
  // five bytes or the end of the stream, and keeps the count on an error too, so a short answer is
  // still looked at.
  if (wire == TlsWire::RedisPing) {
    auto [error, n] =
        co_await socket.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    got = error ? 0 : n;
  } else {
    auto [error, n] =
        co_await asio::async_read(socket, asio::buffer(buffer), as_tuple(use_awaitable));
    got = n;
  }
  const bool timed_out = deadline.expired();
  close_quietly(socket);
  if (timed_out) {
    co_return false;
  }
  const std::string_view answer(buffer, got);
  co_return wire == TlsWire::RedisPing ? redis_plain_answer(answer) : http_plain_answer(answer);
}

// The exchange before the handshake; a verdict, or the I/O failure met on the way.
asio::awaitable<WireVerdict> pre_tls_exchange(Tcp::socket& socket, TlsWire wire) {
  if (wire == TlsWire::SslRequest) {
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(pg_ssl_request), as_tuple(use_awaitable));
    if (write_error) {
      co_return io_error_text(write_error);
    }
    // Reads exactly one byte, so that whatever follows stays in the socket for the TLS handshake.
    unsigned char answer = 0;
    auto [read_error, n] =
        co_await asio::async_read(socket, asio::buffer(&answer, 1), as_tuple(use_awaitable));
    if (read_error) {
      co_return io_error_text(read_error);
    }
    co_return pg_ssl_answer(answer);
  }
  if (wire == TlsWire::MysqlHandshake) {
    // A MySQL packet starts with a three-byte little-endian length and a sequence number: 4a 00 00
    // 00 announces a payload of 74 bytes. The length is checked before a buffer of that size is
    // allocated.
    std::array<unsigned char, 4> header{};
    auto [header_error, n] =
        co_await asio::async_read(socket, asio::buffer(header), as_tuple(use_awaitable));
    if (header_error) {
      co_return io_error_text(header_error);
    }
    auto length = mysql_payload_length(header);
    if (!length) {
      co_return length.error();
    }
    std::vector<unsigned char> payload(*length);
    auto [payload_error, m] =
        co_await asio::async_read(socket, asio::buffer(payload), as_tuple(use_awaitable));
    if (payload_error) {
      co_return io_error_text(payload_error);
    }
    WireVerdict verdict = mysql_greeting(payload);
    // The SSL request goes out only if the greeting allows a handshake; a verdict of no TLS or an
    // error is returned as it is. After this packet the server expects the client hello.
    if (std::holds_alternative<StartHandshake>(verdict)) {
      const auto request = mysql_ssl_request();
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(request), as_tuple(use_awaitable));
      if (write_error) {
        co_return io_error_text(write_error);
      }
    }
    co_return verdict;
  }
  co_return StartHandshake{};
}

asio::awaitable<EngineResult<TlsOutcome>> preflight_on_strand(ConnParams params, TlsWire wire) {
  const auto timeout = connect_timeout(params);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // An invalid server name fails here, before anything is sent.
  auto name = tls_server_name(server_name(params));
  if (!name) {
    co_return std::unexpected(name.error());
  }
  auto connected = co_await tcp_connect(params.host, params.port, timeout);
  if (!connected) {
    co_return std::unexpected(connected.error());
  }
  Tcp::socket& socket = *connected;
  Deadline deadline(co_await asio::this_coro::executor, until, [&] { close_quietly(socket); });
  // A server that asked for TLS through its own protocol and then fails the handshake is not
  // a server without TLS: falling back to plain text there would hand the password to whoever
  // broke the handshake.
  const bool offered_by_protocol = wire != TlsWire::Direct;

  WireVerdict verdict = co_await pre_tls_exchange(socket, wire);
  // Comes before the verdict is read, because a socket closed by the deadline shows up there as an
  // ordinary I/O error.
  if (deadline.expired()) {
    co_return std::unexpected(timeout_error());
  }
  if (auto* error = std::get_if<EngineError>(&verdict)) {
    co_return std::unexpected(*error);
  }
  if (auto* plain = std::get_if<NoTls>(&verdict)) {
    co_return TlsPlain{plain->reason};
  }

  // Declared before the stream, so the context and the verifier outlive the handshake that uses
  // them.
  CaptureConfig config;
  try {
    config = capture_config();
  } catch (const std::exception& error) {
    co_return std::unexpected(connect_error(std::string("TLS setup: ") + error.what()));
  }
  asio::ssl::stream<Tcp::socket&> tls(socket, *config.context);
  if (!name->is_ip) {
    SSL_set_tlsext_host_name(tls.native_handle(), name->text.c_str());
  }
  bool unanswered = false;
  std::optional<Deadline> hello_answer;
  if (!offered_by_protocol) {
    // The short limit never extends the overall one. With a time-out of 10 s and 2 s already
    // spent, it ends at 5 s; with a time-out of 4 s, `until` comes first and it ends at 4 s.
    const auto limit = std::min(until, std::chrono::steady_clock::now() + hello_answer_limit);
    hello_answer.emplace(co_await asio::this_coro::executor, limit, [&] {
      // In these two states nothing from the server has been processed yet. Once its answer has
      // moved the handshake on, this timer does nothing and only the overall deadline applies. The
      // flag tells this close apart from a handshake that really failed.
      const OSSL_HANDSHAKE_STATE state = SSL_get_state(tls.native_handle());
      if (state == TLS_ST_BEFORE || state == TLS_ST_CW_CLNT_HELLO) {
        unanswered = true;
        close_quietly(socket);
      }
    });
  }
  auto [handshake_error] =
      co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  hello_answer.reset();
  CertChain chain = config.verifier->take();
  const bool timed_out = deadline.expired() || unanswered;
  close_quietly(socket);
  if (timed_out) {
    // Silence after the server has agreed to TLS is an error. On the direct wire it counts as no
    // TLS, which `evaluate_tls` still refuses when TLS is required.
    if (offered_by_protocol) {
      co_return std::unexpected(timeout_error());
    }
    co_return TlsPlain{"TLS handshake timed out"};
  }
  // A captured chain counts even if the handshake failed afterwards, for example because the
  // server insists on a client certificate. `handshake_error` matters only when there is no chain.
  if (!chain.empty()) {
    co_return TlsHandshake{std::move(chain)};
  }
  const std::string reason = handshake_error ? "TLS handshake failed: " + handshake_error.message()
                                             : std::string("no certificate presented");
  if (offered_by_protocol) {
    co_return std::unexpected(connect_error(reason));
  }
  co_return TlsPlain{reason};
}

asio::awaitable<EngineResult<ProbedTls>> probe_on_strand(ConnParams params, TlsWire wire) {
  EngineResult<TlsOutcome> outcome = std::unexpected(EngineError{});
  if (wire == TlsWire::RedisPing || wire == TlsWire::HttpHead) {
    auto plain = co_await plain_text_check(params, wire);
    if (!plain) {
      co_return std::unexpected(plain.error());
    }
    if (*plain) {
      outcome = TlsPlain{"server answered in plain text"};
    } else {
      // Passes Direct rather than the original wire: with RedisPing or HttpHead the preflight
      // would treat TLS as offered by the protocol and turn a failed handshake into an error.
      outcome = co_await preflight_on_strand(params, TlsWire::Direct);
    }
  } else {
    outcome = co_await preflight_on_strand(params, wire);
  }
  if (!outcome) {
    co_return std::unexpected(outcome.error());
  }
  auto peer = evaluate_tls(params, *outcome);
  if (!peer) {
    co_return std::unexpected(peer.error());
  }
  ProbedTls probed{*peer, {}};
  if (probed.peer) {
    // A peer comes only from a presented chain, so the outcome holds a `TlsHandshake` here, and
    // the preflight doesn't return one with an empty chain.
    probed.leaf = std::get<TlsHandshake>(*outcome).chain.front();
  }
  co_return probed;
}

} // namespace

// `probe_on_strand` takes its parameters by value, so the work on the strand has its own copy.
// This coroutine holds only a reference and starts when awaited, so `params` must live until then.
asio::awaitable<EngineResult<ProbedTls>> tls_probe_leaf(const ConnParams& params, TlsWire wire) {
  if (params.tls_mode == TlsMode::Disable) {
    co_return ProbedTls{};
  }
  co_return co_await on_own_strand(probe_on_strand(params, wire));
}

asio::awaitable<EngineResult<std::optional<TlsPeer>>> tls_probe(const ConnParams& params,
                                                                TlsWire wire) {
  auto probed = co_await tls_probe_leaf(params, wire);
  if (!probed) {
    co_return std::unexpected(probed.error());
  }
  co_return std::move(probed->peer);
}

// Skips the plain-text check and doesn't look at `tls_mode`, so it connects even under `Disable`.
asio::awaitable<EngineResult<TlsOutcome>> tls_preflight(const ConnParams& params, TlsWire wire) {
  co_return co_await on_own_strand(preflight_on_strand(params, wire));
}

} // namespace lanternix::engines
