/*
 * Runs one user turn directly against the model endpoint as a loop of request, reply and tool
 * calls. The user's text joins the history, each reply is appended to it, and the results of the
 * requested tools follow as a user message that the next request carries. The loop ends when a
 * reply asks for no tool, the round limit is reached, the request fails or the user cancels. Each
 * of these exits sends one final event through `Turn`, which also fills the outcome that is
 * returned with the updated history.
 */
#include "agent/messages/direct.hpp"

#include "agent/lang.hpp"
#include "agent/summary.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

namespace lanternix::agent::messages {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::object text_block(std::string_view text) {
  return json::object{{"type", "text"}, {"text", text}};
}

// The turn's record of its final event.
struct Turn {
  // Only a reference: the sink must outlive the turn, which holds because it is a parameter kept
  // in the coroutine's frame.
  const EventSink& sink;
  DirectTurnOutcome outcome;

  void done(std::string stop_reason) {
    outcome.stop_reason = stop_reason;
    outcome.error.reset();
    sink(DoneEvent{outcome.usage, std::move(stop_reason)});
  }
  void failed(std::string message) {
    outcome.error = message;
    sink(ErrorEvent{std::move(message)});
  }
  // A cancelled turn ends with a `Done` event, not an error, and reports the usage counted so far.
  void cancelled() {
    outcome.cancelled = true;
    done("cancelled");
  }
};

struct ToolRun {
  json::value output;
  bool ok = true;
};

// Runs one tool and turns every failure into an error result the model can read, so a failing tool
// does not end the turn. `cancelled` is set only when the cancel token wins the race; the caller
// reads it afterwards.
asio::awaitable<ToolRun> call_tool(const ToolDispatch& tools, const ToolUse& use,
                                   const CancelToken& cancel, bool& cancelled) {
  using namespace asio::experimental::awaitable_operators;
  if (const auto* object = use.input.if_object()) {
    // This key marks input that could not be parsed. The tool is not called, and the bad text goes
    // back to the model so that it can try again.
    if (const auto* bad = object->if_contains("__invalid_json")) {
      co_return ToolRun{tool_error_json("invalid_args", "tool input was not valid JSON: " +
                                                            base::to_json_text(*bad)),
                        false};
    }
  }
  auto call = tools.call(use.name, use.input);
  // The first to finish wins and the other is cancelled. Index 0 is the tool's answer, index 1 the
  // user's cancellation.
  auto raced = co_await (std::move(call) || cancel.cancelled());
  if (raced.index() == 1) {
    cancelled = true;
    co_return ToolRun{tool_error_json("cancelled", "cancelled by the user"), false};
  }
  auto& result = std::get<0>(raced);
  if (!result) {
    co_return ToolRun{tool_error_json(result.error().code, result.error().message), false};
  }
  co_return ToolRun{std::move(*result), true};
}

} // namespace

json::value tool_error_json(std::string_view code, std::string_view message) {
  return json::object{{"error", json::object{{"code", code}, {"message", message}}}};
}

// Merges into a trailing user message so that the roles keep alternating. If the history ends with
// user content "a", adding "b" gives one message with the blocks "a" and "b"; after an assistant
// message, a new one is appended.
void add_user_turn(json::array& history, std::string_view user_content,
                   const json::array& attachments) {
  bool merged = false;
  if (!history.empty() && history.back().is_object()) {
    auto& last = history.back().as_object();
    const auto* role = last.if_contains("role");
    auto* content = last.if_contains("content");
    if (role && role->is_string() && role->as_string() == "user" && content) {
      if (content->is_string()) {
        const std::string old(content->as_string());
        *content = json::array{text_block(old), text_block(user_content)};
        merged = true;
      } else if (content->is_array()) {
        content->as_array().push_back(text_block(user_content));
        merged = true;
      }
    }
  }
  if (!merged) {
    history.push_back(
        json::object{{"role", "user"}, {"content", json::array{text_block(user_content)}}});
  }
  // By now the last content is an array in both cases, and the attachments land behind the new
  // text.
  if (!attachments.empty() && history.back().is_object()) {
    auto* content = history.back().as_object().if_contains("content");
    if (content && content->is_array()) {
      for (const auto& block : attachments) {
        content->as_array().push_back(block);
      }
    }
  }
}

json::object direct_turn_body(const ModelEndpoint& endpoint, std::string_view system_prompt,
                              const json::array& history, const json::array& tools) {
  json::object body{{"model", std::string(base::trim(endpoint.model))},
                    {"max_tokens", endpoint.max_tokens.value_or(8192)},
                    {"messages", history},
                    {"stream", true}};
  // A prompt of nothing but white space is left out, but any other is sent untrimmed.
  if (!base::trim(system_prompt).empty()) {
    body["system"] = system_prompt;
  }
  if (!tools.empty()) {
    body["tools"] = tools;
  }
  return body;
}

