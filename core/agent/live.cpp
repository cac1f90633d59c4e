/*
 * Carries the events of a turn to two places: the tab's live transcript and the page. Both runners
 * feed emit_turn_event, which rewords known failures and passes on to emit_for_turn. Ordinary
 * events go out at once, while an ending event waits in the context's held end until send_turn_end
 * is called after the answer is stored. The transcripts and the held end each have their own lock,
 * released before anything is emitted.
 */
#include "core/agent/live.hpp"

#include "agent/errors.hpp"
#include "core/core.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

// A tab without a live transcript is left without one: late events of a turn whose transcript was
// dropped must not bring it back.
void apply_to_live(Core& core, const std::string& tab_id, const agent::AgentEvent& event) {
  std::lock_guard lock(core.agent.live_mutex);
  auto found = core.agent.live.find(tab_id);
  if (found != core.agent.live.end()) {
    agent::apply_event(found->second.parts, event);
  }
}

bool ends_turn(const agent::AgentEvent& event) {
  return std::holds_alternative<agent::DoneEvent>(event) ||
         std::holds_alternative<agent::ErrorEvent>(event);
}

void emit_agent_event(Core& core, const RequestScope& scope, const std::string& tab_id,
                      const std::string& message_id, const agent::AgentEvent& event) {
  apply_to_live(core, tab_id, event);
  auto payload = agent::event_payload(event, tab_id, message_id);
  if (payload) {
    core.events->emit(scope, "agent", std::move(*payload));
  }
}

} // namespace

void emit_for_turn(const TurnContext& context, const agent::AgentEvent& event) {
  if (!ends_turn(event)) {
    emit_agent_event(*context.core, context.scope, context.tab_id, context.message_id, event);
    return;
  }
  apply_to_live(*context.core, context.tab_id, event);
  auto payload = agent::event_payload(event, context.tab_id, context.message_id);
  std::lock_guard lock(context.end->mutex);
  // The first ending event wins. If an error is followed by a done event, the page is told of the
  // error only.
  if (payload && !context.end->payload) {
    context.end->payload = std::move(*payload);
  }
}

void emit_turn_event(const TurnContext& context, const agent::AgentEvent& event) {
  if (const auto* error = std::get_if<agent::ErrorEvent>(&event)) {
    if (auto classified = agent::classify_cli_failure(error->message, context.auth_identity,
                                                      context.model_name)) {
      emit_for_turn(context, agent::ErrorEvent{std::move(*classified)});
      return;
    }
  }
  emit_for_turn(context, event);
}

void send_turn_end(const TurnContext& context) {
  std::optional<json::object> payload;
  {
    std::lock_guard lock(context.end->mutex);
    // Swapping empties the held end, so a second call sends nothing.
    payload.swap(context.end->payload);
  }
  if (payload) {
    context.core->events->emit(context.scope, "agent", std::move(*payload));
  }
}

void emit_tool_part(Core& core, const RequestScope& scope, const std::string& tab_id,
                    std::string_view type, const json::object& part) {
  // Stays empty when the tab has no live transcript; the part is still sent to the page, but kept
  // nowhere here.
  std::string message_id;
  {
    std::lock_guard lock(core.agent.live_mutex);
    auto found = core.agent.live.find(tab_id);
    if (found != core.agent.live.end()) {
      found->second.parts.push_back(part);
      message_id = found->second.message_id;
    }
  }
  json::object payload;
  payload["tabId"] = tab_id;
  payload["messageId"] = std::move(message_id);
  payload["type"] = type;
  payload["part"] = part;
  core.events->emit(scope, "agent", std::move(payload));
}

} // namespace lanternix::core
