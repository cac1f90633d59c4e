// One agent message from "agent.send" to the stored answer.
//
// `send_agent_message` checks the request, builds the prompts, chooses the model, credentials and
// runner, stores the user's message, registers the turn and spawns `run_agent_turn`, answering
// at once with the id of the assistant message the turn fills. The turn runs through the Claude
// Code child of the tab, or through the direct runner of a custom endpoint, emits its progress as
// "agent" events and, unless the conversation was erased meanwhile, appends the finished
// assistant message to the stored conversation.
#pragma once

#include "core/agent/agent_state.hpp"
#include "core/agent/live.hpp"
#include "core/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lanternix::core {

// How a Claude Code child of the turn is started.
struct TurnLaunch {
  std::string program;
  std::optional<std::string> config_dir;
  std::string model;
  std::vector<std::pair<std::string, std::string>> env;
};

// No launch (Claude Code not found), a launch error text, or the launch.
using TurnLaunchChoice = std::variant<std::monostate, std::string, TurnLaunch>;

struct TurnRequest {
  std::shared_ptr<Core> core;
  RequestScope scope;
  std::string tab_id;
  std::string message_id;
  std::string auth_identity;
  std::string model_name;
  bool uses_claude_code = true;
  boost::json::value model_choice;
  std::string mcp_token;
  boost::json::array api_history;
  std::string user_content;
  boost::json::array attachment_blocks;
  std::string system_prompt;
  std::shared_ptr<AgentTurn> turn; // its cancel token and message id
  std::uint64_t clear_count = 0;
  TurnLaunchChoice launch;
  std::optional<std::string> resume_id;
  std::filesystem::path folder;
};

// The runner of custom endpoints whose runner is "direct": answers the turn's final error text,
// or none. Installed at start-up by that runner; see `set_direct_runner`.
using DirectRunner = std::function<boost::asio::awaitable<std::optional<std::string>>(
    const TurnRequest&, const TurnContext&)>;
struct DirectRunnerSlot {
  DirectRunner run;
};
void set_direct_runner(Core& core, DirectRunner runner);

// The stored form of a finished turn's answer, ended now.
boost::json::object assistant_message(const std::string& id, boost::json::array parts,
                                      const std::optional<std::string>& error);

// What a runner keeps of its finished turn: the Claude session id (with the turn's credentials)
// or the Messages API history, written into the tab's stored conversation unless it was erased
// since the turn began or cannot be read back.
void store_runner_state(const TurnRequest& request, const std::optional<std::string>& session_id,
                        const std::optional<boost::json::array>& api_history);

boost::asio::awaitable<RpcResult> send_agent_message(std::shared_ptr<Core> core, RequestScope scope,
                                                     boost::json::value params);

boost::asio::awaitable<void> run_agent_turn(TurnRequest request);

// "agent.send", "agent.stop", "agent.clear", "agent.history", "ask.delete".
void add_agent_methods(MethodTable& table);

} // namespace lanternix::core
