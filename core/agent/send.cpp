// "agent.send": one message of a conversation, from the request to the spawned turn.
#include "agent/attachments/attachments.hpp"
#include "agent/endpoint_env.hpp"
#include "agent/lang.hpp"
#include "base/async/blocking.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/accounts/account_view.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/accounts/models.hpp"
#include "core/agent/agent_text.hpp"
#include "core/agent/agent_turn.hpp"
#include "core/agent/chat_folder.hpp"
#include "core/agent/conversations.hpp"
#include "core/agent/prompts.hpp"
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/mcp/tokens.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Gives null both when `value` is not an object and when the key is absent, so callers can probe
// unchecked input. A key that is present with a JSON null still yields a pointer. The pointer
// looks into `value` and must not outlive it.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Missing, non-string and empty members all come back as an empty string; use `member_of` where
// the difference matters.
std::string string_member(const json::value& value, std::string_view key) {
  const auto* member = member_of(value, key);
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

// A null model or one without a string `kind` counts as not custom, which puts it on the Claude
// account path.
bool is_custom(const json::value& model) {
  const auto* kind = member_of(model, "kind");
  return kind && kind->is_string() && kind->get_string() == "custom";
}

// The name stored with the chat. A custom model whose record is gone, or has no string name,
// becomes "Custom"; an absent or unrecognised alias becomes "Claude".
std::string model_label(const json::value& model, const json::value* record) {
  if (is_custom(model)) {
    const auto* name = record ? member_of(*record, "name") : nullptr;
    return name && name->is_string() ? std::string(name->get_string()) : "Custom";
  }
  const std::string alias = string_member(model, "name");
  if (alias == "fable") {
    return "Fable";
  }
  if (alias == "opus") {
    return "Opus";
  }
  if (alias == "sonnet") {
    return "Sonnet";
  }
  if (alias == "haiku") {
    return "Haiku";
  }
  return "Claude";
}

// Holds the tab's place in the running turns from the check on, so two overlapping sends of one
// tab cannot both start a turn; given up unless the send gets as far as its turn.
class TurnReservation {
public:
  // Doesn't insert anything itself: the caller must already have put `turn` into `running` under
  // `tab`. `core` is held by reference and has to outlive this object.
  TurnReservation(Core& core, std::string tab, std::shared_ptr<AgentTurn> turn)
      : core_(core), tab_(std::move(tab)), turn_(std::move(turn)) {}
  TurnReservation(const TurnReservation&) = delete;
  TurnReservation& operator=(const TurnReservation&) = delete;
  // Runs on each way out of the send, refusals and exceptions alike. It takes `agent.mutex`
  // itself, so it must not run while the same thread holds that lock.
  ~TurnReservation() {
    if (kept_) {
      return;
    }
    std::lock_guard lock(core_.agent.mutex);
    auto found = core_.agent.running.find(tab_);
    // The pointer comparison makes sure only this send's own entry is removed, not one another
    // turn has since placed under the same tab.
    if (found != core_.agent.running.end() && found->second == turn_) {
      core_.agent.running.erase(found);
    }
  }
  void keep() { kept_ = true; }

private:
  Core& core_;
  std::string tab_;
  std::shared_ptr<AgentTurn> turn_;
  bool kept_ = false;
};

// The token the tab's session presents: the tab's last one while it is still accepted and was
// issued for the same connection, team scope and workspace; else a new one, the old ones
// withdrawn.
std::string session_token_for(Core& core, const RunOrigin& origin) {
  const std::string tab = origin.tab_id.value_or("");
  if (auto last = tab_token(core, tab)) {
    const auto issued = agent_token_origin(core, token_hash(*last));
    // All three fields have to match. For example, moving a team tab from a Claude account to a
    // custom model turns `restricted` from true to false, so the earlier token is not handed out
    // again.
    if (issued && issued->bound_conn == origin.bound_conn &&
        issued->restricted == origin.restricted && issued->workspace == origin.workspace) {
      return *last;
    }
  }
  // Withdrawal comes before issuing; the other way round, the new token would be among those
  // withdrawn.
  withdraw_tab_tokens(core, tab);
  return agent_session_token(core, origin);
}

// At most one of the two is set: `notice` is filled only when a stored session exists but can't be
// resumed. Both are empty for a conversation with no session yet.
struct SessionChoice {
  std::optional<std::string> resume_id;
  std::optional<std::string> notice;
};

// Resumes the stored session only if the chat's recorded `auth_identity` equals the one this
// message will use. With "login" stored and "config:/a" now, the result is a notice and no id.
// Conversations not run by Claude Code skip the comparison and keep whatever is stored.
SessionChoice session_to_resume(Core& core, const std::string& tab_id, bool uses_claude_code,
                                const std::optional<std::string>& stored_session,
                                const std::string& identity, const std::string& display_name) {
  SessionChoice choice;
  if (!uses_claude_code || !stored_session) {
    choice.resume_id = stored_session;
    return choice;
  }
  // Stands in when the query fails, the chat has no row, or its identity is null, so such a chat
  // resumes only under the "login" identity.
  std::string stored = "login";
  auto rows = core.store.query(
      "SELECT auth_identity FROM chats WHERE tab_id = ?",
      [](const sqlite::Statement& row) {
        sqlite::RowReader read(row);
        auto value = read.opt_text();
        return read.finish(std::move(value));
      },
      tab_id);
  if (rows && !rows->empty() && rows->front()) {
    stored = *rows->front();
  }
  if (stored == identity) {
    choice.resume_id = stored_session;
    return choice;
  }
  // One "url:" side is enough for the vendor wording: "url:x" to "login" changes vendor, while
  // "login" to "config:/a" only changes account.
  const bool vendors = stored.starts_with("url:") || identity.starts_with("url:");
  choice.notice =
      vendors
          ? fmt::format(fmt::runtime(agent::pick(
                            "现在用的是 {}：会话不能跨服务商延续，这条消息开始一个新的 Claude 会话",
                            "Now on {}: sessions don't carry over between vendors, so this "
                            "message starts a new Claude session")),
                        display_name)
          : fmt::format(
                fmt::runtime(agent::pick(
                    "现在用的是 {}：会话永远不会转到另一个账号，这条消息开始一个新的 Claude 会话",
                    "Now on {}: a session never moves to another account, so this "
                    "message starts a new Claude session")),
                display_name);
  return choice;
}

// The endpoint's launch for a custom model run by Claude Code.
TurnLaunchChoice endpoint_launch(Core& core, const json::value& record, const std::string& id,
                                 const std::string& display_name) {
  // A failed lookup is returned as a message inside the launch choice, not as an error of the
  // send, so the user's message still gets stored and the turn still starts.
  auto endpoint = model_endpoint_by_id(core, id);
  if (!endpoint) {
    return endpoint.error().message;
  }
  // A key made only of whitespace counts as missing.
  if (trim_space(endpoint->api_key).empty()) {
    return fmt::format(fmt::runtime(agent::pick("「{}」还没有 API key：到 设置 → 模型 里填",
                                                "\"{}\" has no API key yet — add it in Settings → "
                                                "Models")),
                       display_name);
  }
  auto program = claude_program_info(core);
  if (!program) {
    return std::monostate{};
  }
  TurnLaunch launch;
  launch.program = *program;
  launch.model = endpoint->model;
  launch.env = agent::claude_endpoint_env(record, endpoint->api_key);
  return launch;
}

} // namespace

