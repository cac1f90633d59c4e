#include "core/remote/tablet_rules.hpp"

#include "core/core.hpp"
#include "core/params.hpp"
#include "core/store/signed.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/workspaces/environments.hpp"
#include "core/workspaces/move.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/sealed_target.hpp"
#include "core/workspaces/secret_targets.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <algorithm>
#include <boost/json/value_from.hpp>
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

using Limits = std::vector<FieldLimit>;

// A method's row: the check of its parameters and what it tells a tablet's page of them, or,
// without a check, the refusal it always gets.
struct ChangeRule {
  std::string_view method;
  Refusal (*check)(const RuleContext& context, const json::value& params);
  Limits (*limits)(const RuleContext& context);
  Refusal always = std::nullopt;
  bool changes = true; // the request changes what the rules judge (tests and exports do not)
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

// The keys refused with their own reason, then every other key outside the page's own.
Limits prefs_limits(const RuleContext&) {
  Limits limits;
  for (const auto& [key, reason] : refused_pref_keys) {
    limits.push_back({key, reason, false});
  }
  limits.push_back({"patch", R::settings,
                    json::value_from(std::vector<std::string>(std::begin(tablet_pref_keys),
                                                              std::end(tablet_pref_keys)))});
  return limits;
}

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

Limits inline_export_limits(const RuleContext&) {
  return {{"inline", R::computer, true}};
}

Refusal agent_file_rule(const RuleContext&, const json::value& params) {
  const json::value& action = param(params, "action");
  return action == json::value("read") || action == json::value("download") ? Refusal()
                                                                            : R::computer;
}

Limits agent_file_limits(const RuleContext&) {
  return {{"action", R::computer, json::array{"read", "download"}}};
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

// The page may raise a guard, never lower it.
Limits guard_limits(const RuleContext&) {
  return {{"guards", R::safety, "raise"}};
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

Limits protected_env_limits(const RuleContext&) {
  return {{"id", R::safety, "not protected"}};
}

Refusal env_delete_rule(const RuleContext& context, const json::value& params) {
  const auto id = param_text_opt(params, "id");
  const EnvRec* env = id ? find_env(context.workspace, *id) : nullptr;
  return env && env->is_protected ? R::safety : Refusal();
}

// Within a team the roles cap who receives a shared object's keys by its environment: a move may
// not bring it within reach of anyone it was out of reach of, or reach them further. Both the
// roles as the record holds them and the policy this computer last trusted are read, since the
// keys are sealed by one or the other.
bool reach_no_wider(Core& core, const Workspace& workspace, const EnvRec& to, const EnvRec& from) {
  std::vector<PolicyDoc> policies{workspace_policy(workspace)};
  if (auto trusted = load_policy(core, workspace.id)) {
    policies.push_back(std::move(trusted->doc));
  }
  return std::none_of(policies.begin(), policies.end(), [&](const PolicyDoc& policy) {
    return std::any_of(policy.members.begin(), policy.members.end(), [&](const auto& member) {
      return member_access(policy, member.first, to.id) >
             member_access(policy, member.first, from.id);
    });
  });
}

// An object of `from` that would sit in the environment `to_env` of `to` afterwards stays at
// least as guarded as it is, and, moved within a team, within the reach of no one new; a new
// object, or a name the handler will not find, is the handler's. (A copy into a team is a new,
// unshared object there: nobody else receives its keys until its owner shares it.)
Refusal stays_guarded(const RuleContext& context, const Workspace& from,
                      const std::optional<std::string>& object_id, const Workspace& to,
                      const std::optional<std::string>& to_env) {
  const WsObject* object = object_id ? find_object(from, *object_id) : nullptr;
  const EnvRec* now = object ? find_env(from, object->env_id) : nullptr;
  const EnvRec* then = to_env ? find_env(to, *to_env) : nullptr;
  if (!now || !then) {
    return std::nullopt;
  }
  const bool within_team = from.team && from.id == to.id;
  return guards_at_least(*then, *now) &&
                 (!within_team || reach_no_wider(context.core, from, *then, *now))
             ? Refusal()
             : R::safety;
}

// A saved connection or tunnel whose environment changes moves.
Refusal saved_object_rule(const RuleContext& context, const json::value& saved) {
  return stays_guarded(context, context.workspace, param_text_opt(saved, "id"),
                       context.workspace, param_text_opt(saved, "envId"));
}

// ---- where stored secrets go, and what the computer trusts ----

// The saved connection a request names, as its handler starts from it; none for a new one.
struct SavedConn {
  std::string env_id;
  ConnBody body;
  ConnWrite write;
};

// A body this computer cannot open counts as empty, as the handler counts it: a write account it
// can open is still one it would carry over.
std::optional<SavedConn> saved_conn(const Workspace& workspace, const json::value& request) {
  const auto id = param_text_opt(request, "id");
  const WsObject* object = id ? find_object(workspace, *id) : nullptr;
  if (!object) {
    return std::nullopt;
  }
  SavedConn saved{object->env_id, {}, {}};
  if (object->read) {
    saved.body = conn_body_from_json(*object->read).value_or(ConnBody{});
  }
  if (object->write) {
    saved.write = conn_write_from_json(*object->write).value_or(ConnWrite{});
  }
  return saved;
}

std::optional<TunnelBody> saved_tunnel(const Workspace& workspace, const json::value& request) {
  const auto id = param_text_opt(request, "id");
  const WsObject* object = id ? find_object(workspace, *id) : nullptr;
  if (!object || !object->read) {
    return std::nullopt;
  }
  auto body = tunnel_body_from_json(*object->read);
  return body ? std::optional(std::move(*body)) : std::nullopt;
}

// What a request says of an object's pin, against what this computer holds for that id (its own
// pin table, keyed by the id alone): whether the field is given at all, and what it then makes
// the pin (none for a null or blank value).
struct PinWord {
  bool given = false;
  std::optional<std::string> value;
  std::optional<std::string> held; // this computer's pin of the id
};

PinWord pin_word(const RuleContext& context, const json::value& request, std::string_view field,
                 std::string_view kind) {
  PinWord word;
  word.given = request.is_object() && request.get_object().contains(field);
  word.value = trimmed_text(param(request, field));
  if (const auto id = param_text_opt(request, "id")) {
    word.held = pin_get(context.core.store, kind, *id);
  }
  return word;
}

// A save that gives a pin other than the one this computer holds for the id (a null included,
// which removes it) changes what the computer trusts.
bool changes_held_pin(const PinWord& word) {
  return word.given && word.held && word.value != word.held;
}

// A test given a null pin runs without this computer's pin of the id.
bool sets_held_pin_aside(const PinWord& word) {
  return word.given && word.held && !word.value;
}

// A tablet saves objects it names by id only where they are: a new object takes a new id. (This
// computer keeps its pins and TLS memory by id, and connections name their tunnel by id, so an
// id of the tablet's choosing would take over what the computer holds for another object.)
bool names_an_absent_object(const RuleContext& context, const json::value& request) {
  const auto id = param_text_opt(request, "id");
  return id && !find_object(context.workspace, *id);
}

// In a team the write account carries its own sealed copy of where its password may go (for an
// older account, where this computer first saw it): a read body moved away from that, by anyone
// who holds only the read key, is accepted at the computer alone. A save keeping the write
// password would seal the account for the moved body.
bool write_account_elsewhere(const RuleContext& context, const std::string& conn_id,
                             const ConnBody& body, const ConnWrite& write) {
  return context.workspace.team && write.write_password &&
         !check_sealed_target(context.core, context.workspace, conn_id, body, write);
}

// A stored secret goes only to the target it was saved for: a request that points a saved
// connection elsewhere (another server, another way there, another trust there, another account)
// must bring every secret it holds again. A save that pins a certificate the connection did not
// trust is a trust decision. `conn` is read as the handler reads it; a request the handler
// refuses is left to it.
Refusal conn_secrets_follow(const RuleContext& context, const json::value& conn,
                            const json::value& secrets, bool saving) {
  const auto saved = saved_conn(context.workspace, conn);
  const auto after = parse_conn(conn, secrets, saved ? saved->body : ConnBody{},
                                saved ? saved->write : ConnWrite{}, context.workspace.team);
  if (!after) {
    return std::nullopt;
  }
  const auto& [body, write] = *after;
  const std::optional<std::string> pin_before = saved ? saved->body.pinned_cert : std::nullopt;
  const PinWord pin = pin_word(context, conn, "pinnedCert", "cert");
  if (saving && ((body.pinned_cert && body.pinned_cert != pin_before) || changes_held_pin(pin) ||
                 names_an_absent_object(context, conn))) {
    return R::trust;
  }
  if (saving && saved && !param(secrets, "writePassword").is_string() &&
      write_account_elsewhere(context, *param_text_opt(conn, "id"), saved->body, saved->write)) {
    return R::trust;
  }
  // A test signs in under the guards of the environment it names: another one than the saved
  // connection's is another way there.
  const bool same_way = saved && same_conn_endpoint(body, saved->body) &&
                        (saving || param_text_opt(conn, "envId") == saved->env_id) &&
                        !sets_held_pin_aside(pin);
  if (!saved || (same_way && body.read_user == saved->body.read_user &&
                 write.write_user == saved->write.write_user)) {
    return std::nullopt;
  }
  return keeps_stored_secret(saved->body, saved->write, secrets) ? R::secret_target : Refusal();
}

// A save of a tunnel seals again the write accounts of the connections through it for its
// target: one of them not sealed for what the tunnel's body says now has had the tunnel moved
// under it by someone else.
bool carries_a_write_account_elsewhere(const RuleContext& context, const json::value& tunnel) {
  const auto id = param_text_opt(tunnel, "id");
  if (!id || !context.workspace.team) {
    return false;
  }
  for (const WsObject& object : context.workspace.objects) {
    if (!conn_uses_tunnel(object, *id) || !object.write) {
      continue;
    }
    auto body = conn_body_from_json(*object.read);
    auto write = conn_write_from_json(*object.write);
    if (body && write && write_account_elsewhere(context, object.id, *body, *write)) {
      return true;
    }
  }
  return false;
}

// The same for a tunnel: its own login, and, for a save, the passwords of every connection it
// carries, whose traffic goes wherever the tunnel leads.
Refusal tunnel_secrets_follow(const RuleContext& context, const json::value& tunnel,
                              const json::value& secrets, bool saving) {
  const auto saved = saved_tunnel(context.workspace, tunnel);
  const auto after = tunnel_validate(tunnel, secrets, saved.value_or(TunnelBody{}));
  if (!after) {
    return std::nullopt;
  }
  const std::optional<std::string> key_before = saved ? saved->host_key : std::nullopt;
  const PinWord pin = pin_word(context, tunnel, "hostKey", "ssh");
  if (saving && ((after->host_key && after->host_key != key_before) || changes_held_pin(pin) ||
                 names_an_absent_object(context, tunnel) ||
                 carries_a_write_account_elsewhere(context, tunnel))) {
    return R::trust;
  }
  if (saved && same_tunnel_account(*after, *saved) && !sets_held_pin_aside(pin)) {
    return std::nullopt;
  }
  if (saved && keeps_stored_secret(*saved, secrets)) {
    return R::secret_target;
  }
  // A new tunnel under the id connections still name takes their traffic as much as a moved one.
  const auto id = param_text_opt(tunnel, "id");
  if (!saving || !id) {
    return std::nullopt;
  }
  for (const WsObject& object : context.workspace.objects) {
    if (conn_uses_tunnel(object, *id) && holds_stored_secret(object)) {
      return R::secret_target;
    }
  }
  return std::nullopt;
}

// The page keeps the pin it was given and, when it points a connection or tunnel elsewhere, asks
// for its secrets again.
Limits target_limits(const RuleContext&) {
  return {{"target", R::secret_target, "secrets again"}};
}

Limits saved_target_limits(const RuleContext&) {
  return {{"guards", R::safety, "raise"},
          {"pin", R::trust, "kept"},
          {"target", R::secret_target, "secrets again"}};
}

Refusal conn_save_rule(const RuleContext& context, const json::value& params) {
  const json::value& conn = param(params, "conn");
  if (auto refusal = saved_object_rule(context, conn)) {
    return refusal;
  }
  return conn_secrets_follow(context, conn, param(params, "secrets"), true);
}

Refusal tunnel_save_rule(const RuleContext& context, const json::value& params) {
  const json::value& tunnel = param(params, "tunnel");
  if (auto refusal = saved_object_rule(context, tunnel)) {
    return refusal;
  }
  return tunnel_secrets_follow(context, tunnel, param(params, "secrets"), true);
}

// A test only tries a configuration: it trusts nothing for later and carries no connection, but
// the secrets it would sign in with follow the same rule. A member who may test only what is
// saved has the edit ignored by the handler.
bool tests_edits(const Workspace& workspace) {
  return !workspace.team || workspace.me.is_admin;
}

Refusal conn_test_rule(const RuleContext& context, const json::value& params) {
  if (!tests_edits(context.workspace)) {
    return std::nullopt;
  }
  json::value conn = param(params, "conn");
  if (conn.is_object() && param_text_opt(conn, "name").value_or("").empty()) {
    conn.get_object()["name"] = "test"; // as the handler names an unnamed test
  }
  return conn_secrets_follow(context, conn, param(params, "secrets"), false);
}

Refusal tunnel_test_rule(const RuleContext& context, const json::value& params) {
  if (!tests_edits(context.workspace)) {
    return std::nullopt;
  }
  json::value tunnel = param(params, "tunnel");
  if (tunnel.is_object() && param_text_opt(tunnel, "name").value_or("").empty()) {
    tunnel.get_object()["name"] = "test";
  }
  return tunnel_secrets_follow(context, tunnel, param(params, "secrets"), false);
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
    if (auto refusal = stays_guarded(context, context.workspace, each, context.workspace, env_id)) {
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
  return target ? stays_guarded(context, context.workspace, param_text_opt(params, "id"), *target,
                                param_text_opt(params, "envId"))
                : Refusal();
}

// ---- the team ----

// The roles whose holders are Admins: the built-in one.
std::vector<std::string> admin_role_ids(const Workspace& workspace) {
  std::vector<std::string> ids;
  for (const RoleRec& role : workspace.roles) {
    if (role.builtin) {
      ids.push_back(role.id);
    }
  }
  return ids;
}

Limits invite_limits(const RuleContext& context) {
  return {{"roleId", R::safety, json::object{{"not", json::value_from(admin_role_ids(context.workspace))}}}};
}

// An invitation may name any role but the Admin's: a new Admin holds the team's keys.
Refusal invite_rule(const RuleContext& context, const json::value& params) {
  const auto role = param_text_opt(params, "roleId");
  const auto admins = admin_role_ids(context.workspace);
  return role && std::find(admins.begin(), admins.end(), *role) != admins.end() ? R::safety
                                                                               : Refusal();
}

constexpr ChangeRule change_rules[] = {
    {"prefs.set", prefs_rule, prefs_limits},
    {"export", inline_export_rule, inline_export_limits, std::nullopt, false},
    {"team.audit.export", inline_export_rule, inline_export_limits, std::nullopt, false},
    {"agent.file", agent_file_rule, agent_file_limits, std::nullopt, false},
    {"env.save", env_save_rule, guard_limits},
    {"env.delete", env_delete_rule, protected_env_limits},
    {"conn.save", conn_save_rule, saved_target_limits},
    {"conn.test", conn_test_rule, target_limits, std::nullopt, false},
    {"tunnel.save", tunnel_save_rule, saved_target_limits},
    {"tunnel.test", tunnel_test_rule, target_limits, std::nullopt, false},
    {"obj.move", move_rule, guard_limits},
    {"conn.copyTo", copy_rule, guard_limits},
    {"team.invite", invite_rule, invite_limits},

    // Whatever they carry: what the computer trusts is decided at the computer.
    {"conn.trustCert", nullptr, nullptr, R::trust},
    {"tunnel.trustHostKey", nullptr, nullptr, R::trust},
    // The team's settings (its audit log above all), its roles and who holds which.
    {"team.settings.save", nullptr, nullptr, R::safety},
    {"team.roles.save", nullptr, nullptr, R::safety},
    {"team.roles.delete", nullptr, nullptr, R::safety},
    {"team.setRole", nullptr, nullptr, R::safety},
    // The same handler as the refused removal, judged on a record only as new as the last sync:
    // a member confirmed meanwhile elsewhere would be removed without new keys.
    {"team.cancelInvite", nullptr, nullptr, R::pairing},
};

} // namespace

namespace {

const ChangeRule* row_of(std::string_view method) {
  const auto rule = std::find_if(std::begin(change_rules), std::end(change_rules),
                                 [&](const ChangeRule& row) { return row.method == method; });
  return rule == std::end(change_rules) ? nullptr : &*rule;
}

} // namespace

bool tablet_rules_judge_a_change(std::string_view method) {
  const ChangeRule* rule = row_of(method);
  return rule && rule->changes;
}

std::optional<LocalOnlyReason> tablet_change_refusal(Core& core, const RequestScope& scope,
                                                     std::string_view method,
                                                     const json::value& params) {
  const ChangeRule* rule = row_of(method);
  if (!rule) {
    return std::nullopt;
  }
  if (!rule->check) {
    return rule->always;
  }
  const auto workspace = current_workspace(core, scope);
  return rule->check(RuleContext{core, *workspace}, params);
}

std::vector<MethodLimits> tablet_rule_limits(Core& core, const RequestScope& scope) {
  const auto workspace = current_workspace(core, scope);
  const RuleContext context{core, *workspace};
  std::vector<MethodLimits> all;
  for (const ChangeRule& rule : change_rules) {
    all.push_back({rule.method, rule.always, rule.limits ? rule.limits(context) : Limits()});
  }
  return all;
}

} // namespace lanternix::core
