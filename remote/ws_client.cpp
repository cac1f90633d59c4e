/*
 * Opens a WebSocket to the relay, then carries messages between the socket and two queues.
 * `ws_connect` checks the address and headers before any network use, then goes through name
 * lookup, TCP, TLS for wss and finally `upgrade`, all against one deadline; a step that fails
 * returns its text and ends the attempt. `upgrade` lifts the deadline and starts a `Session`,
 * whose writer drains the outgoing queue while its reader fills the incoming one. Both tasks run
 * on the socket's strand and share a count of running tasks: the last to end closes the socket and
 * wakes whoever waits in `finished`.
 */
#include "remote/ws_client.hpp"

#include "base/async/sockets.hpp"
#include "base/web_address.hpp"
#include "remote/relay_roots.hpp"
#include "remote/ws_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace lanternix::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

// How long a close frame of ours may wait for the relay's answer before the socket just goes.
constexpr auto close_limit = std::chrono::seconds(5);
// A close frame's payload is at most 125 bytes and the code takes two of them, so a reason of up
// to 120 fits.
constexpr std::size_t close_reason_limit = 120;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// ---- the two tasks ----

template <typename Ws> class Session final : public WsTasks, public base::Parked {
public:
  explicit Session(Ws ws) : ws_(std::move(ws)) {}

  Ws& ws() { return ws_; }

  // The close is posted because the caller may be off the strand on which the two tasks use the
  // socket. No close frame is sent first. `self` keeps the session alive until the handler has
  // run.
  void abort() override {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    asio::post(ws_.get_executor(), [self] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  asio::awaitable<void> finished() override {
    auto self = shared_from_this();
    // The count is also 0 before `start`, when this condition would already hold; `upgrade`
    // therefore calls `start` before it hands the session out.
    co_await async_park([this] { return running_ == 0; }, asio::use_awaitable);
  }

  // Starts the writer, then the reader, on the socket's strand.
  void start(WsReceiver outgoing, WsSender incoming) {
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    // Set before either spawn: a task may end on another thread before this method returns, and
    // `task_ended` must find both counted.
    running_ = 2;
    // The coroutines work through a bare `this`, so the `self` in each completion handler is what
    // keeps the session alive while they run. An exception that escapes a task is dropped and
    // counts as an ordinary end.
    asio::co_spawn(ws_.get_executor(), self->write_all(std::move(outgoing)),
                   [self](const std::exception_ptr&) { self->task_ended(); });
    asio::co_spawn(ws_.get_executor(), self->read_all(std::move(incoming)),
                   [self](const std::exception_ptr&) { self->task_ended(); });
  }

private:
  void task_ended() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --running_ == 0;
    }
    if (last) {
      // Closing comes before the wake-up, so a coroutine woken from `finished` finds the socket
      // already closed.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      wake_all();
    }
  }

  asio::awaitable<void> send_close(websocket::close_reason reason) {
    beast::get_lowest_layer(ws_).expires_after(close_limit);
    (void)co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> write_all(WsReceiver outgoing) {
    // Each write is awaited before the next message is taken, since the stream allows one write at
    // a time. `message` also has to outlive the write, which reads straight from its bytes.
    while (auto message = co_await outgoing.next()) {
      if (auto* close = std::get_if<WsClose>(&*message)) {
        // A default reason has no code, and Beast then sends the close frame without a body.
        websocket::close_reason reason;
        if (close->code) {
          reason = websocket::close_reason(static_cast<websocket::close_code>(*close->code),
                                           close_reason_trim(close->reason));
        }
        co_await send_close(reason);
        // Messages queued behind the close are not sent.
        co_return;
      }
      beast::error_code error;
      if (auto* text = std::get_if<WsText>(&*message)) {
        // The text or binary mode stays on the stream until it is changed, so both branches set it
        // for their own message.
        ws_.text(true);
        std::tie(error, std::ignore) =
            co_await ws_.async_write(asio::buffer(text->text), asio::as_tuple(asio::use_awaitable));
      } else {
        const auto& bytes = std::get<WsBinary>(*message).bytes;
        ws_.binary(true);
        std::tie(error, std::ignore) =
            co_await ws_.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      }
      if (error) {
        co_return;
      }
    }
    // Every sender is gone: the link is done with this socket.
    if (ws_.is_open()) {
      co_await send_close(websocket::close_reason());
    }
  }

  asio::awaitable<void> read_all(WsSender incoming) {
    while (true) {
      // A new buffer for each message, because `async_read` appends to what the buffer already
      // holds. The read completes only with a whole message, however many frames it came in.
      beast::flat_buffer buffer;
      auto [error, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error == websocket::error::closed) {
        const auto& reason = ws_.reason();
        WsClose close;
        // `none` is Beast's mark for a close frame that carried no code; it leaves `code` empty
        // instead of passing on a 0.
        if (reason.code != websocket::close_code::none) {
          close.code = static_cast<std::uint16_t>(reason.code);
        }
        close.reason = std::string(reason.reason.c_str(), reason.reason.size());
        (void)incoming.send(std::move(close));
        co_return;
      }
      // No message is queued for other failures, so a receiver tells a lost socket from a proper
      // close by the missing `WsClose`.
      if (error) {
        co_return;
      }
      WsMessage message;
      if (ws_.got_text()) {
        message = WsText{beast::buffers_to_string(buffer.data())};
      } else {
        const auto* data = static_cast<const unsigned char*>(buffer.data().data());
        message = WsBinary{Bytes(data, data + size)};
      }
      if (incoming.send(std::move(message))) {
        co_return;
      }
    }
  }

  Ws ws_;
  int running_ = 0; // under `mutex`
};

// ---- the handshake ----

ssl::context relay_tls_context() {
  ssl::context context(ssl::context::tls_client);
  // Without this the client handshake would go ahead with a certificate that leads to none of the
  // roots.
  context.set_verify_mode(ssl::verify_peer);
  X509_STORE* store = X509_STORE_new();
  const std::string_view pem = relay_root_certificates();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The loop ends at the first null, which means the end of the text or a block that does not
  // parse; roots after such a block would not be loaded.
  while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to the certificate, so ours is released right after.
    X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  BIO_free(bio);
  // OpenSSL's error queue belongs to the thread, and a leftover entry could be taken for the
  // failure of a later TLS call.
  ERR_clear_error(); // the end of the text reads as a PEM error
  // The context takes ownership of the store, which is why it is not freed here.
  SSL_CTX_set_cert_store(context.native_handle(), store);
  return context;
}

// The checks of the request's headers and the upgrade's own decoration.
std::expected<void, std::string> check_headers(const WsOptions& options) {
  for (const auto& [name, value] : options.headers) {
    if (!valid_header_name(name)) {
      return std::unexpected("invalid HTTP header name");
    }
    if (!valid_header_value(value)) {
      return std::unexpected("failed to parse header value");
    }
  }
  return {};
}

// {"a", "b"} gives "a, b"; an empty list gives an empty string, which `decorate` takes as no
// header at all.
std::string joined_subprotocols(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    joined += joined.empty() ? name : ", " + name;
  }
  return joined;
}

