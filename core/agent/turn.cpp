// The body of one turn: the Claude Code runner or the direct runner, then the stored answer.
#include "agent/errors.hpp"
#include "agent/lang.hpp"
#include "base/time.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/agent/agent_turn.hpp"
#include "core/core.hpp"
#include "core/store/records.hpp"

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Copies the fields, so a context can outlive the request it came from; the event sink in
// run_claude_code keeps such a copy.
TurnContext context_of(const TurnRequest& request) {
  TurnContext context;
  context.core = request.core;
  context.scope = request.scope;
  context.auth_identity = request.auth_identity;
  context.model_name = request.model_name;
  context.tab_id = request.tab_id;
  context.message_id = request.message_id;
  return context;
}

// True while the tab's conversation was not erased since the turn began; the caller holds the
// count lock.
bool still_current(Core& core, const TurnRequest& request) {
  auto found = core.agent.clear_counts.find(request.tab_id);
  // A tab without an entry counts as 0, so a turn that began with count 0 stays current until an
  // entry with another number appears.
  const std::uint64_t count = found == core.agent.clear_counts.end() ? 0 : found->second;
  return count == request.clear_count;
}

// An error emitted by the turn itself, outside the failure classifier.
std::string early_error(const TurnContext& context, std::string text) {
  // Emitted for the live view and also returned, so that finish_turn stores the same text with the
  // answer.
  emit_for_turn(context, agent::ErrorEvent{text});
  return text;
}

// Matches the wording anywhere in the text, so an error about some other missing file matches too.
// The only effect is one more refresh of the Claude status.
bool names_a_missing_program(const std::string& text) {
  return text.find("No such file") != std::string::npos ||
         text.find("ENOENT") != std::string::npos || text.find("not found at") != std::string::npos;
}

// Returns the error text to store with the answer, or none on success. The checks at the top end
// the turn before a child is started; a launch problem is reported ahead of a missing MCP service.
asio::awaitable<std::optional<std::string>> run_claude_code(const TurnRequest& request,
                                                            const TurnContext& context) {
  std::optional<std::string> mcp_url;
  {
    std::lock_guard lock(request.core->mcp.mutex);
    // Copied under the lock, so the mutex is not held across the co_await below.
    mcp_url = request.core->mcp.agent_url;
  }
  // The launch has three outcomes: a text is a ready-made error, a TurnLaunch can be run, and
  // anything else means that no program was found.
  if (const auto* text = std::get_if<std::string>(&request.launch)) {
    co_return early_error(context, *text);
  }
  const auto* launch = std::get_if<TurnLaunch>(&request.launch);
  if (launch == nullptr) {
    co_return early_error(
        context,
        agent::pick("这台电脑上没有找到 Claude Code。请安装它，或者在 设置 → 模型 里指定它的路径。",
                    "Claude Code wasn't found on this computer. Install it, or set its "
                    "path in Settings → Models."));
  }
  if (!mcp_url) {
    co_return early_error(
        context, agent::pick("内置 MCP 服务没有启动", "The built-in MCP service isn't running"));
  }
  agent::CliTurnInput input;
  input.program = launch->program;
  if (launch->config_dir) {
    input.config_dir = *launch->config_dir;
  }
  input.model = launch->model;
  input.system_prompt = request.system_prompt;
  input.prompt = request.user_content;
  input.attachments = request.attachment_blocks;
  input.mcp_url = *mcp_url;
  input.mcp_token = request.mcp_token;
  input.work_dir = request.folder;
  input.env.emplace_back("MCP_TOOL_TIMEOUT", "660000");
  for (const auto& pair : launch->env) {
    input.env.push_back(pair);
  }
  input.resume_id = request.resume_id;
  // Keeps hooks from the user's own Claude Code settings from running inside these turns.
  input.settings = R"({"disableAllHooks":true})";

  // Captures the context by value because the sink is moved into the runner and must not depend on
  // this frame's references.
  agent::EventSink sink = [context](const agent::AgentEvent& event) {
    emit_turn_event(context, event);
  };
  std::string tab = request.tab_id;
  agent::CancelToken cancel = request.turn->cancel;
  auto outcome = co_await agent::run_cli_turn(request.core->sessions, std::move(tab),
                                              std::move(input), std::move(cancel), std::move(sink));
  std::optional<std::string> final_error;
  if (outcome.error) {
    auto classified =
        agent::classify_cli_failure(*outcome.error, request.auth_identity, request.model_name);
    // If the classifier doesn't recognise the failure, its raw text is shown. The raw error is
    // copied, not moved, because the check for a missing program below still reads it.
    final_error = classified ? std::move(*classified) : *outcome.error;
  }
  // Done even when the turn failed, so a session id that the runner reported is not lost with the
  // error.
  if (outcome.session_id) {
    store_runner_state(request, outcome.session_id, std::nullopt);
  }
  // Looks at the raw error, since the classified text may no longer contain these phrases.
  if (outcome.error && names_a_missing_program(*outcome.error)) {
    (void)co_await refresh_claude_status(request.core);
  }
  co_return final_error;
}