// Checks the request, reserves the tab, builds the prompt, picks session and launch, stores the
// user's message, then spawns the turn and replies without waiting for the answer. The parameters
// are taken by value because the coroutine suspends several times and must own them.
asio::awaitable<RpcResult> send_agent_message(std::shared_ptr<Core> core, RequestScope scope,
                                              json::value params) {
  const auto* tab_member = member_of(params, "tabId");
  if (tab_member == nullptr || !tab_member->is_string()) {
    co_return std::unexpected(rpc_error("bad_request", "missing tabId"));
  }
  const std::string tab_id(tab_member->get_string());
  json::value model = member_of(params, "model") ? *member_of(params, "model") : json::value();
  // Null is allowed and means no explicit choice; it is turned into an object further down, once
  // the account is known.
  if (!model.is_null() && !model.is_object()) {
    co_return std::unexpected(rpc_error("bad_request", "`model` must be an object"));
  }
  auto folder = chat_folder(core->data_dir, tab_id);
  if (!folder) {
    co_return std::unexpected(rpc_error("bad_request", "this tab id can't name a conversation"));
  }
  // Up to 32 MiB of files: moved out of the request rather than copied, and decoded and previewed
  // on the blocking pool.
  json::value attachments;
  // `get_object` can't throw here: finding `tabId` above already proved that `params` is an
  // object.
  if (auto* given = params.get_object().if_contains("attachments")) {
    attachments = std::move(*given);
  }
  auto read_job = [attachments = std::move(attachments)] {
    return agent::attachments::read_attachments(attachments);
  };
  auto read = co_await base::run_blocking(std::move(read_job));
  // Two layers of failure: the outer one means the job itself failed and is reported as internal,
  // the inner one means the attachments were refused and is the request's fault.
  if (!read) {
    co_return std::unexpected(rpc_error("internal", read.error()));
  }
  if (!*read) {
    co_return std::unexpected(rpc_error("bad_request", read->error().message));
  }
  agent::attachments::AttachmentBatch batch = std::move(**read);
  std::string text(trim_space(string_member(params, "text")));
  // Attachments alone make a valid message, but the text must not stay empty, so a short
  // placeholder takes its place. Without attachments, blank text is refused below.
  if (text.empty() && !batch.blocks.empty()) {
    text = agent::pick("（看附件）", "(see the attachments)");
  }
  if (text.empty()) {
    co_return std::unexpected(bilingual_error("bad_request", "请输入内容", "Type a message"));
  }
  const json::value context =
      member_of(params, "context") ? *member_of(params, "context") : json::value();

  // Created this early because its pointer identity marks the tab's entry as belonging to this
  // send.
  auto turn = std::make_shared<AgentTurn>();
  {
    std::lock_guard lock(core->agent.mutex);
    // Check and insert share one lock. The refusal returns before a reservation exists, so it
    // leaves the other turn's entry alone.
    if (core->agent.running.contains(tab_id)) {
      co_return std::unexpected(bilingual_error("bad_request",
                                                "Agent 还在回答上一条，先停下或等它说完",
                                                "The Agent is still answering — stop it or wait"));
    }
    core->agent.running[tab_id] = turn;
  }
  // Has to follow the insert directly: from here on, each early return frees the tab again.
  TurnReservation reservation(*core, tab_id, turn);

  const bool full_screen = tab_id.starts_with("ask:");
  auto workspace = current_workspace(*core, scope);
  // The restriction to shared connections applies only when a team workspace is used with a Claude
  // account; a custom model lifts it even in a team.
  const bool team_scope = workspace->team && !is_custom(model);
  std::string system_prompt;
  std::string user_content = text;
  std::optional<std::string> bound_conn;
  if (full_screen) {
    // The closing colon is part of the test: without it, workspace "w1" would also accept
    // "ask:w10:x".
    if (!tab_id.starts_with("ask:" + workspace->id + ":")) {
      co_return std::unexpected(bilingual_error("forbidden", "这个对话属于另一个工作区",
                                                "This conversation belongs to another workspace"));
    }
    system_prompt = full_screen_system_prompt(*core, scope, team_scope);
  } else {
    const auto* conn_member = member_of(context, "connId");
    if (conn_member == nullptr || !conn_member->is_string()) {
      co_return std::unexpected(bilingual_error("bad_request", "这个标签页还没有选连接",
                                                "This tab has no connection yet"));
    }
    const std::string conn_id(conn_member->get_string());
    RunOrigin origin = ui_run_origin(scope, tab_id);
    origin.restricted = team_scope;
    if (team_scope) {
      const auto* object = find_object(*workspace, conn_id);
      // An id the workspace doesn't know is not refused here; it goes on to
      // `resolve_tool_connection`, which reports its own error.
      if (object != nullptr && !object_in_scope(*workspace, *object)) {
        const std::string name = workspace_display_name(*workspace);
        co_return std::unexpected(bilingual_error(
            "team_only",
            "这个连接是你自己的，没有在 {} 共享：用 {} 的 Claude 账号的 Agent "
            "只能用团队共享的连接。先共享它，或者在模型菜单里选你自己的模型",
            "This connection is yours and isn't shared in {}: the Agent on {}'s Claude account "
            "only works with the team's shared connections. Share it, or pick a model of your own "
            "in the model menu",
            {name, name}));
      }
    }
    auto target = resolve_tool_connection(*core, scope, origin, conn_id, Access::read);
    if (!target) {
      co_return std::unexpected(std::move(target.error()));
    }
    if (target->env.ai_policy == "off") {
      co_return std::unexpected(bilingual_error(
          "forbidden", "环境 {} 的 AI 策略是「关闭」：这里不能用 Agent",
          "The AI policy of {} is Off: the Agent isn't available here", {target->env.name}));
    }
    std::optional<std::string> database;
    // An empty database name is treated like none at all.
    if (const auto* db = member_of(context, "db");
        db && db->is_string() && !db->get_string().empty()) {
      database = std::string(db->get_string());
    }
    {
      std::lock_guard lock(core->agent.db_mutex);
      // Written even when no database is given, so that an earlier choice of this tab doesn't
      // linger.
      core->agent.tab_databases[tab_id] = database;
    }
    // A failed connection doesn't stop the send: the prompt is then built with an empty version.
    auto pooled = co_await get_pooled(core, scope, conn_id, database, false);
    TabPromptInput prompt;
    prompt.env_name = target->env.name;
    prompt.is_protected = target->env.is_protected;
    prompt.ai_policy = target->env.ai_policy;
    prompt.conn_name = target->conn_name;
    prompt.conn_id = conn_id;
    prompt.kind = target->kind;
    prompt.version = pooled ? pooled->engine->version : std::string();
    prompt.database = database;
    system_prompt = tab_system_prompt(prompt);
    // From here `user_content` and `text` differ: the model receives the text plus the tab's
    // context, while the stored message keeps only what the user typed.
    user_content += context_block(context, target->env.ai_policy);
    bound_conn = conn_id;
  }

  // A stopped turn of the tab may still be storing its answer, and an erase may still be removing
  // the folder: this turn's message comes after both.
  co_await settle_tab(*core, tab_id);
  // Read before the chat is loaded and passed on with the turn, so the number belongs to the state
  // this message builds on. A tab without an entry counts as 0.
  std::uint64_t clear_count = 0;
  {
    std::lock_guard lock(core->agent.clear_mutex);
    auto found = core->agent.clear_counts.find(tab_id);
    clear_count = found == core->agent.clear_counts.end() ? 0 : found->second;
  }
  auto stored = load_chat(core->store, tab_id);
  if (!stored) {
    // Appending to a conversation that could not be read would replace it.
    co_return std::unexpected(std::move(stored.error()));
  }

  const bool custom = is_custom(model);
  std::optional<json::value> record;
  if (custom) {
    const json::value* wanted = member_of(model, "id");
    // Ids are compared as JSON values, so the string "7" doesn't match the number 7. The match is
    // copied because it is used long after the loop. With no match, `record` stays empty and the
    // model is treated as not run by Claude Code.
    for (const auto& each : custom_models_list(*core)) {
      const auto* id = member_of(each, "id");
      if (wanted != nullptr && id != nullptr && *id == *wanted) {
        record = each;
        break;
      }
    }
  }
  auto [agent_scope, account] = resolve_claude_account(*core, *workspace, model);
  if (!custom) {
    if (!model.is_object()) {
      model = json::object();
    }
    // Writes the account actually resolved into the model, so the stored `model_ref` and the
    // turn's `model_choice` name it even if the request didn't.
    model.get_object()["account"] = account.id;
    if (account.kind == AccountEntry::Kind::added && !account.config_dir) {
      co_return std::unexpected(
          bilingual_error("bad_request", "找不到你的主文件夹", "Couldn't find your home folder"));
    }
  }
  const bool record_runs_claude = record && string_member(*record, "runner") == "claude";
  const bool uses_claude_code = !custom || record_runs_claude;
  std::string identity;
  if (custom) {
    // Trailing slashes are dropped so that the same base URL written with and without one gives
    // the same identity and keeps its session.
    identity = record_runs_claude ? "url:" + std::string(base::without_trailing_slashes(
                                                 string_member(*record, "baseUrl")))
                                  : "direct:" + string_member(model, "id");
  } else {
    identity = account.config_dir && !account.config_dir->empty() ? "config:" + *account.config_dir
                                                                  : "login";
  }
  const std::string display_name =
      custom ? model_label(model, record ? &*record : nullptr) : account.label;
  SessionChoice session = session_to_resume(*core, tab_id, uses_claude_code, stored->session_id,
                                            identity, display_name);
  // Only a new session on a team's Claude account is checked; resuming one is not.
  // `continueAnyway` must be a real boolean true to skip the check, a string "true" doesn't count.
  if (!custom && !session.resume_id && workspace->team) {
    const auto* anyway = member_of(params, "continueAnyway");
    if (!(anyway && anyway->is_bool() && anyway->get_bool())) {
      if (auto checked = claude_account_for_chat(*core, agent_scope, account); !checked) {
        co_return std::unexpected(std::move(checked.error()));
      }
    }
  }
  if (uses_claude_code) {
    // A program path set a moment ago is still being probed: its answer decides the launch.
    co_await claude_probes_settled(core);
  }
  TurnLaunchChoice launch;
  if (!custom) {
    // Without a launch config, `launch` keeps its default value and the turn is spawned all the
    // same.
    if (auto config = claude_launch_config(*core, account)) {
      TurnLaunch made;
      made.program = config->program;
      made.config_dir = config->config_dir;
      const std::string alias = string_member(model, "name");
      // With no alias the launch uses "opus", although `model_label` shows such a model as
      // "Claude".
      made.model = alias.empty() ? "opus" : alias;
      launch = std::move(made);
    }
  } else if (record_runs_claude) {
    launch = endpoint_launch(*core, *record, string_member(model, "id"), display_name);
  }

  // The user's message; nothing was stored before this point.
  json::object user;
  user["role"] = "user";
  user["id"] = new_id();
  user["text"] = text;
  user["at"] = base::rfc3339_now();
  if (session.notice) {
    // Kept with the message as well as returned in the reply, so the change of session remains
    // visible when the conversation is reopened.
    user["notice"] = *session.notice;
  }
  if (!batch.infos.empty()) {
    user["attachments"] = std::move(batch.infos);
  }
  stored->messages.push_back(std::move(user));
  if (auto saved = save_chat(core->store, tab_id, stored->messages, std::nullopt, std::nullopt);
      !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // The answer's id, distinct from the user message's own. The turn, the live transcript, the
  // request and the reply all have to carry this same one.
  const std::string message_id = new_id();
  turn->message_id = message_id;
  (void)core->store.execute("UPDATE chats SET archived = 0, model = ?2, model_ref = ?3 WHERE "
                            "tab_id = ?1",
                            tab_id, model_label(model, record ? &*record : nullptr),
                            base::to_json_text(model));
  {
    std::lock_guard lock(core->agent.live_mutex);
    core->agent.live[tab_id] = LiveTranscript{message_id, {}};
  }
  RunOrigin session_origin;
  session_origin.workspace = current_workspace_id(*core, scope);
  session_origin.label = "Agent";
  // Stays empty for a full-screen conversation, which is not tied to a single connection.
  session_origin.bound_conn = bound_conn;
  session_origin.tab_id = tab_id;
  session_origin.restricted = team_scope;
  session_origin.read_only = true;
  session_origin.source = RunSource::agent;

  TurnRequest request;
  request.core = core;
  request.scope = scope.in_workspace(session_origin.workspace);
  request.tab_id = tab_id;
  request.message_id = message_id;
  request.auth_identity = identity;
  request.model_name = display_name;
  request.uses_claude_code = uses_claude_code;
  request.model_choice = model;
  // Needs `session_origin` complete, since its connection, restriction and workspace decide
  // whether the tab's last token is reused.
  request.mcp_token = session_token_for(*core, session_origin);
  request.api_history = std::move(stored->api_history);
  request.user_content = std::move(user_content);
  request.attachment_blocks = std::move(batch.blocks);
  request.system_prompt = std::move(system_prompt);
  request.turn = turn;
  request.clear_count = clear_count;
  request.launch = std::move(launch);
  request.resume_id = session.resume_id;
  request.folder = *folder;
  // Placed after the last step that can refuse the message. From here the tab's entry in `running`
  // outlives this function, because the spawned turn is still using it.
  reservation.keep();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_agent_turn(std::move(request)), asio::detached);

  json::object reply;
  reply["messageId"] = message_id;
  // An explicit null, not a missing key, tells the caller that there is no notice.
  reply["notice"] = session.notice ? json::value(*session.notice) : json::value();
  co_return reply;
}

} // namespace lanternix::core
