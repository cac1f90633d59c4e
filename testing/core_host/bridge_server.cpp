/*
 * Serves the core to a page over HTTP on the loopback address. Under a path that begins with the
 * secret, a POST to rpc runs one call through the method table and a GET to events streams what
 * BridgeSink::emit is given. start binds the port and spawns accept_loop, which spawns a serve
 * coroutine for each connection; serve checks the origin, then path and method, and hands over to
 * answer_rpc or stream_events. accept_loop and serve each hold the Shared object, so it can
 * outlast the BridgeServer. close stops new connections and ends open event streams.
 */
#include "testing/core_host/bridge_server.hpp"

#include "base/async/watch.hpp"
#include "base/json_text.hpp"
#include "core/rpc_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <sodium.h>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t bridge_event_capacity = 1024;
constexpr auto heartbeat_every = std::chrono::seconds(15);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Boxed so that racing it against the heartbeat keeps the received value in one piece.
struct NextEvent {
  base::Received<BridgeEvent> received;
};

asio::awaitable<NextEvent> next_event(base::BroadcastReceiver<BridgeEvent>& receiver) {
  auto received = co_await receiver.receive();
  co_return NextEvent{std::move(received)};
}

} // namespace

BridgeSink::BridgeSink() : sender_(base::broadcast_channel<BridgeEvent>(bridge_event_capacity)) {}

void BridgeSink::emit(std::string_view name, boost::json::value payload) {
  // Nothing is kept for later: an event emitted while no stream is subscribed is dropped, and a
  // page that connects afterwards does not get it.
  if (sender_.receiver_count() > 0) {
    sender_.send(BridgeEvent{std::string(name), std::move(payload)});
  }
}

// True only for http or https, a loopback host and an optional port of one to five digits. After
// the scheme, "localhost:5173" leaves ":5173" and passes; "localhost.test" leaves ".test" and
// fails, as do a path after the host and the origin "null".
bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!origin.starts_with(scheme)) {
      continue;
    }
    auto rest = origin.substr(scheme.size());
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
      if (!rest.starts_with(host)) {
        continue;
      }
      auto port = rest.substr(host.size());
      if (port.empty()) {
        return true;
      }
      if (port.front() != ':' || port.size() == 1 || port.size() > 6) {
        return false;
      }
      return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    }
  }
  return false;
}

