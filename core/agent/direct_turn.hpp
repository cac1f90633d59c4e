// The direct runner: turns of custom endpoints whose runner is "direct" are answered through the
// Messages API by the agent library's tool loop, with the agent's tools run in-process.
//
// The core's side of such a turn: it resolves the chosen endpoint (a missing one is the turn's
// error, and the stored API history stays as it was), hands the loop the tab's prompts, the
// attachment blocks and the stored api_history, offers the in-app agent's tool catalogue and runs
// each call through `agent_tool_call` with the tab's session token, so a direct turn reaches the
// databases with exactly the rights of a Claude Code turn. Events go out through the same sink as
// the Claude Code runner's; "agent.stop" and "agent.clear" fire the turn's cancel token. The loop's
// history is stored as the conversation's api_history only while the conversation was not erased.
#pragma once

#include "agent/messages/request.hpp"

namespace lanternix::core {

struct Core;

// Installed when the core opens; `settings` are the Messages client's (the product's by default).
void install_direct_runner(Core& core, agent::messages::RequestSettings settings =
                                           agent::messages::default_request_settings());

} // namespace lanternix::core
