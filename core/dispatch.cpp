#include "core/dispatch.hpp"

#include "base/json_text.hpp"
#include "core/accounts/account_methods.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/agent/agent_turn.hpp"
#include "core/app_handlers.hpp"
#include "core/browse/conn_browse_methods.hpp"
#include "core/browse/key_browse_methods.hpp"
#include "core/browse/mongo_browse.hpp"
#include "core/browse/table_rows_methods.hpp"
#include "core/cli/cli_methods.hpp"
#include "core/connections/conn_methods.hpp"
#include "core/connections/tunnel_methods.hpp"
#include "core/core.hpp"
#include "core/export/inline.hpp"
#include "core/gate/approval_methods.hpp"
#include "core/gate/audit_log.hpp"
#include "core/gate/gate.hpp"
#include "core/language.hpp"
#include "core/mcp/mcp_methods.hpp"
#include "core/params.hpp"
#include "core/remote/tablets.hpp"
#include "core/runs.hpp"
#include "core/speech/speech_methods.hpp"
#include "core/tab_handlers.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account_methods.hpp"
#include "core/teams/sharing/conn_share.hpp"
#include "core/teams/team/svteams.hpp"
#include "core/workspaces/screen_workspace.hpp"
#include "core/workspaces/workspace_methods.hpp"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <type_traits>

