/*
 * Plays the server side of a streaming messages API for tests, plus a small MCP endpoint. Tests
 * queue replies; a connection thread picks the first one that fits a request, records the request,
 * wakes waiting tests and then writes the reply by hand, so that it can be chunked, delayed,
 * stalled or cut short. Queue, fallback and request log share one mutex, which is not held while
 * writing. The sse_ functions build event text, and the reply functions below them combine it into
 * whole answers.
 */
#include "testing/peers/messages/messages_standin.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace lanternix::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using Tcp = asio::ip::tcp;

// `mutex` guards the queue, the fallback and the request log. `stopping` is atomic because
// connection threads read it without the lock, in the middle of a reply as well.
struct MessagesStandIn::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<MessagesReply> queue;
  // Sent to a messages request that no queued reply fits, and not used up by it.
  MessagesReply fallback = text_reply("msg_default", {"ok"});
  std::vector<MessagesRequest> requests;
  std::atomic<bool> stopping{false};
};

namespace {

// The query string is left out of the comparison, so "/v1/messages?beta=true" counts as well. The
// same test decides who draws from the queue and what `wait_for_messages` counts.
bool is_messages_post(const MessagesRequest& request) {
  return request.method == "POST" && request.path() == "/v1/messages";
}

// Writes the reply; answers whether the connection may carry another request.
bool write_reply(MessagesStandIn::State& state, Tcp::socket& socket, const MessagesReply& reply,
                 bool keep_alive) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.status < 300 ? "OK" : "Error");
  if (!reply.content_type.empty()) {
    head += "Content-Type: " + reply.content_type + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
  }
  // A reply that stalls or closes early leaves the connection unusable for another request, so
  // "Connection: close" is announced whatever the client asked for.
  const bool ends = !reply.close_early && !reply.stall;
  const bool keep = keep_alive && ends;
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // The length must be known before the first piece is sent, so all pieces are added up here,
    // whatever their delays.
    std::size_t length = 0;
    for (const auto& piece : reply.body) {
      length += piece.bytes.size();
    }
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  boost::system::error_code error;
  asio::write(socket, asio::buffer(head), error);
  // Each piece waits for its own delay and is then written at once, which lets a test control what
  // the client receives and when. Stopping or a failed write ends the reply before the next piece.
  for (const auto& piece : reply.body) {
    if (error || state.stopping) {
      return false;
    }
    pause_unless_stopping(state.stopping, piece.delay);
    // An empty piece serves as a pure pause. Written as a chunk it would have size 0, which marks
    // the end of a chunked body.
    if (piece.bytes.empty()) {
      continue;
    }
    std::string bytes = piece.bytes;
    if (reply.chunked) {
      // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
      bytes = fmt::format("{:x}\r\n", piece.bytes.size()) + piece.bytes + "\r\n";
    }
    asio::write(socket, asio::buffer(bytes), error);
  }
  if (error) {
    return false;
  }
  if (reply.stall) {
    // Hold the line until the client closes it or the listener shuts the socket down.
    char byte = 0;
    // Blocks in recv and throws away whatever the client still sends; 0 (closed) or a negative
    // result (error) ends the wait.
    while (!state.stopping && ::recv(socket.native_handle(), &byte, 1, 0) > 0) {
    }
    return false;
  }
  // Leaves before the closing chunk is written, so the client of a chunked reply sees the body
  // break off.
  if (reply.close_early) {
    return false;
  }
  if (reply.chunked) {
    asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), error);
  }
  return keep && !error;
}