// Must run before the handshake, which is when the decorator is called. The caller's headers are
// set last so that they win over the subprotocol header set before them.
template <typename Ws> void decorate(Ws& ws, const WsOptions& options, std::string protocols) {
  ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers, protocols = std::move(protocols)](websocket::request_type& req) {
        // A User-Agent goes out only if the caller's headers name one.
        req.erase(http::field::user_agent);
        if (!protocols.empty()) {
          req.set(http::field::sec_websocket_protocol, protocols);
        }
        for (const auto& [name, value] : headers) {
          req.set(name, value);
        }
      }));
  websocket::stream_base::timeout timeouts{};
  // The stream's own timers are off: during the upgrade the deadline on the TCP layer applies, and
  // afterwards a silent relay does not end the connection here.
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(relay_message_limit);
  ws.auto_fragment(false);
}

// The answer must name exactly one of the offered subprotocols, and none when none was offered.
std::expected<void, std::string> check_subprotocol(const websocket::response_type& response,
                                                   const std::vector<std::string>& offered) {
  auto found = response.find(http::field::sec_websocket_protocol);
  if (offered.empty()) {
    if (found != response.end()) {
      return std::unexpected("the relay chose a subprotocol that was not offered");
    }
    return {};
  }
  if (found == response.end()) {
    return std::unexpected("the relay chose no subprotocol");
  }
  // The whole header value is compared, case included: with "a" and "b" offered, an answer of "a,
  // b" matches neither and is refused.
  const std::string chosen(found->value());
  if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
    return std::unexpected("the relay chose a subprotocol that was not offered");
  }
  return {};
}

std::string timed_out_or(const beast::error_code& error) {
  return error == beast::error::timeout ? "the relay did not answer in time" : error.message();
}

std::string handshake_failure(const beast::error_code& error,
                              const websocket::response_type& response) {
  // The response is filled in even when the upgrade is declined, so a 401 from the relay reads
  // "Unexpected server response: 401".
  if (error == websocket::error::upgrade_declined) {
    return fmt::format("Unexpected server response: {}", response.result_int());
  }
  return timed_out_or(error);
}

using Connected = std::expected<WsConnection, std::string>;

