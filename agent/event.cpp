/*
 * Gives an agent event its two JSON forms: a change to the message parts kept in memory, and a
 * standalone payload for the user interface. Both visit the same variant, but the first ignores
 * the alternatives that leave the parts alone, while the second handles each one by name. Tool
 * events are tied together by id: a start appends a part marked as running, and an end looks that
 * part up again and completes it. No state is kept here; the caller owns the array and must apply
 * events in the order they occurred.
 */
#include "agent/event.hpp"

#include <cmath>

namespace lanternix::agent {

namespace json = boost::json;

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

// Only the last part can grow, which keeps the order of the stream. Given a text part "Hel", the
// delta "lo" makes it "Hello"; a thinking delta then opens a second part, and text after that
// opens a third instead of returning to the first.
void grow_or_append(json::array& parts, std::string_view type, const std::string& delta) {
  if (!parts.empty()) {
    if (auto* last = parts.back().if_object()) {
      auto* kind = last->if_contains("type");
      if (kind && kind->is_string() && kind->get_string() == type) {
        // A last part whose "text" is missing or not a string counts as empty, so the delta
        // becomes its whole text.
        std::string text;
        if (auto* current = last->if_contains("text"); current && current->is_string()) {
          text = current->get_string();
        }
        (*last)["text"] = text + delta;
        return;
      }
    }
  }
  parts.push_back(json::object{{"type", type}, {"text", delta}});
}

} // namespace

json::object usage_json(const Usage& usage) {
  json::object out;
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  out["cache_read_input_tokens"] = usage.cache_read_input_tokens;
  out["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
  if (usage.cost) {
    // JSON has no number for infinity or NaN, so null stands for a cost that is present but
    // unusable, whereas an absent key means no cost was reported.
    if (std::isfinite(*usage.cost)) {
      out["cost_usd"] = *usage.cost;
    } else {
      out["cost_usd"] = nullptr;
    }
  }
  return out;
}

// The generic lambda at the end takes the alternatives without their own handler, so a new event
// type compiles here and changes nothing until one is added.
void apply_event(json::array& parts, const AgentEvent& event) {
  std::visit(Overloaded{
                 [&](const TextEvent& e) { grow_or_append(parts, "text", e.delta); },
                 [&](const ThinkingEvent& e) { grow_or_append(parts, "thinking", e.delta); },
                 [&](const ToolStartEvent& e) {
                   parts.push_back(json::object{{"type", "tool"},
                                                {"id", e.id},
                                                {"name", e.name},
                                                {"input", e.input},
                                                {"running", true}});
                 },
                 [&](const ToolEndEvent& e) {
                   // The search does not stop at the first match, and parts that are not objects,
                   // are of another type or carry another id are skipped. An end whose id matches
                   // no part leaves the array unchanged.
                   for (auto& part : parts) {
                     auto* object = part.if_object();
                     if (!object) {
                       continue;
                     }
                     auto* type = object->if_contains("type");
                     auto* id = object->if_contains("id");
                     if (!type || !type->is_string() || type->get_string() != "tool" || !id ||
                         !id->is_string() || id->get_string() != e.id) {
                       continue;
                     }
                     (*object)["running"] = false;
                     (*object)["ok"] = e.ok;
                     (*object)["summary"] = e.summary;
                     (*object)["output"] = e.output;
                     (*object)["elapsedMs"] = e.elapsed_ms;
                   }
                 },
                 [](const auto&) {},
             },
             event);
}

std::optional<json::object> event_payload(const AgentEvent& event, const std::string& tab_id,
                                          const std::string& message_id) {
  json::object out;
  // Each handler answers whether its event is to be sent. There is no generic handler, so a new
  // event type must be given a payload or an explicit false before this compiles.
  const bool sent = std::visit(Overloaded{
                                   [](const SessionEvent&) { return false; },
                                   [&](const TextEvent& e) {
                                     out["type"] = "text";
                                     out["delta"] = e.delta;
                                     return true;
                                   },
                                   [&](const ThinkingEvent& e) {
                                     out["type"] = "thinking";
                                     out["delta"] = e.delta;
                                     return true;
                                   },
                                   [&](const ToolStartEvent& e) {
                                     out["type"] = "tool_start";
                                     out["id"] = e.id;
                                     out["name"] = e.name;
                                     out["input"] = e.input;
                                     return true;
                                   },
                                   [&](const ToolEndEvent& e) {
                                     out["type"] = "tool_end";
                                     out["id"] = e.id;
                                     out["name"] = e.name;
                                     out["ok"] = e.ok;
                                     out["summary"] = e.summary;
                                     out["output"] = e.output;
                                     out["elapsedMs"] = e.elapsed_ms;
                                     return true;
                                   },
                                   [&](const DoneEvent& e) {
                                     out["type"] = "done";
                                     out["stopReason"] = e.stop_reason;
                                     // Uses the same field names and the same null rule for the
                                     // cost as any other caller of `usage_json`.
                                     out["usage"] = usage_json(e.usage);
                                     return true;
                                   },
                                   [&](const ErrorEvent& e) {
                                     out["type"] = "error";
                                     out["message"] = e.message;
                                     return true;
                                   },
                               },
                               event);
  if (!sent) {
    return std::nullopt;
  }
  out["tabId"] = tab_id;
  out["messageId"] = message_id;
  return out;
}

} // namespace lanternix::agent
