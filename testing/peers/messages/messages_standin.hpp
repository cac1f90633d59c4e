// An Anthropic Messages API stand-in on loopback, for the agent's runners: the Claude Code
// program aimed at it with ANTHROPIC_BASE_URL, and our own Messages API client.
//
// Every request is recorded (method, target, lower-case headers, body). Each POST to
// /v1/messages takes the next scripted reply from a queue; with the queue empty it answers
// the default reply (a short text reply). POSTs to /mcp are answered by a minimal MCP server
// (initialize, tools/list with one tool "query", tools/call answering two rows), so a child
// configured with `mcp_url()` finds its server. Other paths answer 404 in the API's error shape. A
// reply is a status, headers and a body written as given pieces, each after its own delay, so a
// test can split a stream mid-line or inside a UTF-8 character, stall it, or close the connection
// before the end. The helpers below build the server-sent events of a reply.
#pragma once

#include "testing/peers/http_connection.hpp"
#include "testing/peers/thread_listener.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::testing {

// One piece of a reply body, written after `delay`.
struct MessagesPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

struct MessagesReply {
  unsigned status = 200;
  std::string content_type = "text/event-stream"; // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<MessagesPiece> body;
  // Chunked transfer coding, one HTTP chunk per piece; else a Content-Length of the whole body.
  bool chunked = true;
  // After the pieces: end the connection before the body is complete (no last chunk).
  bool close_early = false;
  // After the pieces: hold the connection open, writing nothing, until the client goes away or
  // the stand-in stops.
  bool stall = false;
  // When not empty, the reply waits in the queue for a request whose body contains this text;
  // requests without a match take the first reply without one (else the default reply).
  std::string when;
};

// One request as received.
using MessagesRequest = RecordedRequest;

class MessagesStandIn {
public:
  // Listens on 127.0.0.1 at a free port at once.
  MessagesStandIn();
  MessagesStandIn(const MessagesStandIn&) = delete;
  MessagesStandIn& operator=(const MessagesStandIn&) = delete;
  ~MessagesStandIn();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}", the value of ANTHROPIC_BASE_URL.
  std::string base_url() const;
  // "http://127.0.0.1:{port}/mcp", the minimal MCP endpoint.
  std::string mcp_url() const;

  // Queues replies for the next POSTs to /v1/messages, in order.
  void push(MessagesReply reply);
  void set_default(MessagesReply reply);
  // Replies still queued.
  std::size_t queued() const;

  std::vector<MessagesRequest> requests() const;
  // Only the POSTs to /v1/messages.
  std::vector<MessagesRequest> message_requests() const;
  // Waits until `count` POSTs to /v1/messages have arrived; false at the deadline.
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

private:
  std::shared_ptr<State> state_;
  // Last member: stopping joins the serving threads before the state goes.
  std::unique_ptr<ThreadListener> listener_;
};

// Server-sent events of a streamed reply

// "event: {name}\ndata: {data}\n\n"
std::string sse_event(std::string_view name, const boost::json::value& data);

// message_start of a message with this id and model.
std::string sse_message_start(std::string_view id, std::string_view model = "claude-stand-in",
                              std::uint64_t input_tokens = 10);
std::string sse_text_block(unsigned index, const std::vector<std::string>& deltas);
std::string sse_thinking_block(unsigned index, const std::vector<std::string>& deltas);
// A tool_use block whose input arrives as these partial JSON fragments.
std::string sse_tool_use_block(unsigned index, std::string_view id, std::string_view name,
                               const std::vector<std::string>& input_fragments);
std::string sse_message_end(std::string_view stop_reason, std::uint64_t output_tokens = 5);
std::string sse_ping();
// An error event in the API's shape.
std::string sse_error(std::string_view type, std::string_view message);

// A whole streamed reply of one text, in one piece.
MessagesReply text_reply(std::string_view message_id, const std::vector<std::string>& deltas,
                         std::string_view stop_reason = "end_turn");
// A streamed reply that begins a text answer with `text` and then stalls, never ending.
MessagesReply stalled_text_reply(std::string_view message_id, std::string_view text);
// A whole streamed reply that asks for one tool call.
MessagesReply tool_use_reply(std::string_view message_id, std::string_view tool_id,
                             std::string_view tool_name, std::string_view input_json);
// A non-streamed JSON answer.
MessagesReply json_reply(unsigned status, const boost::json::value& body);

// The body cut into pieces of `size` bytes (mid-line and mid-character on purpose).
std::vector<MessagesPiece> split_every(std::string_view body, std::size_t size,
                                       std::chrono::milliseconds delay = {});

} // namespace lanternix::testing
