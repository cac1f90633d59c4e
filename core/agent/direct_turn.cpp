/*
 * Answers a turn through a custom model endpoint and registers that path as the core's direct
 * runner. A turn looks up its endpoint, packs prompt, attachments and history into the loop's
 * input, and runs the loop with a tool dispatch and an event sink. Tool calls go back into the
 * core with the turn's token, while events go to the turn's live transcript and the page. The
 * history the loop returns is stored last, before the turn's error, if there is one, is handed to
 * the caller.
 */
#include "core/agent/direct_turn.hpp"

#include "agent/messages/direct.hpp"
#include "core/accounts/models.hpp"
#include "core/agent/agent_tools.hpp"
#include "core/agent/agent_turn.hpp"
#include "core/core.hpp"
#include "core/mcp/tools/catalogue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = agent::messages;

namespace {

// The custom endpoint the turn's model choice names ("" when its id is not a text).
std::string endpoint_id_of(const json::value& choice) {
  const auto* object = choice.if_object();
  const auto* id = object ? object->if_contains("id") : nullptr;
  return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

// Takes its arguments by value because a coroutine keeps them in its own frame: they must survive
// the suspension while the tool runs. A failed call comes back as a ToolFailure with the tool's
// code and message.
asio::awaitable<messages::ToolCallResult> call_agent_tool(std::shared_ptr<Core> core,
                                                          std::string token, std::string name,
                                                          json::value input) {
  auto call = agent_tool_call(std::move(core), std::move(token), std::move(name), std::move(input));
  auto answer = co_await std::move(call);
  if (!answer) {
    co_return std::unexpected(messages::ToolFailure{answer.error().code, answer.error().message});
  }
  co_return std::move(*answer);
}

messages::ToolDispatch agent_tool_dispatch(const std::shared_ptr<Core>& core,
                                           const std::string& token) {
  messages::ToolDispatch dispatch;
  for (const auto& tool : tool_catalogue(true)) {
    dispatch.tools.push_back(json::object{{"name", tool.name},
                                          {"description", tool.description},
                                          {"input_schema", tool.input_schema}});
  }
  // Holds its own reference to the core and a copy of the token, so the dispatch stays usable
  // after the function that built it has returned.
  dispatch.call = [core, token](std::string name, json::value input) {
    return call_agent_tool(core, token, std::move(name), std::move(input));
  };
  return dispatch;
}

asio::awaitable<std::optional<std::string>>
run_direct_endpoint(const TurnRequest& request, const TurnContext& context,
                    messages::RequestSettings settings) {
  auto found = model_endpoint_by_id(*request.core, endpoint_id_of(request.model_choice));
  if (!found) {
    // Goes straight to emit_for_turn, so the lookup's message reaches the page unchanged, without
    // the rewording of known failures that emit_turn_event does for the loop's errors.
    emit_for_turn(context, agent::ErrorEvent{found.error().message});
    co_return found.error().message;
  }
  messages::DirectTurnInput input;
  input.endpoint = messages::ModelEndpoint{found->base_url, found->api_key, found->model, {}};
  input.system_prompt = request.system_prompt;
  input.user_content = request.user_content;
  input.attachments = request.attachment_blocks;
  input.history = request.api_history;
  // Captures a copy of the context, which shares the held turn end with the caller's, so an ending
  // event noted here is the one the caller sends later.
  agent::EventSink sink = [context](const agent::AgentEvent& event) {
    emit_turn_event(context, event);
  };
  // The loop races its reads and tool calls against the cancel token: both halves of each race
  // must resume on one strand, whichever worker completes them.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = messages::run_direct_turn(std::move(input),
                                        agent_tool_dispatch(request.core, request.mcp_token),
                                        request.turn->cancel, std::move(sink), settings);
  auto outcome = co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  // Runs whether or not the loop reported an error, so the history of a failed turn is handed over
  // as well.
  store_runner_state(request, std::nullopt, outcome.history);
  co_return outcome.error;
}

} // namespace

void install_direct_runner(Core& core, messages::RequestSettings settings) {
  // The coroutine takes request and context by reference, so the caller must keep both alive until
  // the returned awaitable has finished.
  set_direct_runner(core, [settings](const TurnRequest& request, const TurnContext& context) {
    return run_direct_endpoint(request, context, settings);
  });
}

} // namespace lanternix::core
