#include "mcp/server.hpp"

#include "base/async/beneath_strand.hpp"
#include "base/async/sockets.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/json_text.hpp"
#include "base/memory.hpp"
#include "mcp/admission.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <map>
#include <spdlog/spdlog.h>
#include <tuple>
#include <utility>

namespace lanternix::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string start_error_text(const StartError& error) {
  if (error.kind == StartFailure::port_in_use) {
    return fmt::format("port {} is already in use", error.port);
  }
  return fmt::format("cannot listen on 127.0.0.1:{}: {}", error.port, error.message);
}

namespace {

constexpr std::string_view metadata_prefix = "/.well-known/oauth-protected-resource";

bool is_mcp_path(std::string_view path) {
  if (path == "/mcp" || path == "/mcp/personal") {
    return true;
  }
  if (!path.starts_with("/mcp/t/")) {
    return false;
  }
  auto team = path.substr(7);
  return !team.empty() && team.find('/') == std::string_view::npos;
}

bool is_metadata_path(std::string_view path) {
  return path == metadata_prefix ||
         (path.starts_with(metadata_prefix) && path.size() > metadata_prefix.size() + 1 &&
          path[metadata_prefix.size()] == '/');
}

std::optional<std::string_view> header(const Request& request, http::field field) {
  auto found = request.find(field);
  if (found == request.end()) {
    return std::nullopt;
  }
  return std::string_view(found->value());
}

std::optional<std::string_view> readable_header(const Request& request, std::string_view name) {
  auto found = request.find(name);
  if (found == request.end() || !is_visible_ascii(found->value())) {
    return std::nullopt;
  }
  return std::string_view(found->value());
}

Response make_response(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.keep_alive(request.keep_alive());
  return response;
}

Response plain_reply(const Request& request, http::status status, std::string body) {
  auto response = make_response(request, status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// A body of JSON text.
Response text_reply(const Request& request, http::status status, std::string body,
                    const std::optional<std::string>& session_id = std::nullopt) {
  auto response = make_response(request, status);
  response.set(http::field::content_type, "application/json");
  if (session_id && is_visible_ascii(*session_id)) {
    response.set("mcp-session-id", *session_id);
  }
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_reply(const Request& request, http::status status, const json::value& body,
                    const std::optional<std::string>& session_id = std::nullopt) {
  return text_reply(request, status, base::to_json_text(body), session_id);
}

Response rpc_error_reply(const Request& request, http::status status, std::int64_t code,
                         std::string_view message) {
  return json_reply(request, status, rpc_error_envelope(nullptr, code, message));
}

// "the body did not arrive within 30 s" (in milliseconds when the limit is not whole seconds).
std::string late_body_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? fmt::format("the body did not arrive within {} s", ms / 1000)
                        : fmt::format("the body did not arrive within {} ms", ms);
}

// A session another caller opened is, to this one, no session at all.
Response session_not_found(const Request& request) {
  return rpc_error_reply(request, http::status::not_found, -32001, "Session not found");
}

Response buffer_failure(const Request& request, http::status status, std::string_view what) {
  auto response =
      plain_reply(request, status, fmt::format("Failed to buffer the request body: {}", what));
  response.keep_alive(false);
  return response;
}

// Headers past the parser's limit cannot be read, so nothing of the request is known: the
// connection closes after this answer.
Response headers_too_large(const Request& request) {
  auto response = rpc_error_reply(request, http::status::request_header_fields_too_large, -32600,
                                  "Invalid Request: the request's headers are too large");
  response.keep_alive(false);
  return response;
}

// After a refusal that left part of the request unread: stops sending and reads what the client
// still sends for a moment, because closing a socket with unread bytes resets the connection and
// can take the answer with it before the client has read it.
asio::awaitable<void> drain_before_close(beast::tcp_stream& stream) {
  constexpr std::size_t most_dropped = 1u << 20;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> dropped{};
  for (std::size_t total = 0; total < most_dropped;) {
    auto [error, got] =
        co_await stream.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
    if (error) {
      break;
    }
    total += got;
  }
  stream.expires_never();
}

// The refusal of Host or Origin, or none.
std::optional<Response> host_origin_check(const Request& request) {
  auto refusal =
      host_origin_refusal(header(request, http::field::host), header(request, http::field::origin));
  if (!refusal) {
    return std::nullopt;
  }
  return json_reply(request, http::status::forbidden, json::object{{"error", *refusal}});
}

Response refusal_reply(const Request& request, const McpAuthError& error,
                       const RequestContext& context) {
  const unsigned status = error.status >= 100 && error.status <= 999 ? error.status : 401;
  auto response = json_reply(request, static_cast<http::status>(status),
                             rpc_error_envelope(nullptr, -32001, error.message));
  if (status == 401) {
    auto challenge = challenge_text(error, context);
    if (is_visible_ascii(challenge)) {
      response.set(http::field::www_authenticate, challenge);
    }
  }
  return response;
}

// Awaits `work` on `executor` (a connection's strand) until `wait` has passed, when it is
// cancelled: the timer ends the wait, not the task behind the work. Cheaper than racing two
// coroutines on the path of every call. Both sides run on the strand; a timer that fired just as
// the work ended finds the wait over and leaves the signal alone. Answers what `as_tuple` gives:
// an exception (the cancellation, once the time is up) or none, and the work's value.
template <class T>
asio::awaitable<std::tuple<std::exception_ptr, T>>
await_within(asio::any_io_executor executor, std::chrono::milliseconds wait,
             asio::awaitable<T> work) {
  struct SwitchOver {
    asio::cancellation_signal signal;
    bool over = false;
  };
  auto switch_over = std::make_shared<SwitchOver>();
  asio::steady_timer timer(executor, wait);
  timer.async_wait([switch_over](boost::system::error_code error) {
    if (!error && !switch_over->over) {
      switch_over->signal.emit(asio::cancellation_type::terminal);
    }
  });
  auto slot = switch_over->signal.slot();
  auto ended = co_await asio::co_spawn(
      executor, std::move(work),
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  switch_over->over = true;
  timer.cancel();
  co_return ended;
}

} // namespace

// Everything but `stream`'s own thread-safe parts is touched on the connection's strand only.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;
  // What the connection does, read by the accept loop when the cap is reached: one that waits
  // for a request or is still sending its headers can be closed for a new one, and `closing`
  // marks the one chosen.
  enum class Phase : std::uint8_t { headers, idle, busy, closing };
  std::atomic<Phase> phase{Phase::headers};
  // Moves to `next`; false when the connection was chosen to close.
  bool move_to(Phase next) {
    Phase now = phase.load();
    while (now != Phase::closing) {
      if (phase.compare_exchange_weak(now, next)) {
        return true;
      }
    }
    return false;
  }
  // Emitted into the serving coroutine when the client goes while its request is worked on: the
  // admission's wait (a consent request held for the user) ends with it.
  asio::cancellation_signal left;
  // Ends the departure watch.
  asio::cancellation_signal unwatch;
  std::optional<base::AbortHandle> call; // the running call, aborted when the client goes
  bool gone = false;
  char peeked = 0;
  std::size_t answered_bytes = 0; // the body of the last answer written

  // Watches for the client going away until `stop_watching`. The request has been read whole, so
  // the socket turns readable only at its end or when the client sends its next request early
  // (pipelined on the kept-alive connection). The watch peeks: the next request stays in the
  // socket for the serving loop, and a readiness report with nothing to read (epoll gives them)
  // keeps the peek waiting instead of ending the watch.
  void watch() {
    stream.socket().async_receive(
        asio::buffer(&peeked, 1), tcp::socket::message_peek,
        asio::bind_cancellation_slot(
            unwatch.slot(),
            asio::bind_executor(stream.get_executor(),
                                [self = shared_from_this()](boost::system::error_code error,
                                                            std::size_t peeked_bytes) {
                                  self->watched(error, peeked_bytes);
                                })));
  }
  void stop_watching() { unwatch.emit(asio::cancellation_type::terminal); }

private:
  void watched(boost::system::error_code error, std::size_t peeked_bytes) {
    if (error == asio::error::operation_aborted || (!error && peeked_bytes > 0)) {
      return; // stopped, or the client's next request: it is still there
    }
    gone = true;
    if (call) {
      call->abort();
    }
    left.emit(asio::cancellation_type::terminal);
  }
};

struct McpServerHandle::Shared : std::enable_shared_from_this<McpServerHandle::Shared> {
  // Each connection gets a strand of the runtime, wherever the server was started from.
  Shared(const asio::any_io_executor& the_executor, ServerConfig the_config)
      : executor(base::beneath_strand(the_executor)), acceptor(asio::make_strand(executor)),
        config(std::move(the_config)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  ServerConfig config;
  std::shared_ptr<McpHttpState> state;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> calls{0};

  std::mutex live_mutex;      // guards `live_count` and `connections`
  std::size_t live_count = 1; // the accept loop, then each open connection
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  base::WatchCell<bool> ended{false};

  void stop();
  void leave(std::uint64_t id);
  // Up to `wanted` call slots (at least one), or 0 when every slot is taken.
  std::size_t reserve_calls(std::size_t wanted);
  // Closes one connection that only waits, an idle one first, then the oldest one still sending
  // its headers; false when every connection is busy. Called with `live_mutex` held.
  bool make_room();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::uint64_t id, std::shared_ptr<Connection> connection);
  // Answers one request; false when the connection must close afterwards.
  asio::awaitable<bool> answer(Connection& connection, Request request);
  asio::awaitable<bool> answer_post(Connection& connection, const Request& request,
                                    std::string path);
  asio::awaitable<AuthOutcome> admit(const Request& request, const RequestContext& context);
  asio::awaitable<bool> write(Connection& connection, Response& response);
  asio::awaitable<bool> stream_reply(Connection& connection, const Request& request,
                                     base::Task<PostOutcome> task);
  asio::awaitable<bool> fed_reply(Connection& connection, const Request& request,
                                  base::Task<PostOutcome> task, ReplyFeed& feed);
};

namespace {

// Runs the messages of one POST in its reserved slots among the running calls and gives them
// back at the end; the feed closes then, however the run ends.
asio::awaitable<PostOutcome> counted_run(std::shared_ptr<McpServerHandle::Shared> shared,
                                         std::vector<json::value> messages, McpCaller caller,
                                         std::size_t lanes, std::shared_ptr<ReplyFeed> feed) {
  struct Release {
    std::atomic<std::size_t>& calls;
    std::size_t lanes;
    ReplyFeed* feed;
    ~Release() {
      calls.fetch_sub(lanes);
      if (feed != nullptr) {
        feed->close();
      }
    }
  } release{shared->calls, lanes, feed.get()};
  co_return co_await run_messages(std::move(messages), shared->state, std::move(caller), lanes,
                                  feed.get());
}

// Boxed so that racing it against a timer keeps the outcome in one piece.
struct Ended {
  base::TaskOutcome<PostOutcome> outcome;
};

asio::awaitable<Ended> joined(const base::Task<PostOutcome>& task) {
  auto outcome = co_await task.join();
  co_return Ended{std::move(outcome)};
}

} // namespace

void McpServerHandle::Shared::stop() {
  if (stopping.exchange(true)) {
    return;
  }
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  std::lock_guard lock(live_mutex);
  for (auto& [id, weak] : connections) {
    if (auto connection = weak.lock()) {
      asio::post(connection->stream.get_executor(), [connection] {
        if (!connection->busy) {
          connection->stream.cancel();
        }
      });
    }
  }
}

std::size_t McpServerHandle::Shared::reserve_calls(std::size_t wanted) {
  std::size_t running = calls.load();
  while (running < config.max_calls) {
    const std::size_t taken = std::min(wanted, config.max_calls - running);
    if (calls.compare_exchange_weak(running, running + taken)) {
      return taken;
    }
  }
  return 0;
}

bool McpServerHandle::Shared::make_room() {
  for (const auto waiting : {Connection::Phase::idle, Connection::Phase::headers}) {
    for (auto& [id, weak] : connections) {
      auto connection = weak.lock();
      auto phase = waiting;
      if (connection &&
          connection->phase.compare_exchange_strong(phase, Connection::Phase::closing)) {
        asio::post(connection->stream.get_executor(),
                   [connection] { connection->stream.cancel(); });
        return true;
      }
    }
  }
  return false;
}

void McpServerHandle::Shared::leave(std::uint64_t id) {
  bool none_left = false;
  {
    std::lock_guard lock(live_mutex);
    if (id != 0) {
      connections.erase(id);
    }
    none_left = --live_count == 0;
  }
  if (none_left) {
    ended.set(true);
  }
}

asio::awaitable<void> McpServerHandle::Shared::accept_loop() {
  auto self = shared_from_this();
  while (true) {
    auto [error, socket] =
        co_await base::accept_close_on_exec(acceptor, asio::make_strand(executor));
    if (stopping || !acceptor.is_open()) {
      break;
    }
    if (error) {
      if (error == asio::error::operation_aborted) {
        break;
      }
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(live_mutex);
      // At the cap a connection that only waits makes room; with every one busy the new one is
      // refused (its socket closes as it goes).
      if (live_count > config.max_connections && !make_room()) {
        continue;
      }
      id = ++next_connection;
      ++live_count;
      connections.emplace(id, connection);
    }
    // The connection's `left` signal reaches whatever its serving coroutine waits on.
    auto executor_of = connection->stream.get_executor();
    auto slot = connection->left.slot();
    asio::co_spawn(executor_of, serve(id, connection),
                   asio::bind_cancellation_slot(slot, [connection](const std::exception_ptr&) {}));
  }
  leave(0);
}

asio::awaitable<void> McpServerHandle::Shared::serve(std::uint64_t id,
                                                     std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  struct Leave {
    McpServerHandle::Shared& shared;
    std::uint64_t id;
    ~Leave() { shared.leave(id); }
  } leave_at_end{*this, id};
  auto& stream = connection->stream;
  beast::flat_buffer buffer;
  try {
    for (bool first = true; !stopping; first = false) {
      connection->busy = false;
      http::request_parser<http::string_body> parser;
      parser.body_limit(config.body_limit);
      if (buffer.size() == 0) {
        // Waiting for the next request: the connection may be closed for a new one.
        if (!first && !connection->move_to(Connection::Phase::idle)) {
          break;
        }
        stream.expires_after(first ? config.header_timeout : config.idle_timeout);
        auto [wait_error, arrived] = co_await stream.async_read_some(
            buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (wait_error) {
          break;
        }
        buffer.commit(arrived);
      }
      if (!connection->move_to(Connection::Phase::headers)) {
        break;
      }
      stream.expires_after(config.header_timeout);
      auto [header_error, header_read] = co_await http::async_read_header(
          stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (header_error == http::error::body_limit || header_error == http::error::header_limit) {
        // Refused before any of the body is read: the declared length is over the limit, or the
        // headers are (a long bearer token, for one).
        connection->busy = true;
        Request request{http::verb::post, "/", 11};
        auto response =
            header_error == http::error::body_limit
                ? buffer_failure(request, http::status::payload_too_large, header_error.message())
                : headers_too_large(request);
        co_await write(*connection, response);
        co_await drain_before_close(stream);
        break;
      }
      if (header_error || !connection->move_to(Connection::Phase::busy)) {
        break;
      }
      connection->busy = true;
      stream.expires_never();
      const auto declared = parser.content_length();
      if (declared && *declared > config.body_limit) {
        const auto& request = parser.get();
        auto response = buffer_failure(request, http::status::payload_too_large,
                                       beast::error_code(http::error::body_limit).message());
        co_await write(*connection, response);
        break;
      }
      // A body that does not arrive in time is answered, so the socket is only cancelled, not
      // closed as the stream's own timeout would.
      bool late = false;
      asio::steady_timer body_limit(stream.get_executor(), config.read_timeout);
      body_limit.async_wait([&stream, &late](boost::system::error_code error) {
        if (!error) {
          late = true;
          beast::error_code ignored;
          stream.socket().cancel(ignored);
        }
      });
      auto [body_error, body_read] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      body_limit.cancel();
      if (body_error) {
        const auto& request = parser.get();
        auto status = body_error == http::error::body_limit ? http::status::payload_too_large
                                                            : http::status::bad_request;
        const std::string what = late ? late_body_text(config.read_timeout) : body_error.message();
        auto response = buffer_failure(request, status, what);
        co_await write(*connection, response);
        break;
      }
      stream.expires_never();
      const bool kept = co_await answer(*connection, parser.release());
      // The answer and everything it was built from are gone now.
      if (std::exchange(connection->answered_bytes, 0) >= base::large_result_bytes) {
        base::give_back_free_memory();
      }
      if (!kept || connection->gone) {
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    // The client went while its request was worked on: what it waited for ended aborted.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<bool> McpServerHandle::Shared::write(Connection& connection, Response& response) {
  connection.stream.expires_after(config.read_timeout);
  connection.answered_bytes = response.body().size();
  auto [error, written] =
      co_await http::async_write(connection.stream, response, asio::as_tuple(asio::use_awaitable));
  connection.stream.expires_never();
  co_return !error && response.keep_alive();
}

asio::awaitable<AuthOutcome> McpServerHandle::Shared::admit(const Request& request,
                                                            const RequestContext& context) {
  auto token = bearer_token(header(request, http::field::authorization));
  co_return co_await state->host->authenticate(std::move(token), context);
}

asio::awaitable<bool> McpServerHandle::Shared::answer(Connection& connection, Request request) {
  const std::string_view target = request.target();
  std::string path(target.substr(0, target.find('?')));
  const auto method = request.method();
  Response response;
  if (is_mcp_path(path)) {
    if (method == http::verb::post) {
      co_return co_await answer_post(connection, request, std::move(path));
    }
    if (method == http::verb::get || method == http::verb::head || method == http::verb::delete_) {
      if (auto refused = host_origin_check(request)) {
        response = std::move(*refused);
      } else if (method == http::verb::delete_) {
        auto context = request_context(header(request, http::field::host), port, path);
        auto admitted = co_await admit(request, context);
        if (!admitted) {
          response = refusal_reply(request, admitted.error(), context);
        } else {
          bool foreign = false;
          if (auto id = readable_header(request, "mcp-session-id")) {
            std::lock_guard lock(state->sessions_mutex);
            foreign = state->sessions.session_foreign(*id, admitted->key);
            if (!foreign) {
              state->sessions.mark_session_ended(*id, admitted->key);
            }
          }
          if (foreign) {
            response = session_not_found(request);
          } else {
            response = make_response(request, http::status::ok);
            response.prepare_payload();
          }
        }
      } else {
        response = plain_reply(request, http::status::method_not_allowed, "");
        response.set(http::field::allow, "POST, DELETE");
      }
    } else {
      response = plain_reply(request, http::status::method_not_allowed, "");
      response.set(http::field::allow, "POST, DELETE");
    }
  } else if (is_metadata_path(path)) {
    if (method != http::verb::get && method != http::verb::head) {
      response = plain_reply(request, http::status::method_not_allowed, "");
      response.set(http::field::allow, "GET, HEAD");
    } else if (auto refused = host_origin_check(request)) {
      response = std::move(*refused);
    } else {
      std::string resource = path.size() > metadata_prefix.size()
                                 ? path.substr(metadata_prefix.size())
                                 : std::string("/");
      auto context = request_context(header(request, http::field::host), port, resource);
      auto document = state->host->resource_metadata(context);
      response = document ? json_reply(request, http::status::ok, *document)
                          : json_reply(request, http::status::not_found,
                                       json::object{{"error", "not_found"}});
    }
  } else {
    response = plain_reply(request, http::status::not_found, "not found");
  }
  if (method == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  co_return co_await write(connection, response);
}

asio::awaitable<bool> McpServerHandle::Shared::answer_post(Connection& connection,
                                                           const Request& request,
                                                           std::string path) {
  if (auto refused = host_origin_check(request)) {
    co_return co_await write(connection, *refused);
  }
  // From here on a client that goes away ends what its request waits for: the admission (which
  // may hold the request while the user is asked) and the call.
  struct Watching {
    Connection& connection;
    ~Watching() {
      connection.stop_watching();
      connection.call.reset();
    }
  } watching{connection};
  connection.watch();
  auto context = request_context(header(request, http::field::host), port, std::move(path));
  auto admitted = co_await admit(request, context);
  if (!admitted) {
    auto response = refusal_reply(request, admitted.error(), context);
    co_return co_await write(connection, response);
  }
  if (auto id = readable_header(request, "mcp-session-id")) {
    bool ended_session = false;
    bool foreign = false;
    {
      std::lock_guard lock(state->sessions_mutex);
      ended_session = state->sessions.session_ended(*id);
      foreign = state->sessions.session_foreign(*id, admitted->key);
    }
    if (foreign) {
      auto response = session_not_found(request);
      co_return co_await write(connection, response);
    }
    if (ended_session) {
      auto response = rpc_error_reply(request, http::status::not_found, -32001, "Session ended");
      co_return co_await write(connection, response);
    }
  }
  boost::system::error_code parse_error;
  json::value body = json::parse(request.body(), parse_error);
  if (parse_error) {
    auto response = rpc_error_reply(request, http::status::bad_request, -32700,
                                    fmt::format("Parse error: {}", parse_error.message()));
    co_return co_await write(connection, response);
  }
  const bool batch = body.is_array();
  std::vector<json::value> messages;
  if (batch) {
    auto& items = body.get_array();
    if (items.empty()) {
      auto response = rpc_error_reply(request, http::status::bad_request, -32600,
                                      "Invalid Request: empty batch");
      co_return co_await write(connection, response);
    }
    messages.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  } else {
    messages.push_back(std::move(body));
  }
  auto accept = readable_header(request, "accept");
  const bool streams = accept && accept->find("text/event-stream") != std::string_view::npos;
  const std::size_t lanes = reserve_calls(messages.size());
  if (lanes == 0) {
    auto response = rpc_error_reply(request, http::status::service_unavailable, -32000,
                                    "Server busy: too many calls at once");
    response.set(http::field::retry_after, "1");
    co_return co_await write(connection, response);
  }
  // A single call's reply may go out while the call still writes it.
  auto feed = batch ? nullptr : std::make_shared<ReplyFeed>();
  // The connection's coroutine only waits while the call runs, so the call runs on its strand.
  auto task = base::spawn_task_on_strand(
      connection.stream.get_executor(),
      counted_run(shared_from_this(), std::move(messages), std::move(*admitted), lanes, feed));
  // A client that leaves before its answer takes the work with it: the calls are aborted, so a
  // statement they run is cancelled on its server.
  connection.call = task.abort_handle();
  std::optional<base::TaskOutcome<PostOutcome>> outcome;
  bool fed = false;
  if (!streams) {
    fed = feed && co_await feed->started();
    if (!fed) {
      outcome = co_await task.take();
    }
  } else if (feed) {
    // The start of the reply, or the switch to an event stream once `sse_wait` has passed
    // without any.
    auto [waited, came] =
        co_await await_within(connection.stream.get_executor(), state->sse_wait, feed->started());
    if (waited && feed->refuse()) {
      co_return co_await stream_reply(connection, request, std::move(task));
    }
    fed = waited || came;
    if (!fed) {
      outcome = co_await task.take();
    }
  } else {
    // The outcome, or the switch to an event stream once `sse_wait` has passed.
    auto [waited, taken] =
        co_await await_within(connection.stream.get_executor(), state->sse_wait, task.take());
    if (waited) {
      co_return co_await stream_reply(connection, request, std::move(task));
    }
    outcome = std::move(taken);
  }
  if (fed) {
    co_return co_await fed_reply(connection, request, std::move(task), *feed);
  }
  if (connection.gone) {
    co_return false; // the call was aborted because its client went
  }
  Response response;
  if (auto* done = std::get_if<PostOutcome>(&*outcome)) {
    if (done->replies.empty()) {
      response = make_response(request, http::status::accepted);
      if (done->session_id && is_visible_ascii(*done->session_id)) {
        response.set("mcp-session-id", *done->session_id);
      }
      response.prepare_payload();
    } else if (batch) {
      std::string replies = "[";
      for (const auto& reply : done->replies) {
        replies += replies.size() > 1 ? "," : "";
        replies += reply;
      }
      replies += ']';
      response = text_reply(request, http::status::ok, std::move(replies), done->session_id);
    } else {
      response =
          text_reply(request, http::status::ok, std::move(done->replies.front()), done->session_id);
    }
  } else {
    auto* failed = std::get_if<base::TaskFailed>(&*outcome);
    spdlog::error("mcp request task failed: {}", failed ? failed->text : "cancelled");
    response =
        rpc_error_reply(request, http::status::internal_server_error, -32603, "Internal error");
  }
  co_return co_await write(connection, response);
}

asio::awaitable<bool> McpServerHandle::Shared::stream_reply(Connection& connection,
                                                            const Request& request,
                                                            base::Task<PostOutcome> task) {
  using namespace asio::experimental::awaitable_operators;
  auto& stream = connection.stream;
  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.keep_alive(request.keep_alive());
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  auto abort = task.abort_handle();
  auto [head_error, head_written] =
      co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (head_error) {
    abort.abort();
    co_return false;
  }
  asio::steady_timer tick(stream.get_executor());
  auto next_tick = std::chrono::steady_clock::now() + state->keepalive;
  while (true) {
    tick.expires_at(next_tick);
    auto next = co_await (joined(task) || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::string text;
    bool last = false;
    if (next.index() == 1) {
      text = keepalive_comment;
      next_tick += state->keepalive;
    } else {
      last = true;
      if (auto* done = std::get_if<PostOutcome>(&std::get<0>(next).outcome)) {
        text = event_stream_chunk(done->replies);
      } else {
        auto* failed = std::get_if<base::TaskFailed>(&std::get<0>(next).outcome);
        spdlog::error("mcp request task failed: {}", failed ? failed->text : "cancelled");
        text = event_stream_chunk(
            {base::to_json_text(rpc_error_envelope(nullptr, -32603, "Internal error"))});
      }
    }
    stream.expires_after(config.read_timeout);
    connection.answered_bytes = std::max(connection.answered_bytes, text.size());
    boost::system::error_code error;
    if (!text.empty()) {
      std::tie(error, std::ignore) = co_await asio::async_write(
          stream, http::make_chunk(asio::buffer(text)), asio::as_tuple(asio::use_awaitable));
    }
    if (!error && last) {
      std::tie(error, std::ignore) = co_await asio::async_write(
          stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    }
    stream.expires_never();
    if (error) {
      abort.abort();
      co_return false;
    }
    if (last) {
      co_return request.keep_alive();
    }
  }
}

// The reply as the call writes it, in the parts of a chunked body. The body ends only when the
// call has ended well and its reply is whole; otherwise the connection closes before the body's
// end, which no client takes for a complete answer.
asio::awaitable<bool> McpServerHandle::Shared::fed_reply(Connection& connection,
                                                         const Request& request,
                                                         base::Task<PostOutcome> task,
                                                         ReplyFeed& feed) {
  auto& stream = connection.stream;
  http::response<http::empty_body> head{http::status::ok, request.version()};
  head.set(http::field::content_type, "application/json");
  head.keep_alive(request.keep_alive());
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  auto abort = task.abort_handle();
  stream.expires_after(config.read_timeout);
  auto [head_error, head_written] =
      co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  if (head_error) {
    abort.abort();
    co_return false;
  }
  for (bool closed = false; !closed;) {
    auto taken = co_await feed.take();
    closed = taken.closed;
    for (const std::string& text : taken.texts) {
      if (text.empty()) {
        continue;
      }
      connection.answered_bytes += text.size();
      stream.expires_after(config.read_timeout);
      auto [error, written] = co_await asio::async_write(
          stream, http::make_chunk(asio::buffer(text)), asio::as_tuple(asio::use_awaitable));
      stream.expires_never();
      if (error) {
        abort.abort();
        co_return false;
      }
    }
  }
  auto outcome = co_await task.take();
  const auto* done = std::get_if<PostOutcome>(&outcome);
  if (connection.gone || done == nullptr || !done->fed) {
    if (done == nullptr) {
      auto* failed = std::get_if<base::TaskFailed>(&outcome);
      spdlog::error("mcp request task failed: {}", failed ? failed->text : "cancelled");
    }
    co_return false;
  }
  stream.expires_after(config.read_timeout);
  auto [error, written] = co_await asio::async_write(stream, http::make_chunk_last(),
                                                     asio::as_tuple(asio::use_awaitable));
  stream.expires_never();
  co_return !error && request.keep_alive();
}

McpServerHandle::McpServerHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

McpServerHandle::~McpServerHandle() {
  shared_->stop();
}

std::uint16_t McpServerHandle::port() const {
  return shared_->port;
}

const std::shared_ptr<McpHttpState>& McpServerHandle::state() const {
  return shared_->state;
}

void McpServerHandle::stop() {
  shared_->stop();
}

asio::awaitable<void> McpServerHandle::stop_and_wait(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = shared_;
  shared->stop();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (shared->ended.wait_until([](bool ended) { return ended; }) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

std::expected<std::unique_ptr<McpServerHandle>, StartError>
start_server(const asio::any_io_executor& executor, std::shared_ptr<McpHost> host,
             std::uint16_t port, ServerConfig config) {
  auto shared = std::make_shared<McpServerHandle::Shared>(executor, std::move(config));
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error = base::open_close_on_exec(shared->acceptor, endpoint.protocol());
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
    if (error == asio::error::address_in_use) {
      return std::unexpected(StartError{StartFailure::port_in_use, port, error.message()});
    }
    return std::unexpected(StartError{StartFailure::cannot_listen, port, error.message()});
  }
  auto bound = shared->acceptor.local_endpoint(error);
  if (error) {
    return std::unexpected(StartError{StartFailure::cannot_listen, port, error.message()});
  }
  shared->port = bound.port();
  auto state = std::make_shared<McpHttpState>();
  state->sse_wait = shared->config.sse_wait;
  state->keepalive = shared->config.keepalive;
  state->port = shared->port;
  state->host = std::move(host);
  state->version = shared->config.version;
  shared->state = std::move(state);
  asio::co_spawn(shared->acceptor.get_executor(), shared->accept_loop(), asio::detached);
  spdlog::info("mcp server listening on 127.0.0.1:{}", shared->port);
  return std::make_unique<McpServerHandle>(std::move(shared));
}

} // namespace lanternix::mcp
