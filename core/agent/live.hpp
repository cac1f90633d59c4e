// The events of a running turn as the core sends them: each event changes the tab's live
// transcript (the assistant message being built) and goes out as the core event "agent"; the
// agent's own tools add whole proposal and widget parts the same way.
#pragma once

#include "agent/event.hpp"
#include "core/scope.hpp"

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// What every event of one turn is sent with.
struct TurnContext {
  std::shared_ptr<Core> core;
  RequestScope scope;
  std::string auth_identity;
  std::string model_name;
  std::string tab_id;
  std::string message_id;
};

// Applies the event to the tab's live transcript (when it has one) and emits "agent"; a
// `Session` event changes and sends nothing.
void emit_agent_event(Core& core, const RequestScope& scope, const std::string& tab_id,
                      const std::string& message_id, const agent::AgentEvent& event);

// The sink of both runners: an error text is put in the user's words first when it is one of
// the known failures.
void emit_turn_event(const TurnContext& context, const agent::AgentEvent& event);

// Appends the part to the tab's live transcript and emits "agent" {tabId, messageId, type, part};
// the message id is empty when the tab runs no turn.
void emit_tool_part(Core& core, const RequestScope& scope, const std::string& tab_id,
                    std::string_view type, const boost::json::object& part);

} // namespace lanternix::core
