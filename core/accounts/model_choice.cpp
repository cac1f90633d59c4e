/*
 * Decides which model the agent uses for a request's workspace and builds the model menu's data
 * around that decision. A stored choice counts only while the endpoint or login it names can still
 * be found; otherwise a Claude choice is put together from the best alias left and the account
 * resolved for the workspace. The menu copies the held status and the preferences, each under its
 * own lock, then works out for each entry whether it can be used and which reason to show if not.
 */
#include "core/accounts/model_choice.hpp"

#include "base/text.hpp"
#include "core/accounts/account_view.hpp"
#include "core/accounts/models.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Used when neither the stored choice nor the preferences give an alias.
constexpr std::string_view default_alias = "opus";

// Null both for a value that is no object and for a missing key, so callers needn't test the type
// first.
const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

bool kind_is(const json::value& choice, std::string_view kind) {
  const auto* found = member(choice, "kind");
  return found && found->is_string() && found->as_string() == kind;
}

// The name is passed on as it stands, without a check against claude_aliases.
std::string alias_of(const json::value& choice) {
  const auto* name = member(choice, "name");
  return name && name->is_string() ? std::string(name->as_string()) : std::string(default_alias);
}

// Ids are compared as whole JSON values; a choice without "id" is turned down before the store is
// read.
bool names_custom_model(Core& core, const json::value& choice) {
  const auto* id = member(choice, "id");
  if (!id) {
    return false;
  }
  for (const auto& record : custom_models_list(core)) {
    const auto* own = member(record, "id");
    if (own && *own == *id) {
      return true;
    }
  }
  return false;
}

// Only logins of this scope count, so an account id that belongs elsewhere doesn't keep a choice
// in force.
bool names_scope_account(Core& core, const AgentScope& scope, const json::value& choice) {
  const auto* account = member(choice, "account");
  if (!account || !account->is_string()) {
    return false;
  }
  for (const auto& entry : scope_accounts(core, scope)) {
    if (entry.id == account->as_string()) {
      return true;
    }
  }
  return false;
}

// Only a JSON true counts; a missing key, null or the text "true" reads as false.
bool status_flag(const json::value& status, std::string_view key) {
  const auto* flag = member(status, key);
  return flag && flag->is_bool() && flag->get_bool();
}

std::string_view not_found_text() {
  return pick_text("没有找到 Claude Code：先安装它", "Claude Code wasn't found: install it first");
}

// No reason becomes an explicit null, so the "reason" key is present either way.
json::value reason(std::optional<std::string> text) {
  return text ? json::value(*text) : json::value(nullptr);
}

} // namespace

json::value choice_in_force(Core& core, const RequestScope& request, const Prefs& prefs) {
  const auto workspace = current_workspace(core, request);
  const AgentScope scope = agent_scope_of(core, *workspace);
  // A scope with nothing stored reads as null, which is of neither kind and so falls through to
  // the fallback below.
  const json::value stored = kv_value(core.store, agent_choice_key(scope)).value_or(nullptr);
  if (kind_is(stored, "custom") && names_custom_model(core, stored)) {
    return stored;
  }
  if (kind_is(stored, "claude") && names_scope_account(core, scope, stored)) {
    return stored;
  }
  // The alias outlives its login: a stored "sonnet" whose account was removed stays "sonnet" under
  // the account resolved below. A deleted custom endpoint leaves no alias, so the preferences are
  // asked next, and "opus" is the last resort.
  std::string alias(default_alias);
  if (kind_is(stored, "claude")) {
    alias = alias_of(stored);
  } else if (kind_is(prefs.model, "claude")) {
    alias = alias_of(prefs.model);
  }
  // The empty choice names no account on purpose: a stored Claude choice that gets here has just
  // failed the search for its account.
  const AccountEntry entry = resolve_claude_account(core, *workspace, json::object{}).second;
  return json::object{{"kind", "claude"}, {"name", alias}, {"account", entry.id}};
}