asio::awaitable<std::optional<std::string>> run_direct(const TurnRequest& request,
                                                       const TurnContext& context) {
  std::shared_ptr<DirectRunnerSlot> slot;
  {
    std::lock_guard lock(request.core->agent.runner_mutex);
    // The copied pointer keeps this runner alive for the whole turn, even if set_direct_runner
    // installs another one meanwhile.
    slot = request.core->agent.direct_runner;
  }
  if (!slot || !slot->run) {
    co_return early_error(context, agent::pick("这个版本还不能直接调用这个模型",
                                               "This version can't call this model directly yet"));
  }
  co_return co_await slot->run(request, context);
}

// Appends the answer and frees the tab, unless the conversation was erased meanwhile; a newer
// turn of the tab (after a stop) keeps its own entries.
void finish_turn(const TurnRequest& request, const std::optional<std::string>& final_error) {
  Core& core = *request.core;
  // Held to the end, so the conversation cannot be erased under this lock between the check and
  // the save. The other locks are taken inside it; code that needs several of them must keep that
  // order.
  std::lock_guard counts(core.agent.clear_mutex);
  if (!still_current(core, request)) {
    return;
  }
  json::array parts;
  {
    std::lock_guard lock(core.agent.live_mutex);
    auto found = core.agent.live.find(request.tab_id);
    // An entry with another message id belongs to a newer turn and stays; this answer is then
    // stored with no parts.
    if (found != core.agent.live.end() && found->second.message_id == request.message_id) {
      parts = std::move(found->second.parts);
      core.agent.live.erase(found);
    }
  }
  // If the chat can't be loaded the answer is not saved, but the tab is still freed below.
  if (auto loaded = load_chat(core.store, request.tab_id)) {
    loaded->messages.push_back(
        assistant_message(request.message_id, std::move(parts), final_error));
    (void)save_chat(core.store, request.tab_id, loaded->messages, std::nullopt, std::nullopt);
  }
  std::lock_guard lock(core.agent.mutex);
  auto running = core.agent.running.find(request.tab_id);
  // Compares the turn itself and not just the tab, so a late finish cannot remove the entry of the
  // turn that replaced it.
  if (running != core.agent.running.end() && running->second == request.turn) {
    core.agent.running.erase(running);
  }
}

} // namespace

json::object assistant_message(const std::string& id, json::array parts,
                               const std::optional<std::string>& error) {
  json::object message;
  message["role"] = "assistant";
  message["id"] = id;
  message["at"] = base::rfc3339_now();
  message["parts"] = std::move(parts);
  message["done"] = true;
  // The key is present on success too, with a null value.
  message["error"] = error ? json::value(*error) : json::value();
  return message;
}

void store_runner_state(const TurnRequest& request, const std::optional<std::string>& session_id,
                        const std::optional<json::array>& api_history) {
  Core& core = *request.core;
  // The same guard as in finish_turn: the check and the save happen under one lock, so state from
  // an erased conversation is not written back.
  std::lock_guard counts(core.agent.clear_mutex);
  if (!still_current(core, request)) {
    return;
  }
  auto loaded = load_chat(core.store, request.tab_id);
  if (!loaded) {
    return; // never write an unread conversation back as an empty one
  }
  (void)save_chat(core.store, request.tab_id, loaded->messages, session_id, api_history);
  // The identity is written only along with a session id, so it names the account under which the
  // stored session was made.
  if (session_id) {
    (void)core.store.execute("UPDATE chats SET auth_identity = ?2 WHERE tab_id = ?1",
                             request.tab_id, request.auth_identity);
  }
}

void set_direct_runner(Core& core, DirectRunner runner) {
  auto slot = std::make_shared<DirectRunnerSlot>();
  slot->run = std::move(runner);
  // The slot is complete before the lock is taken. It replaces the old slot as a whole and never
  // changes one that a running turn holds.
  std::lock_guard lock(core.agent.runner_mutex);
  core.agent.direct_runner = std::move(slot);
}

// Takes the request by value because the coroutine can outlive its caller's arguments; the helpers
// only hold references into this frame.
asio::awaitable<void> run_agent_turn(TurnRequest request) {
  const TurnContext context = context_of(request);
  std::optional<std::string> final_error;
  if (request.uses_claude_code) {
    final_error = co_await run_claude_code(request, context);
  } else {
    final_error = co_await run_direct(request, context);
  }
  // Runs before the end is announced, so whoever reacts to it finds the answer stored and the tab
  // free for another turn. The end is sent even if finish_turn dropped the answer.
  finish_turn(request, final_error);
  send_turn_end(context);
}

} // namespace lanternix::core
