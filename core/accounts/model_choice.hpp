// The agent's model choice: a Claude alias run by Claude Code under one of the scope's logins, or
// one custom endpoint. A choice is stored per account scope ("agent_choice:{scope key}"), so every
// workspace of one scope shares it; a stored choice that names a deleted endpoint or a removed
// login is ignored, not deleted. Also here: the model menu's data ("agent.models").
#pragma once

#include "core/dispatch.hpp"
#include "core/store/prefs.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>
#include <utility>

namespace lanternix::core {

// The Claude model aliases in menu order, with their labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> claude_aliases = {{
    {"fable", "Fable"},
    {"opus", "Opus"},
    {"sonnet", "Sonnet"},
    {"haiku", "Haiku"},
}};

// The choice in force for the request's workspace: {"kind", "name", "account"} for Claude, the
// stored custom choice unchanged; never fails.
boost::json::value choice_in_force(Core& core, const RequestScope& scope, const Prefs& prefs);

// "agent.models"; never fails.
boost::json::object list_agent_models(Core& core, const RequestScope& scope);

} // namespace lanternix::core
