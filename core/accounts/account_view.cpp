/*
 * Builds the picture of a Claude login that the interface and the agent work with.
 * cached_account_status supplies the state last stored, and claude_account_json joins it with the
 * scope's expected e-mail domains and the warnings into one record. list_claude_accounts gathers
 * these records per scope, while claude_account_for_chat reads the same record to refuse a login
 * from the wrong domain. For a run, resolve_claude_account picks the entry and
 * claude_launch_config turns it into a program and a folder. Nothing here probes a login; the
 * state read is the one that earlier checks left behind.
 */
#include "core/accounts/account_view.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "core/accounts/claude_refresh.hpp"
#include "core/accounts/registry.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::string_view managed_settings_path = "/etc/claude-code/managed-settings.json";
// The sign-in methods of a Claude subscription, as Claude Code reports them in "authMethod".
constexpr std::array<std::string_view, 2> subscription_methods = {"oauth_token", "claude.ai"};

// Gives null for a missing member and for one that isn't a string. The pointer leads into the
// given object and must not outlive it.
const json::string* text_member(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member ? member->if_string() : nullptr;
}

// The type alone decides, so an empty string under the first key still wins over the second. The
// result is null when neither key holds a string.
json::value first_text(const json::object& object, std::string_view key, std::string_view other) {
  if (const auto* text = text_member(object, key)) {
    return *text;
  }
  if (const auto* text = text_member(object, other)) {
    return *text;
  }
  return nullptr;
}

std::string trimmed(std::string_view text) {
  return std::string(engines::trim_white_space(text));
}

// A personal scope has no domain rule and gets an empty list, which domain_mismatch reads as no
// restriction. For a team, the first entry with the scope's id decides.
json::array expected_domains(Core& core, const AgentScope& scope) {
  json::array domains;
  if (scope.kind != AgentScope::Kind::team) {
    return domains;
  }
  for (const auto& team : jwt_teams(core)) {
    const auto* object = team.if_object();
    const auto* id = object ? text_member(*object, "id") : nullptr;
    if (!id || *id != scope.id) {
      continue;
    }
    const auto* listed = object->if_contains("claudeDomains");
    // The conditional yields a copy of the listed array or an empty one, and the loop keeps that
    // temporary alive. Members that aren't strings are left out, so the as_string calls made on
    // this list later can't throw.
    for (const auto& domain : listed && listed->is_array() ? listed->as_array() : json::array{}) {
      if (domain.is_string()) {
        domains.push_back(domain);
      }
    }
    break;
  }
  return domains;
}

// Removes repeated signs too, so "@@example.com" becomes "example.com". The result is a view into
// the caller's text, which has to stay alive.
std::string_view without_leading_at(std::string_view domain) {
  while (domain.starts_with('@')) {
    domain.remove_prefix(1);
  }
  return domain;
}

// False also covers the cases that can't be judged: no expected domains, no e-mail text, or an
// e-mail without an at sign.
bool domain_mismatch(const json::array& expected, const json::value& email) {
  if (expected.empty() || !email.is_string()) {
    return false;
  }
  const std::string_view text = email.as_string();
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) {
    return false;
  }
  const std::string domain = base::ascii_lower(trimmed(text.substr(at + 1)));
  for (const auto& value : expected) {
    // The view from without_leading_at points into the temporary made by trimmed, which lasts
    // until the end of this statement; wanted then owns its text.
    const std::string wanted = base::ascii_lower(without_leading_at(trimmed(value.as_string())));
    // Accepts the domain itself and its subdomains. With "@Example.com" expected, wanted is
    // "example.com": "eu.example.com" passes because it ends with ".example.com", while
    // "notexample.com" doesn't, since the dot is part of the comparison.
    if (domain == wanted || domain.ends_with("." + wanted)) {
      return false;
    }
  }
  return true;
}

