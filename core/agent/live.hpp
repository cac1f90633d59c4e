// The events of a running turn as the core sends them: each event changes the tab's live
// transcript (the assistant message being built) and goes out as the core event "agent"; the
// agent's own tools add whole proposal and widget parts the same way.
#pragma once

#include "agent/event.hpp"
#include "core/scope.hpp"

#include <boost/json/object.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The event that ends a turn ("done" or "error"), held back from the page until the turn's answer
// and its Claude Code session are stored: a program ended right after the page learnt of the end
// (a crash, a kill) never leaves the conversation without the answer the page showed, nor the
// next turn without the session to resume.
struct HeldTurnEnd {
  std::mutex mutex;
  std::optional<boost::json::object> payload;
};

// What every event of one turn is sent with.
struct TurnContext {
  std::shared_ptr<Core> core;
  RequestScope scope;
  std::string auth_identity;
  std::string model_name;
  std::string tab_id;
  std::string message_id;
  std::shared_ptr<HeldTurnEnd> end = std::make_shared<HeldTurnEnd>();
};

// Applies the event to the tab's live transcript (when it has one) and emits "agent"; a
// `Session` event changes and sends nothing. The event ending the turn changes the transcript at
// once and goes out only with `send_turn_end`.
void emit_for_turn(const TurnContext& context, const agent::AgentEvent& event);

// The sink of both runners: an error text is put in the user's words first when it is one of
// the known failures, then `emit_for_turn`.
void emit_turn_event(const TurnContext& context, const agent::AgentEvent& event);

// Sends the turn's ending event, once the turn's answer is stored; nothing when none came.
void send_turn_end(const TurnContext& context);

// Appends the part to the tab's live transcript and emits "agent" {tabId, messageId, type, part};
// the message id is empty when the tab runs no turn.
void emit_tool_part(Core& core, const RequestScope& scope, const std::string& tab_id,
                    std::string_view type, const boost::json::object& part);

} // namespace lanternix::core