// A minimal MCP endpoint (streamable HTTP, JSON answers) so that a Claude Code child finds its
// configured server: one tool "query" that answers two rows.
MessagesReply mcp_reply(const MessagesRequest& request) {
  if (request.method != "POST") {
    return json_reply(405, json::value{{"error", "method not allowed"}});
  }
  auto message = request.json();
  auto* object = message.if_object();
  // A message without an id is a JSON-RPC notification and expects no result, so it gets an empty
  // 202. A body that is not a JSON object, unparsable text included, takes the same path.
  if (!object || !object->contains("id")) {
    MessagesReply accepted;
    accepted.status = 202;
    accepted.content_type.clear();
    accepted.chunked = false;
    return accepted;
  }
  const auto method = object->contains("method") && (*object)["method"].is_string()
                          ? std::string((*object)["method"].get_string())
                          : std::string();
  json::value result;
  if (method == "initialize") {
    json::value version = "2025-06-18";
    boost::system::error_code ec;
    // Agrees to the protocol version the client asks for; the default above stands when the
    // request names none.
    if (auto* asked = message.find_pointer("/params/protocolVersion", ec)) {
      version = *asked;
    }
    result = {{"protocolVersion", version},
              {"capabilities", {{"tools", json::object{}}}},
              {"serverInfo", {{"name", "lanx-stand-in"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    result = {
        {"tools",
         json::array{{{"name", "query"},
                      {"description", "Runs a read-only statement."},
                      {"inputSchema",
                       {{"type", "object"}, {"properties", {{"sql", {{"type", "string"}}}}}}}}}}};
  } else if (method == "tools/call") {
    // The rows are JSON text inside a text item, the same for every call: neither the tool name
    // nor the arguments are looked at.
    result = {{"content",
               json::array{{{"type", "text"}, {"text", R"({"columns":["a"],"rows":[[1],[2]]})"}}}},
              {"isError", false}};
  } else {
    // Other methods that carry an id get an empty result instead of an error.
    result = json::object{};
  }
  // The id is returned exactly as received, number or string, since the client pairs answers with
  // its requests by it.
  return json_reply(200, {{"jsonrpc", "2.0"}, {"id", (*object)["id"]}, {"result", result}});
}

MessagesReply not_found() {
  return json_reply(
      404, json::value{{"type", "error"},
                       {"error", {{"type", "not_found_error"}, {"message", "Not found"}}}});
}

// Chooses the reply and records the request under one lock, so a test that sees the request in the
// log also sees the queue without its reply. The lock is released before writing; otherwise a
// stalled reply would block other connections and the test itself.
bool answer(MessagesStandIn::State& state, const MessagesRequest& request, bool keep_alive,
            Tcp::socket& socket) {
  MessagesReply reply;
  {
    std::lock_guard lock(state.mutex);
    if (is_messages_post(request)) {
      // The first fitting reply wins, not simply the front one. With a reply waiting for "foo"
      // queued before one with an empty `when`, a body without "foo" takes the second and leaves
      // the first for later.
      const auto match = std::find_if(state.queue.begin(), state.queue.end(), [&](const auto& r) {
        return r.when.empty() || request.body.find(r.when) != std::string::npos;
      });
      if (match != state.queue.end()) {
        reply = std::move(*match);
        // Taken out of the queue, so a queued reply is served once.
        state.queue.erase(match);
      } else {
        reply = state.fallback;
      }
    } else if (request.path() == "/mcp") {
      reply = mcp_reply(request);
    } else {
      reply = not_found();
    }
    state.requests.push_back(request);
  }
  // Comes before the write: a waiting test may go on before the client has received anything.
  state.changed.notify_all();
  return write_reply(state, socket, reply, keep_alive);
}

} // namespace

// The callback holds its own share of the state, so the state lives at least as long as the
// callback. Request bodies are limited to 64 MiB; a larger one ends the connection without being
// recorded.
MessagesStandIn::MessagesStandIn() : state_(std::make_shared<State>()) {
  auto state = state_;
  listener_ = std::make_unique<ThreadListener>([state](ThreadListener&, int fd) {
    serve_http_connection(
        fd, state->stopping, 64 * 1024 * 1024,
        [&](const MessagesRequest& request, bool keep_alive, Tcp::socket& socket) {
          return answer(*state, request, keep_alive, socket);
        });
  });
}

// The flag goes first, so that delays and request loops end while the listener is being taken
// down. The listener is destroyed explicitly here, with the state still in place.
MessagesStandIn::~MessagesStandIn() {
  state_->stopping = true;
  listener_.reset();
}

std::uint16_t MessagesStandIn::port() const {
  return listener_->port();
}

std::string MessagesStandIn::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

std::string MessagesStandIn::mcp_url() const {
  return base_url() + "/mcp";
}

// Replies are tried in the order they were pushed.
void MessagesStandIn::push(MessagesReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void MessagesStandIn::set_default(MessagesReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(reply);
}

// Counts the replies not served yet; the fallback is not included. Zero means that all pushed
// replies have been used.
std::size_t MessagesStandIn::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

// Returns a copy, which later requests do not change.
std::vector<MessagesRequest> MessagesStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<MessagesRequest> MessagesStandIn::message_requests() const {
  std::vector<MessagesRequest> out;
  for (auto& request : requests()) {
    if (is_messages_post(request)) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

bool MessagesStandIn::wait_for_messages(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::ranges::count_if(state_->requests, is_messages_post) >=
           static_cast<std::ptrdiff_t>(count);
  });
}

// The blank line ends the event. The JSON fits on a single data line because line breaks inside
// strings are escaped when serialized.
std::string sse_event(std::string_view name, const json::value& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json::serialize(data));
}

// Opens a message with empty content and no stop reason. The content blocks follow as events of
// their own, and `sse_message_end` supplies the stop reason and the final output token count.
std::string sse_message_start(std::string_view id, std::string_view model,
                              std::uint64_t input_tokens) {
  return sse_event("message_start",
                   {{"type", "message_start"},
                    {"message",
                     {{"id", id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", model},
                      {"content", json::array{}},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
}

namespace {

// Emits one complete content block: start, one delta event per entry, stop, all with the same
// index. `delta_key` names the field that carries the fragment, as it differs between block types.
// Without deltas the stop follows the start directly.
std::string block(unsigned index, const json::value& start, std::string_view delta_type,
                  std::string_view delta_key, const std::vector<std::string>& deltas) {
  std::string out =
      sse_event("content_block_start",
                {{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
  for (const auto& d : deltas) {
    out += sse_event("content_block_delta", {{"type", "content_block_delta"},
                                             {"index", index},
                                             {"delta", {{"type", delta_type}, {delta_key, d}}}});
  }
  out += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  return out;
}

} // namespace

std::string sse_text_block(unsigned index, const std::vector<std::string>& deltas) {
  return block(index, {{"type", "text"}, {"text", ""}}, "text_delta", "text", deltas);
}

// The signature stays empty, as no delta for it is sent.
std::string sse_thinking_block(unsigned index, const std::vector<std::string>& deltas) {
  return block(index, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, "thinking_delta",
               "thinking", deltas);
}

// The input begins as an empty object and arrives as fragments of JSON text, which the client
// joins before parsing. A fragment need not be valid by itself: {"a": and 1} together make
// {"a":1}.
std::string sse_tool_use_block(unsigned index, std::string_view id, std::string_view name,
                               const std::vector<std::string>& input_fragments) {
  return block(index, {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object{}}},
               "input_json_delta", "partial_json", input_fragments);
}

// Two events: the first carries the stop reason and output token count, the second closes the
// message. It belongs after the stop of the last block.
std::string sse_message_end(std::string_view stop_reason, std::uint64_t output_tokens) {
  return sse_event("message_delta",
                   {{"type", "message_delta"},
                    {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", output_tokens}}}}) +
         sse_event("message_stop", {{"type", "message_stop"}});
}

std::string sse_ping() {
  return sse_event("ping", {{"type", "ping"}});
}

std::string sse_error(std::string_view type, std::string_view message) {
  return sse_event("error", {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// Puts the whole event stream into a single piece, so it is written in one go; `split_every` can
// cut such text into several timed pieces.
MessagesReply text_reply(std::string_view message_id, const std::vector<std::string>& deltas,
                         std::string_view stop_reason) {
  MessagesReply reply;
  reply.body.push_back(
      {sse_message_start(message_id) + sse_text_block(0, deltas) + sse_message_end(stop_reason)});
  return reply;
}

// Sends the start of a message and one text delta but neither the block's stop nor the message's
// end. With `stall` set, the connection then stays open and silent, as if the model had stopped in
// the middle of a sentence.
MessagesReply stalled_text_reply(std::string_view message_id, std::string_view text) {
  MessagesReply reply;
  reply.body.push_back(
      {sse_message_start(message_id) +
       sse_event("content_block_start", {{"type", "content_block_start"},
                                         {"index", 0},
                                         {"content_block", {{"type", "text"}, {"text", ""}}}}) +
       sse_event("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", text}}}})});
  reply.stall = true;
  return reply;
}

// Sends the input JSON as a single fragment, unchecked, so a test can also pass text that does not
// parse.
MessagesReply tool_use_reply(std::string_view message_id, std::string_view tool_id,
                             std::string_view tool_name, std::string_view input_json) {
  MessagesReply reply;
  reply.body.push_back({sse_message_start(message_id) +
                        sse_tool_use_block(0, tool_id, tool_name, {std::string(input_json)}) +
                        sse_message_end("tool_use")});
  return reply;
}

MessagesReply json_reply(unsigned status, const json::value& body) {
  MessagesReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  // Sent with a Content-Length as one ordinary body instead of a chunked stream.
  reply.chunked = false;
  reply.body.push_back({json::serialize(body)});
  return reply;
}

// Cuts text into pieces of `size` bytes, the last one possibly shorter: 10 bytes with a size of 4
// give 4, 4 and 2. `size` must be above zero, or the loop would not advance. Cuts ignore event and
// character boundaries, which exercises a client's reassembly. The delay applies before each
// piece, the first included, and an empty text gives no pieces.
std::vector<MessagesPiece> split_every(std::string_view body, std::size_t size,
                                       std::chrono::milliseconds delay) {
  std::vector<MessagesPiece> out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    out.push_back({std::string(body.substr(at, size)), delay});
  }
  return out;
}

} // namespace lanternix::testing