json::array account_warnings(const json::object& status, const AccountEntry& entry) {
  json::array warnings;
  const auto* method = text_member(status, "authMethod");
  const bool subscription =
      method && std::find(subscription_methods.begin(), subscription_methods.end(),
                          std::string_view(*method)) != subscription_methods.end();
  // A missing or empty method gives no warning, because it says nothing about the kind of login.
  // The usual login is exempt whatever its method is.
  if (method && !method->empty() && !subscription && entry.kind != AccountEntry::Kind::usual) {
    warnings.emplace_back(pick_text(
        "这是 Claude Console（API）登录：它不会按文件夹分开。按用量付费请用带 API key "
        "的自定义模型。",
        "This is a Claude Console (API) login, which isn't kept apart by folders. For pay-per-use, "
        "add a custom model with an API key."));
  }
  // Searches for the command's name inside the error text, so errors about other things add no
  // warning here.
  if (const auto* error = text_member(status, "error");
      error && error->find("auth status") != std::string_view::npos) {
    warnings.emplace_back(pick_text(
        "这个版本的 Claude Code 报告不了登录状态（claude auth status --json）：请更新 Claude Code",
        "This Claude Code can't report its sign-in (claude auth status --json) — update Claude "
        "Code"));
  }
  return warnings;
}

json::value display_folder(const std::optional<std::string>& folder) {
  if (!folder) {
    return nullptr;
  }
  if (auto home = home_folder()) {
    // The closing slash keeps similar names apart: with the home "/home/a", "/home/a/x" becomes
    // "~/x", but "/home/ab/x" stays whole, and so does "/home/a" itself.
    const std::string prefix = home->string() + "/";
    if (folder->starts_with(prefix)) {
      return json::value("~/" + folder->substr(prefix.size()));
    }
  }
  return json::value(*folder);
}

std::string scope_workspace_text(const AgentScope& scope) {
  return scope.kind == AgentScope::Kind::personal ? std::string("personal") : scope.workspace_id;
}

// A row that is missing, isn't an object or has no account text reads as no choice, so
// resolve_claude_account goes on to its next rule.
std::optional<std::string> stored_choice_account(Core& core, const AgentScope& scope) {
  auto stored = kv_value(core.store, agent_choice_key(scope));
  const auto* object = stored ? stored->if_object() : nullptr;
  const auto* account = object ? text_member(*object, "account") : nullptr;
  return account ? std::optional<std::string>(*account) : std::nullopt;
}

json::object space_json(Core& core, const AgentScope& scope, bool current) {
  json::array accounts;
  for (const auto& entry : scope_accounts(core, scope)) {
    accounts.push_back(claude_account_json(core, scope, entry));
  }
  return {{"key", scope_key(scope)},
          {"kind", scope.kind == AgentScope::Kind::personal ? "personal" : "team"},
          {"name", scope_display_name(scope)},
          {"workspaceId", scope_workspace_text(scope)},
          {"current", current},
          {"accounts", std::move(accounts)}};
}

// A difference in the name or slug alone makes two scopes; list_claude_accounts would then add the
// current one beside the other.
bool same_scope(const AgentScope& a, const AgentScope& b) {
  return a.kind == b.kind && a.id == b.id && a.name == b.name && a.workspace_id == b.workspace_id &&
         a.slug == b.slug;
}

} // namespace

json::object cached_account_status(Core& core, const AccountEntry& entry) {
  if (entry.kind == AccountEntry::Kind::usual) {
    // The copy is made while the lock is held, because a probe that ends replaces the whole status
    // under the same mutex.
    std::shared_lock lock(core.claude_status.mutex);
    const auto* held = core.claude_status.status.if_object();
    return held ? *held : json::object{};
  }
  if (entry.config_dir) {
    // A stored row decides even when it is malformed: it then gives an empty object instead of the
    // signed-out default below. Both count as signed out, since claude_logged_in asks for a
    // loggedIn that is true.
    if (auto stored = kv_value(core.store, claude_login_key(*entry.config_dir))) {
      return stored->is_object() ? stored->as_object() : json::object{};
    }
  }
  return json::object{{"loggedIn", false}};
}

bool claude_logged_in(Core& core, const AccountEntry& entry) {
  const auto status = cached_account_status(core, entry);
  const auto* logged_in = status.if_contains("loggedIn");
  return logged_in && logged_in->is_bool() && logged_in->get_bool();
}