std::string new_bridge_secret() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string text;
  for (unsigned char byte : bytes) {
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

struct BridgeServer::Shared : std::enable_shared_from_this<BridgeServer::Shared> {
  Shared(const asio::any_io_executor& executor, std::shared_ptr<core::Core> the_core,
         std::shared_ptr<const core::MethodTable> the_table, std::shared_ptr<BridgeSink> the_sink,
         std::string the_secret)
      : acceptor(executor), core(std::move(the_core)), table(std::move(the_table)),
        sink(std::move(the_sink)), secret(std::move(the_secret)) {}

  tcp::acceptor acceptor;
  std::shared_ptr<core::Core> core;
  std::shared_ptr<const core::MethodTable> table;
  std::shared_ptr<BridgeSink> sink;
  std::string secret;
  // Set once the bridge closes. An event stream waits in the sink's channel, which holds it, while
  // it holds the core and the sink: nothing else would ever end that wait.
  base::WatchCell<bool> closed{false};

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(beast::tcp_stream stream);
  asio::awaitable<Response> answer_rpc(const Request& request);
  asio::awaitable<void> stream_events(beast::tcp_stream& stream, const Request& request);
};

namespace {

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The CORS headers for a loopback page; nothing for a request without an origin.
void allow_origin(http::fields& fields, const Request& request) {
  auto origin = request[http::field::origin];
  if (origin.empty()) {
    return;
  }
  // The origin is echoed as it stands, so serve must have checked it or must take the header off
  // again. Vary keeps a cache from giving a reply made for one origin to another.
  fields.set(http::field::access_control_allow_origin, origin);
  fields.set(http::field::vary, "Origin");
  fields.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  fields.set(http::field::access_control_allow_headers, "Content-Type");
}

Response plain(const Request& request, http::status status, std::string body = {}) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  allow_origin(response, request);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_text_reply(const Request& request, std::string body) {
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "application/json");
  allow_origin(response, request);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_reply(const Request& request, const json::value& body) {
  return json_text_reply(request, base::to_json_text(body));
}

std::string sse_message(std::string_view name, const json::value& payload) {
  // The blank line ends the message. With no event field, a page's EventSource delivers it as a
  // plain message, so the name travels inside the JSON.
  return "data: " + base::to_json_text(json::object{{"name", name}, {"payload", payload}}) + "\n\n";
}

} // namespace

asio::awaitable<void> BridgeServer::Shared::accept_loop() {
  auto self = shared_from_this();
  while (true) {
    // Each connection is served on a strand of its own, as the window's bridge serves each call:
    // the core's races of a wait against its deadline need their branches to take turns.
    auto [error, socket] = co_await acceptor.async_accept(
        asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    // close() ends the loop: it aborts a pending accept, and is_open() catches a close that came
    // after an accept had already completed.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) {
      co_return;
    }
    if (error) {
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, self->serve(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

asio::awaitable<void> BridgeServer::Shared::serve(beast::tcp_stream stream) {
  auto self = shared_from_this();
  // Outlives the single request: a read may take in bytes of the next one, which the following
  // turn must find here.
  beast::flat_buffer buffer;
  while (true) {
    // The window's script bridge hands the core a message of any size (a whole recorded clip
    // among them), so this stand-in for it sets no limit of its own either.
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [read_error, read] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      co_return;
    }
    Request request = parser.release();
    const auto path = path_of(request.target());
    const auto origin = request[http::field::origin];
    Response response;
    // Checked before the path, so a page from elsewhere gets 403 whether or not it has the secret.
    // A request without an origin passes this test, as programs other than browsers usually send
    // none.
    if (!origin.empty() && !is_loopback_origin(origin)) {
      response = plain(request, http::status::forbidden, "forbidden origin");
      // plain() has echoed the refused origin; without that header the browser keeps the reply
      // from the page.
      response.erase(http::field::access_control_allow_origin);
    } else if (path == "/" + secret + "/events" && request.method() == http::verb::get) {
      // The stream takes over the connection for good, so no further request is read from it.
      co_await stream_events(stream, request);
      co_return;
    } else if (path == "/" + secret + "/rpc" && request.method() == http::verb::post) {
      response = co_await answer_rpc(request);
    } else if ((path == "/" + secret + "/rpc" || path == "/" + secret + "/events") &&
               request.method() == http::verb::options) {
      // The browser's preflight, sent before a cross-origin POST with a JSON content type; the
      // CORS headers from plain() are the whole answer.
      response = plain(request, http::status::no_content);
    } else {
      response = plain(request, http::status::not_found, "not found");
    }
    const bool keep_alive = response.keep_alive();
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<Response> BridgeServer::Shared::answer_rpc(const Request& request) {
  boost::system::error_code parse_error;
  json::value body = json::parse(request.body(), parse_error);
  if (parse_error || !body.is_object() || !body.as_object().contains("method") ||
      !body.as_object().at("method").is_string()) {
    // A malformed call is still answered with status 200; the page tells it by the `error` member.
    auto error = parse_error ? core::invalid_data(parse_error.message())
                             : core::rpc_error("bad_request", "missing method");
    co_return json_reply(request, json::object{{"error", core::rpc_error_json(error)}});
  }
  auto& object = body.as_object();
  std::string method(object.at("method").as_string());
  json::value params = object.contains("params") ? object.at("params") : json::object{};
  auto answer = co_await core::dispatch_text_in_scope(*table, core, std::nullopt, std::move(method),
                                                      std::move(params));
  co_return json_text_reply(request, core::reply_text(std::move(answer)));
}

asio::awaitable<void> BridgeServer::Shared::stream_events(beast::tcp_stream& stream,
                                                          const Request& request) {
  using namespace asio::experimental::awaitable_operators;
  // Subscribed before the head is written, so that an event emitted while that write is under way
  // already finds this receiver.
  auto receiver = sink->subscribe();
  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  allow_origin(head, request);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  auto [head_error, head_written] =
      co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (head_error) {
    co_return;
  }
  asio::steady_timer heartbeat(stream.get_executor());
  while (true) {
    // Set anew each turn, so a ping goes out after 15 seconds without an event, not at a fixed
    // beat.
    heartbeat.expires_after(heartbeat_every);
    // The first to finish wins and the other two are cancelled; index 0 is an event or a lag, 1
    // the heartbeat, 2 the closing of the bridge.
    auto next = co_await (next_event(receiver) ||
                          heartbeat.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                          closed.wait_until([](bool is_closed) { return is_closed; }));
    std::string text;
    if (next.index() == 2) {
      co_return;
    }
    if (next.index() == 0) {
      auto& received = std::get<0>(next).received;
      if (auto* event = std::get_if<0>(&received)) {
        text = sse_message((*event)->name, (*event)->payload);
      } else if (auto* lagged = std::get_if<base::Lagged>(&received)) {
        text = sse_message("resync", json::object{{"missed", json::value(lagged->missed)}});
      } else {
        co_return;
      }
    } else {
      // A line that starts with a colon is a comment, which EventSource skips; writing it also
      // brings out a connection that has gone.
      text = ": ping\n\n";
    }
    auto [error, written] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
  }
}

// Each step runs only if those before it succeeded, and the first error's text is returned. With
// port 0 the system picks a free one, which is why the port is read back from the acceptor instead
// of taken from the argument.
std::expected<std::unique_ptr<BridgeServer>, std::string>
BridgeServer::start(const asio::any_io_executor& executor, std::shared_ptr<core::Core> core,
                    std::shared_ptr<const core::MethodTable> table,
                    std::shared_ptr<BridgeSink> sink, std::string secret, std::uint16_t port) {
  auto shared = std::make_shared<Shared>(executor, std::move(core), std::move(table),
                                         std::move(sink), std::move(secret));
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  shared->acceptor.open(endpoint.protocol(), error);
  if (!error) {
    shared->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    shared->acceptor.bind(endpoint, error);
  }
  if (!error) {
    shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return std::unexpected(error.message());
  }
  const auto bound = shared->acceptor.local_endpoint().port();
  asio::co_spawn(executor, shared->accept_loop(), asio::detached);
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(shared), bound));
}

BridgeServer::BridgeServer(std::shared_ptr<Shared> shared, std::uint16_t port)
    : shared_(std::move(shared)), port_(port) {}

BridgeServer::~BridgeServer() {
  close();
}

void BridgeServer::close() {
  // exchange lets only the first call through, since the destructor calls close() again after an
  // explicit one.
  if (closed_.exchange(true)) {
    return;
  }
  shared_->closed.set(true);
  // The acceptor is closed through its own executor, on which accept_loop was started, and the
  // captured pointer keeps it alive if the BridgeServer is destroyed first.
  asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
    boost::system::error_code ignored;
    shared->acceptor.close(ignored);
  });
}

// The base that a client extends with /rpc or /events. It contains the secret, so whoever has it
// can make calls.
std::string BridgeServer::address() const {
  return fmt::format("http://127.0.0.1:{}/{}", port_, shared_->secret);
}

} // namespace lanternix::testing
