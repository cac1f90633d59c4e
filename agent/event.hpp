// The events of an agent turn, and what each does to the assistant message built in memory and
// to the "agent" event the user interface receives.
//
// Both runners produce `AgentEvent`s; the core's event sink applies each one to the tab's live
// parts with `apply_event` and sends `event_payload`. The variants' order matters: the Claude
// Code driver holds back every variant from `Done` on.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lanternix::agent {

struct Usage {
  std::optional<double> cost; // US dollars
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
};

// The four counts in a fixed order, then "cost_usd" only when there is a cost (null when it is
// not finite).
boost::json::object usage_json(const Usage& usage);

struct SessionEvent {
  std::string session_id;
};
struct TextEvent {
  std::string delta;
};
struct ThinkingEvent {
  std::string delta;
};
struct ToolStartEvent {
  std::string id;
  std::string name;
  boost::json::value input;
};
struct ToolEndEvent {
  std::string id;
  std::string name;
  std::string summary;
  boost::json::value output;
  std::uint64_t elapsed_ms = 0;
  bool ok = true;
};
struct DoneEvent {
  Usage usage;
  std::string stop_reason;
};
struct ErrorEvent {
  std::string message;
};

using AgentEvent = std::variant<SessionEvent, TextEvent, ThinkingEvent, ToolStartEvent,
                                ToolEndEvent, DoneEvent, ErrorEvent>;

// True for `Done` and `Error`, the events that end a turn.
inline bool is_final(const AgentEvent& event) {
  return event.index() >= 5;
}

// Changes the parts of the assistant message by one event: text and thinking deltas grow the
// last part of their kind or start a new one, a tool start appends a running tool part, a tool
// end fills every tool part of its id. Other events change nothing.
void apply_event(boost::json::array& parts, const AgentEvent& event);

// The payload of the "agent" event, with "tabId" and "messageId" last; none for `Session`,
// which is not sent.
std::optional<boost::json::object> event_payload(const AgentEvent& event, const std::string& tab_id,
                                                 const std::string& message_id);

} // namespace lanternix::agent