json::object claude_account_json(Core& core, const AgentScope& scope, const AccountEntry& entry) {
  // Read once for the whole record, so the e-mail, the sign-in flag, the plan and the warnings
  // come from the same check.
  const json::object status = cached_account_status(core, entry);
  const auto* logged_in = status.if_contains("loggedIn");
  json::value email = first_text(status, "account", "email");
  json::array domains = expected_domains(core, scope);
  // Has to be worked out before the record is built, because that moves domains away.
  const bool mismatch = domain_mismatch(domains, email);
  // Indexed by the numeric value of AccountEntry::Kind. The order must match the enum, and a
  // further kind needs a name here, or the lookup would run past the end.
  static constexpr std::array<std::string_view, 3> kinds = {"usual", "team", "added"};
  const auto* checked = status.if_contains("checkedAt");
  return {{"id", entry.id},
          {"label", entry.label},
          {"kind", kinds[static_cast<std::size_t>(entry.kind)]},
          {"space", scope_key(scope)},
          {"spaceName", scope_display_name(scope)},
          {"spaceKind", scope.kind == AgentScope::Kind::personal ? "personal" : "team"},
          {"workspaceId", scope_workspace_text(scope)},
          {"configDir", entry.config_dir ? json::value(*entry.config_dir) : json::value(nullptr)},
          {"folder", display_folder(entry.config_dir)},
          {"loggedIn", logged_in && logged_in->is_bool() && logged_in->get_bool()},
          {"email", email},
          {"plan", first_text(status, "subscription", "plan")},
          {"expectedDomains", std::move(domains)},
          {"domainMismatch", mismatch},
          {"warnings", account_warnings(status, entry)},
          {"checkedAt", checked ? *checked : json::value(nullptr)}};
}

std::pair<AgentScope, AccountEntry> resolve_claude_account(Core& core, const Workspace& workspace,
                                                           const json::value& choice) {
  AgentScope scope = agent_scope_of(core, workspace);
  std::vector<AccountEntry> entries = scope_accounts(core, scope);
  // Holds the ids asked for in order of rank, the request's choice before the stored one.
  std::vector<std::string> wanted;
  if (const auto* object = choice.if_object()) {
    if (const auto* account = text_member(*object, "account")) {
      wanted.emplace_back(*account);
    }
  }
  if (auto stored = stored_choice_account(core, scope)) {
    wanted.push_back(std::move(*stored));
  }
  // With "b" in the request and "a" stored, wanted is {"b", "a"}; if the scope has no entry "b",
  // "a" is taken. A match wins even when it is signed out, as the sign-in state counts only in the
  // loop after this one.
  for (const auto& id : wanted) {
    for (const auto& entry : entries) {
      if (entry.id == id) {
        return {std::move(scope), entry};
      }
    }
  }
  for (const auto& entry : entries) {
    if (claude_logged_in(core, entry)) {
      return {std::move(scope), entry};
    }
  }
  // Reached when no id matched and no entry is signed in. The scope must have at least one entry
  // for front() to be valid.
  AccountEntry first = entries.front();
  return {std::move(scope), std::move(first)};
}

std::optional<ClaudeLaunch> claude_launch_config(Core& core, const AccountEntry& entry) {
  auto program = claude_program_info(core);
  if (!program) {
    return std::nullopt;
  }
  ClaudeLaunch launch{std::move(*program), std::nullopt};
  // An empty folder name is treated like none, which leaves the launch on the usual login.
  // Otherwise the folder is prepared before the caller receives it.
  if (entry.config_dir && !entry.config_dir->empty()) {
    prepare_account_folder(*entry.config_dir);
    launch.config_dir = entry.config_dir;
  }
  return launch;
}

