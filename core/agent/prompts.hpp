// The texts a conversation's model is given: the system prompt of a query tab's agent with the
// context block appended to each message, and the system prompt of a full-screen conversation.
//
// Everything here is read by the model only and is English in both interface languages, except
// for the words that name the interface language. What the tab sends (editor text, results, its
// screen state) goes in as data: fenced, cut to size and, for the screen state, with its angle
// brackets escaped so it can never close its block early.
#pragma once

#include "core/scope.hpp"

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// "postgres" → "PostgreSQL" and so on; any other tag as it is.
std::string engine_display_name(std::string_view kind);
// How to write statements for the engine; empty for an unknown tag.
std::string dialect_hint(std::string_view kind);

struct TabPromptInput {
  std::string env_name;
  bool is_protected = false;
  std::string ai_policy;
  std::string conn_name;
  std::string conn_id;
  std::string kind;
  std::string version;
  std::optional<std::string> database;
};

std::string tab_system_prompt(const TabPromptInput& input);

// What the tab shows, appended right after the user's text: begins with two line feeds; the
// screen state block follows when the tab sent one.
std::string context_block(const boost::json::value& context, std::string_view ai_policy);

// The workspace, its environments the agent may use and their connections (at most 200 lines).
std::string full_screen_system_prompt(Core& core, const RequestScope& scope, bool team_scope);

} // namespace lanternix::core