// `settings` is taken by reference and must stay alive until the coroutine ends; the other
// arguments are held in its frame.
asio::awaitable<DirectTurnOutcome> run_direct_turn(DirectTurnInput input, ToolDispatch tools,
                                                   CancelToken cancel, EventSink sink,
                                                   const RequestSettings& settings) {
  Turn turn{sink, {}};
  json::array& history = turn.outcome.history;
  history = std::move(input.history);
  add_user_turn(history, input.user_content, input.attachments);
  // Checked after the user turn was added, so the returned history keeps the message even though
  // no request was made.
  if (base::trim(input.endpoint.model).empty()) {
    turn.failed("no model configured for this endpoint");
    co_return std::move(turn.outcome);
  }
  unsigned rounds = 0;
  bool cancelled = false;
  while (true) {
    // Catches a cancellation that arrived between rounds, before another request is sent.
    if (cancel.is_cancelled()) {
      turn.cancelled();
      break;
    }
    json::value body = direct_turn_body(input.endpoint, input.system_prompt, history, tools.tools);
    auto call = messages_stream(cancel, input.endpoint, std::move(body), sink, settings);
    auto answered = co_await std::move(call);
    if (!answered) {
      // A cancellation during the request arrives as an error value, but has to end the turn like
      // any other cancellation.
      if (std::holds_alternative<Cancelled>(answered.error())) {
        turn.cancelled();
      } else {
        turn.failed(agent_error_text(answered.error()));
      }
      break;
    }
    MessagesOutcome& reply = *answered;
    Usage& total = turn.outcome.usage;
    total.input_tokens += reply.usage.input_tokens;
    total.output_tokens += reply.usage.output_tokens;
    total.cache_read_input_tokens += reply.usage.cache_read_input_tokens;
    total.cache_creation_input_tokens += reply.usage.cache_creation_input_tokens;
    // The total stays empty until some reply reports a cost: none, 0.02 and 0.03 add up to 0.05.
    if (reply.usage.cost) {
      total.cost = total.cost.value_or(0) + *reply.usage.cost;
    }
    const std::string stop_reason = reply.stop_reason.value_or("end_turn");
    // Must be collected before the content is moved into the history below.
    const auto uses = tool_uses(reply.content);
    if (!reply.content.empty()) {
      history.push_back(json::object{{"role", "assistant"}, {"content", std::move(reply.content)}});
    }
    // A paused reply is continued by sending the history again with no new user message. Pauses
    // count as rounds too, so they cannot repeat without end; at the limit the reply is handled
    // like any other.
    if (stop_reason == "pause_turn" && rounds < max_tool_rounds) {
      ++rounds;
      continue;
    }
    if (uses.empty()) {
      turn.done(stop_reason);
      break;
    }
    ++rounds;
    json::array results;
    for (const auto& use : uses) {
      // The Messages API expects a result for every tool use, so after a cancellation the
      // remaining ones are answered without being run. They get no start or end event.
      if (cancelled || cancel.is_cancelled()) {
        cancelled = true;
        results.push_back(tool_result_block(use.id, json::value("cancelled by the user"), true));
        continue;
      }
      sink(ToolStartEvent{use.id, use.name, use.input});
      const auto started = std::chrono::steady_clock::now();
      auto running = call_tool(tools, use, cancel, cancelled);
      ToolRun run = co_await std::move(running);
      const std::string summary =
          cancelled ? pick("已取消", "Cancelled") : tool_end_summary(use.name, run.output, run.ok);
      results.push_back(tool_result_block(use.id, run.output, !run.ok));
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      sink(ToolEndEvent{use.id, use.name, summary, run.output,
                        static_cast<std::uint64_t>(elapsed.count()), run.ok});
    }
    // All results go into one user message directly after the assistant message that asked for
    // them. It is added before the cancel check, so a cancelled turn also leaves a history that
    // can be continued.
    history.push_back(json::object{{"role", "user"}, {"content", std::move(results)}});
    if (cancelled) {
      turn.cancelled();
      break;
    }
    // With a limit of 2, the second round's tools still run and their results are stored, but no
    // third request is made.
    if (rounds >= max_tool_rounds) {
      turn.done("max_tool_rounds");
      break;
    }
  }
  co_return std::move(turn.outcome);
}

} // namespace lanternix::agent::messages
