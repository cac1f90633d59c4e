// One model call of a direct turn, and the content blocks the turns exchange with the model.
//
// `messages_stream` sends the turn body with streaming on and reads the reply as server-sent
// events (or whole, when the endpoint answers with a JSON document), forwarding text and
// thinking deltas to the turn's sink as they arrive. The whole call races the cancel token; 180 s
// without a chunk ends it with "timed out". The one-shot `messages_request_body` asks a single
// question and answers the reply's text (tab titles, speech tidy-up).
#pragma once

#include "agent/cancel.hpp"
#include "agent/messages/request.hpp"
#include "agent/messages/sse.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace lanternix::agent::messages {

// Ends with the outcome, an error, or `Cancelled` when the token fired first (nothing more is
// emitted then).
boost::asio::awaitable<std::expected<MessagesOutcome, AgentError>>
messages_stream(CancelToken cancel, ModelEndpoint endpoint, boost::json::value body, EventSink emit,
                const RequestSettings& settings = default_request_settings());

// One tool call of an assistant reply.
struct ToolUse {
  std::string id;
  std::string name;
  boost::json::value input;
};

// The "tool_use" blocks of a reply's content, in order.
std::vector<ToolUse> tool_uses(const boost::json::array& content);

// {"type":"tool_result","tool_use_id","content" (text cut at 100,000 characters),"is_error"?}
boost::json::object tool_result_block(std::string_view id, const boost::json::value& output,
                                      bool failed);

// The text blocks of a whole reply, joined.
std::string messages_content(const boost::json::value& reply);

boost::asio::awaitable<std::expected<std::string, AgentError>>
messages_request_body(std::optional<std::chrono::milliseconds> timeout, ModelEndpoint endpoint,
                      std::string system, std::string user, std::uint32_t max_tokens,
                      const RequestSettings& settings = default_request_settings());

} // namespace lanternix::agent::messages