json::object list_agent_models(Core& core, const RequestScope& request) {
  json::value status;
  {
    // Copied so that the lock isn't held during the store reads further down.
    std::shared_lock lock(core.claude_status.mutex);
    status = core.claude_status.status;
  }
  const bool installed = status.is_object() && status_flag(status, "installed");
  const bool signed_in = status.is_object() && status_flag(status, "loggedIn");
  std::optional<std::string> claude_reason;
  if (!installed) {
    claude_reason = std::string(not_found_text());
  } else if (!signed_in) {
    claude_reason = std::string(pick_text("Claude Code 还没登录：在终端运行 claude 登录",
                                          "Claude Code isn't signed in: run claude in a terminal to sign in"));
  }
  Prefs prefs;
  {
    std::shared_lock lock(core.prefs_mutex);
    prefs = core.prefs;
  }
  const json::value choice = choice_in_force(core, request, prefs);
  const auto workspace = current_workspace(core, request);
  // An account is resolved even when the choice is a custom endpoint, because the reply carries an
  // account and its label in both cases.
  const auto [scope, entry] = resolve_claude_account(core, *workspace, choice);
  json::array accounts;
  for (const auto& listed : scope_accounts(core, scope)) {
    accounts.push_back(claude_account_json(core, scope, listed));
  }
  const bool ok = claude_logged_in(core, entry);
  std::optional<std::string> alias_reason;
  // The order matters: a missing program outranks any sign-in trouble. After that a login with its
  // own folder is judged by its own state, and the usual login takes the reason drawn from the
  // held status.
  if (!installed) {
    alias_reason = std::string(not_found_text());
  } else if (entry.kind != AccountEntry::Kind::usual) {
    if (!ok) {
      alias_reason = base::format_placeholders(
          pick_text("Claude 账号「{}」还没登录：在模型菜单里点它登录",
                    "{}'s Claude account isn't signed in — pick it in the model menu to sign in"),
          {entry.label});
    }
  } else {
    alias_reason = claude_reason;
  }
  json::array models;
  // Availability hangs on the program and the login, not on the alias, so all the aliases share
  // one flag and one reason.
  for (const auto& [alias, label] : claude_aliases) {
    models.push_back(json::object{{"id", alias},
                                  {"label", label},
                                  {"kind", "claude"},
                                  {"available", installed && ok},
                                  {"reason", reason(alias_reason)}});
  }
  json::array custom;
  for (const auto& record : custom_models_list(core)) {
    const auto* runner = member(record, "runner");
    const bool claude_runner = runner && runner->is_string() && runner->as_string() == "claude";
    std::optional<std::string> why;
    // The key is checked first, so an endpoint lacking both key and program shows the key reason.
    // Only the "claude" runner needs the program; other endpoints stay available without it.
    if (!status_flag(record, "hasKey")) {
      why = std::string(pick_text("还没有填 API key", "No API key yet"));
    } else if (claude_runner && !installed) {
      why = std::string(not_found_text());
    }
    // The settings pane shows the record itself; its key never leaves the store.
    auto as_is = [&record](std::string_view key) {
      const auto* found = member(record, key);
      return found ? *found : json::value(nullptr);
    };
    custom.push_back(
        json::object{{"id", as_is("id")},
                     {"label", as_is("name")},
                     {"kind", "custom"},
                     {"runner", runner && runner->is_string() ? *runner : json::value("direct")},
                     {"available", !why},
                     {"reason", reason(why)},
                     {"name", as_is("name")},
                     {"baseUrl", as_is("baseUrl")},
                     {"model", as_is("model")},
                     {"hasKey", status_flag(record, "hasKey")},
                     {"tested", status_flag(record, "tested")},
                     {"lastError", as_is("lastError")}});
  }
  const std::string workspace_id = workspace->id;
  return {{"claude", status.is_object() ? status : json::value(nullptr)},
          {"claudeLabel", entry.label},
          {"models", std::move(models)},
          {"custom", std::move(custom)},
          {"accounts", std::move(accounts)},
          {"account", entry.id},
          {"space", json::object{{"key", scope_key(scope)},
                                 {"kind", workspace->team ? "team" : "personal"},
                                 {"name", scope_display_name(scope)},
                                 {"workspaceId", workspace_id}}}};
}

} // namespace lanternix::core