// Uses the finished record, so a chat is judged by the same test that the account screen shows. A
// login whose e-mail isn't known passes, because domain_mismatch is false without one.
Rpc<void> claude_account_for_chat(Core& core, const AgentScope& scope, const AccountEntry& entry) {
  const json::object account = claude_account_json(core, scope, entry);
  if (!account.at("domainMismatch").as_bool()) {
    return {};
  }
  std::string joined;
  for (const auto& domain : account.at("expectedDomains").as_array()) {
    if (!joined.empty()) {
      joined += pick_text("、", ", ");
    }
    // The sign is stripped and put back so that both spellings look alike: "a.com" and "@b.com"
    // are joined to "@a.com, @b.com" in the English text.
    joined += "@" + std::string(without_leading_at(domain.as_string()));
  }
  const auto& email = account.at("email");
  const std::string email_text = email.is_string() ? std::string(email.as_string()) : "";
  auto error = bilingual_error("claude_domain", "{} 要求用 {} 的 Claude 账号——现在登录的是 {}",
                               "{} expects an {} Claude account — this one is {}",
                               {scope_display_name(scope), joined, email_text});
  return std::unexpected(
      error_with_data(std::move(error), json::object{{"account", entry.id},
                                                     {"label", entry.label},
                                                     {"workspaceId", account.at("workspaceId")},
                                                     {"team", scope_display_name(scope)},
                                                     {"expected", account.at("expectedDomains")},
                                                     {"email", email_text}}));
}

std::vector<std::string> managed_settings_warnings(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // A file that can't be opened gives no warning. Neither does an empty one, because inserting a
  // buffer without characters sets the stream's fail bit.
  if (!file || !(text << file.rdbuf())) {
    return {};
  }
  boost::system::error_code error;
  // Passing the error code makes malformed JSON end as no warning instead of an exception.
  const json::value parsed = json::parse(text.str(), error);
  if (error || !parsed.is_object()) {
    return {};
  }
  std::string members;
  for (std::string_view name : {"forceLoginOrgUUID", "forceLoginMethod"}) {
    const auto* value = parsed.as_object().if_contains(name);
    // A null member counts as not set. With both set, members becomes "forceLoginOrgUUID,
    // forceLoginMethod" and fills the second placeholder of the message, after the path.
    if (value && !value->is_null()) {
      members += members.empty() ? std::string(name) : ", " + std::string(name);
    }
  }
  if (members.empty()) {
    return {};
  }
  return {base::format_placeholders(
      pick_text(
          "这台电脑上 Claude Code 的托管设置（{}）对所有文件夹强制了登录（{}）：不能按团队分开账号",
          "Claude Code's managed settings on this computer ({}) force the sign-in for every "
          "folder ({}): accounts can't be kept apart per team"),
      {path, members})};
}

json::object list_claude_accounts(Core& core, const RequestScope& request) {
  const AgentScope current = agent_scope_of(core, *current_workspace(core, request));
  std::vector<AgentScope> scopes = user_scopes(core);
  // The workspace in use may be outside the user's scopes; adding it makes sure that its accounts
  // are listed.
  if (std::none_of(scopes.begin(), scopes.end(),
                   [&](const AgentScope& scope) { return same_scope(scope, current); })) {
    scopes.push_back(current);
  }
  // Brings the current scope to the front and keeps the others in their order: {A, B, C} with C
  // current becomes {C, A, B}.
  std::stable_partition(scopes.begin(), scopes.end(),
                        [&](const AgentScope& scope) { return same_scope(scope, current); });
  json::array spaces;
  for (const auto& scope : scopes) {
    spaces.push_back(space_json(core, scope, same_scope(scope, current)));
  }
  json::array warnings;
  for (auto& warning : managed_settings_warnings(std::string(managed_settings_path))) {
    warnings.emplace_back(std::move(warning));
  }
  // A failed read counts as signed out, just like an absent secret. The answer carries the flag
  // and not the secret.
  const bool signed_in = secret_get(core.store, "account").value_or(std::nullopt).has_value();
  return {{"spaces", std::move(spaces)},
          {"warnings", std::move(warnings)},
          {"tokenRemoved", kv_flag(core.store, "claude_token_removed").value_or(false)},
          {"signedIn", signed_in}};
}

} // namespace lanternix::core