namespace lanternix::core {

namespace {

// Every method, by the family that carries it out. Sorted once below for the lookups.
constexpr std::array<std::string_view, 155> method_names = {
    // the core's own: app state, runs, tab layouts, history, export, tools status
    "app.copy",
    "app.locale",
    "app.openDialog",
    "app.openUrl",
    "app.saveDialog",
    "app.state",
    "app.update",
    "cancel",
    "export",
    "history.list",
    "run",
    "runs.resume",
    "runs.taken",
    "runs.wait",
    "tabs.load",
    "tabs.save",
    "tools.status",
    // connections and browsing
    "conn.acceptTarget",
    "conn.close",
    "conn.completions",
    "conn.copyTargets",
    "conn.copyTo",
    "conn.delete",
    "conn.live",
    "conn.objects",
    "conn.open",
    "conn.save",
    "conn.share",
    "conn.shareInfo",
    "conn.structure",
    "conn.test",
    "conn.trustCert",
    "es.indices",
    "es.search",
    "explain",
    "mongo.find",
    "mongo.parse",
    "mongo.pipelines",
    "mongo.pipelines.delete",
    "mongo.pipelines.save",
    "redis.key",
    "redis.scan",
    "table.rows",
    "tunnel.close",
    "tunnel.connect",
    "tunnel.delete",
    "tunnel.save",
    "tunnel.test",
    "tunnel.trustHostKey",
    "widget.data",
    // workspaces and environments
    "env.delete",
    "env.reorder",
    "env.save",
    "obj.move",
    "sync.now",
    "tree.get",
    "ws.createTeam",
    "ws.list",
    "ws.rename",
    "ws.switch",
    // agent conversations and ask
    "agent.clear",
    "agent.file",
    "agent.history",
    "agent.models",
    "agent.send",
    "agent.stop",
    "ask.delete",
    "ask.list",
    "ask.update",
    "tabs.title",
    // Claude accounts and models
    "accounts.add",
    "accounts.dismissNote",
    "accounts.list",
    "accounts.remove",
    "accounts.rename",
    "accounts.signIn",
    "accounts.signOut",
    "accounts.status",
    "claude.refresh",
    "models.delete",
    "models.save",
    "models.test",
    // approvals, policy, audit and helper tools
    "approval.answer",
    "approval.pending",
    "approval.respond",
    "cli.install",
    "cli.setup",
    "cli.uninstall",
    "tools.install",
    // MCP server
    "mcp.configure",
    "mcp.consent.answer",
    "mcp.consent.pending",
    "mcp.grants",
    "mcp.grants.revoke",
    "mcp.grants.update",
    "mcp.status",
    "mcp.tokens",
    "mcp.tokens.create",
    "mcp.tokens.revoke",
    // teams
    "team.acceptInvite",
    "team.askConfirmation",
    "team.audit",
    "team.audit.export",
    "team.cancelInvite",
    "team.confirmDevice",
    "team.confirmJoin",
    "team.confirmPairing",
    "team.devicePairings",
    "team.invite",
    "team.invites",
    "team.leave",
    "team.link",
    "team.members",
    "team.policy",
    "team.policyConfirm",
    "team.recovery.rotate",
    "team.recovery.use",
    "team.remove",
    "team.roles",
    "team.roles.delete",
    "team.roles.save",
    "team.setRole",
    "team.settings",
    "team.settings.save",
    // cloud account and sharing
    "account.freshen",
    "account.refresh",
    "account.signIn",
    "account.signOut",
    "account.signOutPlan",
    "sv.teams",
    // tablets
    "tablet.controls",
    "tablets.allow",
    "tablets.deny",
    "tablets.enable",
    "tablets.log",
    "tablets.revoke",
    "tablets.status",
    // speech input
    "speech.cancel",
    "speech.download",
    "speech.downloadCancel",
    "speech.finish",
    "speech.learn",
    "speech.licenses",
    "speech.open",
    "speech.piece",
    "speech.status",
    "speech.tidy",
    "speech.tidyCancel",
    "speech.transcribe",
    "speech.vocabulary",
    "speech.vocabulary.forget",
    "speech.vocabulary.myWords",
    "speech.vocabulary.promote",
    "speech.vocabulary.teamWords",
    // settings
    "prefs.set",
};

const std::array<std::string_view, method_names.size()>& sorted_names() {
  static const auto sorted = [] {
    auto names = method_names;
    std::sort(names.begin(), names.end());
    return names;
  }();
  return sorted;
}

} // namespace

std::span<const std::string_view> MethodTable::names() {
  return method_names;
}

bool MethodTable::knows(std::string_view method) {
  const auto& sorted = sorted_names();
  return std::binary_search(sorted.begin(), sorted.end(), method);
}

bool MethodTable::put(std::string_view method, Arm arm) {
  if (!knows(method)) {
    return false;
  }
  arms_.insert_or_assign(std::string(method), std::move(arm));
  return true;
}

bool MethodTable::add(std::string_view method, MethodArm arm) {
  return put(method, std::move(arm));
}

bool MethodTable::add_plain(std::string_view method, PlainArm arm) {
  return add(method, [arm = std::move(arm)](Call& call) -> boost::asio::awaitable<RpcResult> {
    co_return arm(call);
  });
}

bool MethodTable::add_text(std::string_view method, TextArm arm) {
  return put(method, std::move(arm));
}

const MethodTable::Arm* MethodTable::find(std::string_view method) const {
  auto found = arms_.find(method);
  return found == arms_.end() ? nullptr : &found->second;
}

MethodTable standard_method_table() {
  MethodTable table;
  // The families whose arms are built. Each family that lands adds its line here; the methods
  // of the others answer "unavailable" meanwhile.
  AppViews views = interim_app_views();
  views.account_summary = account_summary;
  add_app_methods(table, std::move(views));
  add_tab_methods(table);
  add_workspace_methods(table);
  add_conn_methods(table);
  add_conn_browse_methods(table);
  add_tunnel_methods(table);
  add_run_methods(table, run_from_editor);
  add_table_data_methods(table);
  add_key_browse_methods(table);
  add_mongo_browse_methods(table);
  add_mcp_methods(table);
  add_claude_methods(table);
  add_approval_methods(table);
  add_audit_methods(table);
  add_audit_export_method(table);
  add_claude_account_methods(table);
  add_account_methods(table);
  add_cloud_team_methods(table);
  add_sharing_methods(table);
  add_cli_methods(table);
  add_agent_methods(table);
  add_speech_methods(table);
  add_tablet_methods(table);
  return table;
}

RpcError method_unavailable(std::string_view method) {
  return bilingual_error("unavailable", "这个版本还不能用 {}",
                         "{} is not available in this version", {method});
}

namespace {

// The arm of a known method, or the error its request answers with.
Rpc<const MethodTable::Arm*> arm_of(const MethodTable& table, const std::string& method) {
  if (!MethodTable::knows(method)) {
    return std::unexpected(rpc_error("not_found", fmt::format("unknown method {}", method)));
  }
  const MethodTable::Arm* arm = table.find(method);
  if (arm == nullptr) {
    return std::unexpected(method_unavailable(method));
  }
  return arm;
}

RpcResult parsed_answer(RpcText text) {
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  boost::system::error_code error;
  boost::json::value answer = boost::json::parse(*text, error);
  if (error) {
    return std::unexpected(rpc_error("internal", "the answer is not JSON: " + error.message()));
  }
  return answer;
}

RpcText written_answer(RpcResult answer) {
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  return base::to_json_text(*answer);
}

// The answer in the form the caller asked for.
template <typename Answer, typename Given> Answer in_form(Given given) {
  if constexpr (std::is_same_v<Answer, Given>) {
    return given;
  } else if constexpr (std::is_same_v<Answer, RpcResult>) {
    return parsed_answer(std::move(given));
  } else {
    return written_answer(std::move(given));
  }
}

template <typename Answer>
boost::asio::awaitable<Answer> dispatch_as(const MethodTable& table, Call call) {
  auto arm = arm_of(table, call.method);
  if (!arm) {
    co_return std::unexpected(std::move(arm.error()));
  }
  if (auto clean = refuse_nul_texts(call.params); !clean) {
    co_return std::unexpected(std::move(clean.error()));
  }
  if (const auto* value_arm = std::get_if<MethodArm>(*arm)) {
    co_return in_form<Answer>(co_await (*value_arm)(call));
  }
  const auto& text_arm = std::get<TextArm>(**arm);
  co_return in_form<Answer>(co_await text_arm(call));
}

// The request as it arrives, in the workspace it works in.
Call call_in_scope(std::shared_ptr<Core> core, std::optional<ScreenContext> screen,
                   std::string method, boost::json::value params) {
  RequestScope scope;
  scope.workspace =
      screen_workspace(*core, screen ? screen->workspace_key : std::optional<std::string>());
  scope.screen = std::move(screen);
  return Call{std::move(core), std::move(scope), std::move(method), std::move(params)};
}

template <typename Answer>
boost::asio::awaitable<Answer> dispatch_in_scope_as(const MethodTable& table,
                                                    std::shared_ptr<Core> core,
                                                    std::optional<ScreenContext> screen,
                                                    std::string method, boost::json::value params) {
  // A named value, not a temporary: g++ 12 destroys a temporary aggregate handed to a coroutine
  // twice.
  Call call =
      call_in_scope(std::move(core), std::move(screen), std::move(method), std::move(params));
  co_return co_await dispatch_as<Answer>(table, std::move(call));
}

} // namespace

boost::asio::awaitable<RpcResult> dispatch(const MethodTable& table, Call call) {
  return dispatch_as<RpcResult>(table, std::move(call));
}

boost::asio::awaitable<RpcText> dispatch_text(const MethodTable& table, Call call) {
  return dispatch_as<RpcText>(table, std::move(call));
}

boost::asio::awaitable<RpcResult> dispatch_in_scope(const MethodTable& table,
                                                    std::shared_ptr<Core> core,
                                                    std::optional<ScreenContext> screen,
                                                    std::string method, boost::json::value params) {
  return dispatch_in_scope_as<RpcResult>(table, std::move(core), std::move(screen),
                                         std::move(method), std::move(params));
}

boost::asio::awaitable<RpcText> dispatch_text_in_scope(const MethodTable& table,
                                                       std::shared_ptr<Core> core,
                                                       std::optional<ScreenContext> screen,
                                                       std::string method,
                                                       boost::json::value params) {
  return dispatch_in_scope_as<RpcText>(table, std::move(core), std::move(screen), std::move(method),
                                       std::move(params));
}

std::string reply_text(RpcText answer) {
  if (!answer) {
    return base::to_json_text(boost::json::object{{"error", rpc_error_json(answer.error())}});
  }
  answer->insert(0, R"({"result":)");
  answer->push_back('}');
  return std::move(*answer);
}

} // namespace lanternix::core
