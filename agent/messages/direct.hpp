// A direct turn: the conversation kept in Messages API form, sent to the endpoint with the
// Agent's tools, each tool call of an answer run in-process and its result fed back, until the
// model stops asking for tools, 24 tool rounds have run, an error occurs or the turn is cancelled.
//
// The core owns what surrounds the loop: it resolves the endpoint (and reports a missing one
// itself), lists the tools once, hands in the dispatch that runs a tool with the turn's caller
// identity, and stores the returned history under the conversation's clear count. The loop emits
// every event of the turn through the sink, ending with exactly one Done or Error, and returns
// the history whatever the outcome. "pause_turn" answers count against the same 24 rounds.
#pragma once

#include "agent/cancel.hpp"
#include "agent/messages/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace lanternix::agent::messages {

inline constexpr unsigned max_tool_rounds = 24;

// A failed tool call: its error code ("invalid_args", "not_found", …) and message.
struct ToolFailure {
  std::string code;
  std::string message;
};
using ToolCallResult = std::expected<boost::json::value, ToolFailure>;

// How the turn reaches its tools.
struct ToolDispatch {
  // The definitions sent with every request, {"name", "description", "input_schema"} each, in
  // catalogue order; empty: no "tools" key.
  boost::json::array tools;
  // Runs one call. Abandoned (its coroutine destroyed at a suspension point) when the turn is
  // cancelled meanwhile.
  std::function<boost::asio::awaitable<ToolCallResult>(std::string name, boost::json::value input)>
      call;
};

struct DirectTurnInput {
  ModelEndpoint endpoint;
  std::string system_prompt;
  std::string user_content;          // the user's text with its context block
  boost::json::array attachments;    // content blocks after the text
  boost::json::array history;        // the conversation's stored api_history
};

struct DirectTurnOutcome {
  boost::json::array history;        // to store as api_history, whatever the outcome
  std::optional<std::string> error;  // the Error event's text, unclassified; none after Done
  Usage usage;
  std::optional<std::string> stop_reason; // of the Done event
  bool cancelled = false;
};

// {"error": {"code": code, "message": message}}
boost::json::value tool_error_json(std::string_view code, std::string_view message);

// The history with the user's turn added (merged into a trailing user message).
void add_user_turn(boost::json::array& history, std::string_view user_content,
                   const boost::json::array& attachments);

// The request body of one round, keys in the API's order.
boost::json::object direct_turn_body(const ModelEndpoint& endpoint, std::string_view system_prompt,
                                     const boost::json::array& history,
                                     const boost::json::array& tools);

boost::asio::awaitable<DirectTurnOutcome>
run_direct_turn(DirectTurnInput input, ToolDispatch tools, CancelToken cancel, EventSink sink,
                const RequestSettings& settings = default_request_settings());

} // namespace lanternix::agent::messages
