#include "core/remote/tablet_rules.hpp"

#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/environments.hpp"
#include "core/workspaces/move.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <iterator>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using R = LocalOnlyReason;
using Refusal = std::optional<LocalOnlyReason>;

// What a rule judges a request against.
struct RuleContext {
  Core& core;
  const Workspace& workspace; // the one the tablet works in, as it stands now
};

struct ChangeRule {
  std::string_view method;
  Refusal (*check)(const RuleContext& context, const json::value& params);
};

// ---- prefs, exports and the agent's files ----

struct PrefRefusal {
  std::string_view key;
  LocalOnlyReason reason;
};

// The prefs a tablet may not change, with their own reason, first match wins.
constexpr PrefRefusal refused_pref_keys[] = {
    {"claudePath", R::claude_cli},
    {"mcpPort", R::mcp_server},
    {"mcpEnabled", R::mcp_server},
    {"agentShell", R::computer},
};

// The only prefs a tablet may change: the ones its own page offers. Everything else, the write
// confirmation (`confirmWritesInTest`) above all, guards the computer and stays with it.
constexpr std::string_view tablet_pref_keys[] = {
    "theme", "lang", "accent", "agentOpen", "sidebarCollapsed", "autoLimit", "model", "fastModel",
};

Refusal prefs_rule(const RuleContext&, const json::value& params) {
  const json::value& patch = param(params, "patch");
  if (!patch.is_object()) {
    return std::nullopt;
  }
  for (const auto& [key, reason] : refused_pref_keys) {
    if (patch.get_object().contains(key)) {
      return reason;
    }
  }
  for (const auto& member : patch.get_object()) {
    if (std::find(std::begin(tablet_pref_keys), std::end(tablet_pref_keys), member.key()) ==
        std::end(tablet_pref_keys)) {
      return R::settings;
    }
  }
  return std::nullopt;
}

// Only exports returned in the answer: a file written on the computer is not the tablet's.
Refusal inline_export_rule(const RuleContext&, const json::value& params) {
  return param(params, "inline") == json::value(true) ? Refusal() : R::computer;
}

Refusal agent_file_rule(const RuleContext&, const json::value& params) {
  const json::value& action = param(params, "action");
  return action == json::value("read") || action == json::value("download") ? Refusal()
                                                                            : R::computer;
}

// ---- environments and what is in them ----

// How much of a connection's data the agent may see: wider is larger.
int ai_policy_width(std::string_view policy) {
  if (policy == "off") {
    return 0;
  }
  return policy == "schema" ? 1 : 2;
}

// Whether `to` guards a connection at least as `from` does: protection, TLS and the AI policy.
bool guards_at_least(const EnvRec& to, const EnvRec& from) {
  return (to.is_protected || !from.is_protected) && (to.require_tls || !from.require_tls) &&
         ai_policy_width(to.ai_policy) <= ai_policy_width(from.ai_policy);
}

// A changed environment keeps every guard, read as its handler reads the request; a new one may
// be anything, and a request the handler refuses is left to it.
Refusal env_save_rule(const RuleContext& context, const json::value& params) {
  const json::value& request = param(params, "env");
  const auto id = param_text_opt(request, "id");
  const EnvRec* stored = id ? find_env(context.workspace, *id) : nullptr;
  if (!stored) {
    return std::nullopt;
  }
  EnvRec after = *stored;
  if (!apply_env_guards(after, request, false)) {
    return std::nullopt;
  }
  return guards_at_least(after, *stored) ? Refusal() : R::safety;
}

Refusal env_delete_rule(const RuleContext& context, const json::value& params) {
  const auto id = param_text_opt(params, "id");
  const EnvRec* env = id ? find_env(context.workspace, *id) : nullptr;
  return env && env->is_protected ? R::safety : Refusal();
}

// An object of `from` that would sit in the environment `to_env` of `to` afterwards stays at
// least as guarded as it is; a new object, or a name the handler will not find, is the handler's.
Refusal stays_guarded(const Workspace& from, const std::optional<std::string>& object_id,
                      const Workspace& to, const std::optional<std::string>& to_env) {
  const WsObject* object = object_id ? find_object(from, *object_id) : nullptr;
  const EnvRec* now = object ? find_env(from, object->env_id) : nullptr;
  const EnvRec* then = to_env ? find_env(to, *to_env) : nullptr;
  return now && then && !guards_at_least(*then, *now) ? R::safety : Refusal();
}

// A saved connection or tunnel whose environment changes moves.
Refusal saved_object_rule(const RuleContext& context, const json::value& saved) {
  return stays_guarded(context.workspace, param_text_opt(saved, "id"), context.workspace,
                       param_text_opt(saved, "envId"));
}

Refusal conn_save_rule(const RuleContext& context, const json::value& params) {
  return saved_object_rule(context, param(params, "conn"));
}

Refusal tunnel_save_rule(const RuleContext& context, const json::value& params) {
  return saved_object_rule(context, param(params, "tunnel"));
}

// A tunnel takes its connections along, and a connection the tunnel only it uses: every object
// the move writes stays guarded.
Refusal move_rule(const RuleContext& context, const json::value& params) {
  const auto id = param_text_opt(params, "id");
  const auto env_id = param_text_opt(params, "envId");
  const WsObject* object = id ? find_object(context.workspace, *id) : nullptr;
  const EnvRec* target = env_id ? find_env(context.workspace, *env_id) : nullptr;
  if (!object || !target) {
    return std::nullopt;
  }
  const auto moved = move_set(context.workspace, *object, *target);
  if (!moved) {
    return std::nullopt;
  }
  for (const std::string& each : *moved) {
    if (auto refusal = stays_guarded(context.workspace, each, context.workspace, env_id)) {
      return refusal;
    }
  }
  return std::nullopt;
}

// A copy into a team carries the connection's credentials there: the same rule as a move.
Refusal copy_rule(const RuleContext& context, const json::value& params) {
  const auto team = param_text_opt(params, "workspaceId");
  const auto target = team && workspace_is_local(context.core, *team)
                          ? context.core.workspaces.record(*team)
                          : nullptr;
  return target ? stays_guarded(context.workspace, param_text_opt(params, "id"), *target,
                                param_text_opt(params, "envId"))
                : Refusal();
}

// ---- the team ----

// The team's settings (its audit log above all), its roles and who holds which.
Refusal team_rule(const RuleContext&, const json::value&) {
  return R::safety;
}

constexpr ChangeRule change_rules[] = {
    {"prefs.set", prefs_rule},
    {"export", inline_export_rule},
    {"team.audit.export", inline_export_rule},
    {"agent.file", agent_file_rule},
    {"env.save", env_save_rule},
    {"env.delete", env_delete_rule},
    {"conn.save", conn_save_rule},
    {"tunnel.save", tunnel_save_rule},
    {"obj.move", move_rule},
    {"conn.copyTo", copy_rule},
    {"team.settings.save", team_rule},
    {"team.roles.save", team_rule},
    {"team.roles.delete", team_rule},
    {"team.setRole", team_rule},
};

} // namespace

std::optional<LocalOnlyReason> tablet_change_refusal(Core& core, const RequestScope& scope,
                                                     std::string_view method,
                                                     const json::value& params) {
  const auto rule = std::find_if(std::begin(change_rules), std::end(change_rules),
                                 [&](const ChangeRule& row) { return row.method == method; });
  if (rule == std::end(change_rules)) {
    return std::nullopt;
  }
  const auto workspace = current_workspace(core, scope);
  return rule->check(RuleContext{core, *workspace}, params);
}

} // namespace lanternix::core