// `url` and `options` are references held across suspensions, so the caller must keep them alive
// until this completes; `ws_connect` does so by awaiting it. A failed return comes before `start`,
// with no task running.
template <typename Ws>
asio::awaitable<Connected> upgrade(std::shared_ptr<Session<Ws>> session, const WsUrl& url,
                                   const WsOptions& options) {
  auto& ws = session->ws();
  decorate(ws, options, joined_subprotocols(options.subprotocols));
  websocket::response_type response;
  auto [error] = co_await ws.async_handshake(response, url.host_header, url.target,
                                             asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(handshake_failure(error, response));
  }
  if (auto chosen = check_subprotocol(response, options.subprotocols); !chosen) {
    co_return std::unexpected(chosen.error());
  }
  // The connect deadline is still set on the TCP layer and would otherwise cut off the open
  // connection once it passed.
  beast::get_lowest_layer(ws).expires_never();
  auto [outgoing_sender, outgoing_receiver] = unbounded_queue<WsMessage>();
  auto [incoming_sender, incoming_receiver] = unbounded_queue<WsMessage>();
  session->start(std::move(outgoing_receiver), std::move(incoming_sender));
  co_return WsConnection{std::move(outgoing_sender), std::move(incoming_receiver), session};
}

asio::awaitable<std::expected<Tcp::resolver::results_type, std::string>>
resolve(const WsUrl& url, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  Tcp::resolver resolver(co_await asio::this_coro::executor);
  asio::steady_timer timer(resolver.get_executor(), deadline);
  // The resolver has no expiry of its own, so a timer races it. `as_tuple` turns errors into
  // values; with exceptions, `||` would pass over a failed lookup and go on waiting for the timer.
  auto outcome =
      co_await (resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return std::unexpected("the relay's name did not resolve in time");
  }
  auto [error, results] = std::get<0>(std::move(outcome));
  if (error) {
    co_return std::unexpected(error.message());
  }
  co_return results;
}

// The length of the character starting at `at`, from its lead byte; a stray byte counts alone.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A character cut short by the end of the text counts only the bytes that are there, so the
  // caller never steps past the end.
  return std::min(length, text.size() - at);
}

} // namespace

// Stops before the first character that would cross the limit: after 119 ASCII bytes, a two-byte
// character would reach 121, so 119 bytes are returned.
std::string close_reason_trim(std::string_view reason) {
  std::size_t kept = 0;
  while (kept < reason.size()) {
    const std::size_t next = kept + character_length(reason, kept);
    if (next > close_reason_limit) {
      break;
    }
    kept = next;
  }
  return std::string(reason.substr(0, kept));
}

asio::awaitable<Connected> ws_connect(std::string url, WsOptions options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    co_return std::unexpected(parsed.error());
  }
  if (auto checked = check_headers(options); !checked) {
    co_return std::unexpected(checked.error());
  }
  // The names travel as one header value, so the joined text has to meet the same rule as the
  // caller's headers.
  if (!valid_header_value(joined_subprotocols(options.subprotocols))) {
    co_return std::unexpected("failed to parse header value");
  }
  if (!parsed->tls && !(options.allow_plain_loopback && base::is_loopback_host(parsed->host))) {
    co_return std::unexpected("plain ws is only for this computer in a development run");
  }
  // One point in time for all steps, not a limit for each: with 20 s allowed, a lookup that takes
  // 3 s leaves 17 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_limit;
  auto addresses = co_await resolve(*parsed, deadline);
  if (!addresses) {
    co_return std::unexpected(addresses.error());
  }
  // The socket gets a strand of its own, since the reader, the writer and `abort` all work on it
  // and the caller's executor may run on several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  beast::tcp_stream tcp(strand);
  tcp.expires_at(deadline);
  if (const auto connect_error = co_await base::connect_close_on_exec(tcp, *addresses);
      connect_error) {
    co_return std::unexpected(timed_out_or(connect_error));
  }
  if (!parsed->tls) {
    auto session = std::make_shared<Session<PlainWs>>(PlainWs(std::move(tcp)));
    co_return co_await upgrade(session, *parsed, options);
  }
  // Built at the first wss connection and shared by later ones, so the roots are parsed once.
  static ssl::context context = relay_tls_context();
  ssl::stream<beast::tcp_stream> tls(std::move(tcp), context);
  // The name has to be set before the handshake, whose first message carries it; a server with
  // several names picks its certificate by it.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), parsed->host.c_str())) {
    co_return std::unexpected("the relay's name cannot be sent for TLS");
  }
  // Chain verification alone would accept a valid certificate for some other name; this also ties
  // it to the host asked for.
  tls.set_verify_callback(ssl::host_name_verification(parsed->host));
  auto [tls_error] =
      co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_error) {
    co_return std::unexpected(timed_out_or(tls_error));
  }
  auto session = std::make_shared<Session<TlsWs>>(TlsWs(std::move(tls)));
  co_return co_await upgrade(session, *parsed, options);
}

} // namespace lanternix::remote
