#include "core/agent/live.hpp"

#include "agent/errors.hpp"
#include "core/core.hpp"

namespace lanternix::core {

namespace json = boost::json;

void emit_agent_event(Core& core, const RequestScope& scope, const std::string& tab_id,
                      const std::string& message_id, const agent::AgentEvent& event) {
  {
    std::lock_guard lock(core.agent.live_mutex);
    auto found = core.agent.live.find(tab_id);
    if (found != core.agent.live.end()) {
      agent::apply_event(found->second.parts, event);
    }
  }
  auto payload = agent::event_payload(event, tab_id, message_id);
  if (payload) {
    core.events->emit(scope, "agent", std::move(*payload));
  }
}

void emit_turn_event(const TurnContext& context, const agent::AgentEvent& event) {
  if (const auto* error = std::get_if<agent::ErrorEvent>(&event)) {
    if (auto classified =
            agent::classify_cli_failure(error->message, context.auth_identity, context.model_name)) {
      const agent::AgentEvent replaced = agent::ErrorEvent{std::move(*classified)};
      emit_agent_event(*context.core, context.scope, context.tab_id, context.message_id, replaced);
      return;
    }
  }
  emit_agent_event(*context.core, context.scope, context.tab_id, context.message_id, event);
}

void emit_tool_part(Core& core, const RequestScope& scope, const std::string& tab_id,
                    std::string_view type, const json::object& part) {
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
