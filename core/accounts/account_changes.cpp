/*
 * Adds, renames and removes Claude accounts that each have a login folder of their own. The record
 * of an account lives in a kv list for a workspace scope and in the registry file under the home
 * folder for the others; `change_account_record` hides that difference from renaming and removing.
 * Adding writes the record first, then makes the folder and a first login state. Removing signs
 * out first, then drops the record, the login state and, when asked, the folder. A completed
 * change is announced as an "accounts" event.
 */
#include "base/time.hpp"
#include "core/accounts/account_methods.hpp"
#include "core/accounts/account_view.hpp"
#include "core/accounts/login_check.hpp"
#include "core/accounts/registry.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/params.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/sql/chars.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t label_limit = 80;
constexpr std::string_view folder_prefix = ".claude-";

RpcError no_home_folder() {
  return bilingual_error("bad_request", "找不到你的主文件夹", "Couldn't find your home folder");
}

RpcError registry_change_failed(std::string_view why) {
  return bilingual_error("bad_request", "没能改 ~/.solvance/claude-accounts.json：{}",
                         "Couldn't change ~/.solvance/claude-accounts.json: {}", {why});
}

// Records hold the bare id, while entries handed to callers carry the prefix. An id without the
// prefix comes back unchanged, so applying this twice to an ordinary id does no harm.
std::string raw_account_id(std::string_view id) {
  return std::string(id.starts_with(added_id_prefix) ? id.substr(added_id_prefix.size()) : id);
}

// Records the login in the scope's kv link; (raw id, folder).
Rpc<std::pair<std::string, std::string>> link_workspace_account(Core& core, const AgentScope& scope,
                                                                const fs::path& home,
                                                                const std::string& label,
                                                                const UsedNames& linked) {
  // The registry is only read here. Its ids and folders are joined with those of the linked
  // accounts, so that the new record clashes with neither store although it is written to just
  // one.
  const json::object document = load_accounts_registry(home);
  std::vector<std::string> ids = registry_ids(document);
  ids.insert(ids.end(), linked.ids.begin(), linked.ids.end());
  std::vector<std::string> folders = registry_folders(document);
  folders.insert(folders.end(), linked.folders.begin(), linked.folders.end());
  // The workspace's own first folder is added to the taken ones as well, or an added account could
  // be given the same folder and share its login.
  if (auto first = workspace_first_folder(core, scope.workspace_id, scope.name)) {
    folders.push_back(std::move(*first));
  }
  std::string id = new_account_id(ids);
  const std::string word =
      fmt::format("{}-{}", folder_slug(scope.name, "team"), folder_slug(label, "account"));
  std::string folder = free_account_folder(home, word, folders);
  const std::string key = workspace_accounts_key(scope.workspace_id);
  // Where `kv_list` gives no list, an empty one is started and the new record becomes its first
  // element.
  json::array list = kv_list(core.store, key).value_or(json::array{});
  list.push_back(json::object{{"id", id}, {"label", label}, {"configDir", folder}});
  if (auto stored = kv_set_list(core.store, key, list); !stored) {
    return std::unexpected(stored.error());
  }
  return std::pair{std::move(id), std::move(folder)};
}

Rpc<std::pair<std::string, std::string>> record_account(Core& core, const AgentScope& scope,
                                                        const fs::path& home,
                                                        const std::string& label) {
  // Scanned before the scope is looked at, because both branches need it: a registry account must
  // also avoid ids and folders used by workspace links.
  const UsedNames linked = linked_accounts_scan(core);
  if (scope.kind == AgentScope::Kind::workspace) {
    return link_workspace_account(core, scope, home, label, linked);
  }
  // Stays empty for a scope that is neither a workspace nor a team, and the account is then
  // registered without a team.
  std::optional<TeamRef> team;
  if (scope.kind == AgentScope::Kind::team) {
    team = TeamRef{scope.id, scope.name, scope.slug};
  }
  auto recorded = register_account(home, team, label, linked);
  if (!recorded) {
    return std::unexpected(bilingual_error("bad_request", "没能记到 ~/.solvance/claude-accounts.json：{}",
                                           "Couldn't record it in ~/.solvance/claude-accounts.json: {}",
                                           {recorded.error()}));
  }
  return std::move(*recorded);
}

// Applies `edit` to the scope's kv link, or to the registry record of the raw id (nothing is
// written when the registry holds no such record).
template <typename EditLink, typename EditRegistry>
Rpc<void> change_account_record(Core& core, const AgentScope& scope, const std::string& raw_id,
                                EditLink edit_link, EditRegistry edit_registry) {
  if (scope.kind == AgentScope::Kind::workspace) {
    const std::string key = workspace_accounts_key(scope.workspace_id);
    json::array list = kv_list(core.store, key).value_or(json::array{});
    // The edit gets the whole list and must find the record itself. If none matches, the list is
    // written back as it was and the call still succeeds.
    edit_link(list);
    return kv_set_list(core.store, key, list);
  }
  const auto home = home_folder();
  if (!home) {
    return std::unexpected(rpc_error("bad_request", "no home folder"));
  }
  // Held over reading, editing and writing: released in between, a change made by another holder
  // could be overwritten by this older copy. The kv branch above does not take it.
  std::lock_guard lock(registry_lock());
  auto document = read_accounts_registry(*home);
  if (!document) {
    return std::unexpected(registry_change_failed(unusable_registry_text(*home)));
  }
  // A record that is already gone counts as success, so a removal can go on to its remaining
  // steps.
  const auto place = find_registry_account(*document, raw_id);
  if (!place) {
    return {};
  }
  // The edit receives the array and the index, not just the element, because removing has to erase
  // from the container.
  edit_registry(*registry_accounts_at(*document, *place), place->index);
  stamp_registry_version(*document);
  if (auto written = write_accounts_registry(*home, *document); !written) {
    return std::unexpected(registry_change_failed(written.error()));
  }
  return {};
}

// An element that is not an object, or whose id is missing or not a string, matches nothing;
// renaming leaves it alone and removing keeps it.
bool names_record(const json::value& element, std::string_view raw_id) {
  const auto* object = element.if_object();
  const auto* id = object ? object->if_contains("id") : nullptr;
  return id && id->is_string() && id->as_string() == raw_id;
}

// Only a real folder named .claude-… directly in the home folder; a symbolic link is never
// followed and never deleted, and the links inside are removed as links.
bool delete_login_folder(const std::string& folder) {
  const auto home = home_folder();
  if (!home) {
    return false;
  }
  const fs::path path(folder);
  const std::string name = path.filename().string();
  const auto decoded = engines::decode_code_points(name);
  // U+FFFD is what the decoder leaves for bytes it cannot read, so its presence marks the name as
  // unusable. A name that really contains that character is refused as well.
  const bool valid_utf8 =
      std::find(decoded.points.begin(), decoded.points.end(), U'\uFFFD') == decoded.points.end();
  // The prefix is 8 characters long, so a name needs at least 9: ".claude-" alone is refused. A
  // path ending in a slash is refused too, since its filename part is empty.
  if (!same_folder(path.parent_path().string(), home->string()) || !valid_utf8 ||
      name.size() < folder_prefix.size() + 1 || !name.starts_with(folder_prefix)) {
    return false;
  }
  struct stat info{};
  // `lstat` describes the link itself; with `stat` a link to a folder would pass the directory
  // test.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  std::error_code error;
  // False after this point does not mean the folder is untouched: part of its contents may already
  // be gone when an error stops the removal.
  fs::remove_all(path, error);
  return !error;
}

// The request's "label" as `account_label` normalises it.
Rpc<std::string> labelled(const json::value& params) {
  auto text = param_text(params, "label");
  if (!text) {
    return std::unexpected(text.error());
  }
  return account_label(*text);
}

// Only an explicit "installed": false counts; a status that is not an object, or has no such
// boolean, answers false here. The lock is held to the end because the pointers lead into the
// shared status.
bool status_says_not_installed(Core& core) {
  std::shared_lock lock(core.claude_status.mutex);
  const auto* status = core.claude_status.status.if_object();
  const auto* installed = status ? status->if_contains("installed") : nullptr;
  return installed && installed->is_bool() && !installed->get_bool();
}

} // namespace

// Drops white space at both ends and folds each run inside to one space: "  My   team " becomes
// "My team", 7 characters. Length is counted in code points, not bytes, so a Chinese character
// counts as one.
Rpc<std::string> account_label(std::string_view text) {
  std::string label;
  std::size_t characters = 0;
  bool pending_space = false;
  const auto decoded = engines::decode_code_points(text);
  for (std::size_t i = 0; i < decoded.points.size(); ++i) {
    if (engines::is_white_space(decoded.points[i])) {
      // A space is only noted here and written when another character follows, which is what drops
      // trailing white space. While the label is still empty nothing is noted, so leading white
      // space goes too.
      pending_space = !label.empty();
      continue;
    }
    if (pending_space) {
      label += ' ';
      ++characters;
      pending_space = false;
    }
    // Copies the character's original bytes. For the last one `offsets[i + 1]` is the end of the
    // text, so the decoder's offsets must have one entry more than its points.
    label += text.substr(decoded.offsets[i], decoded.offsets[i + 1] - decoded.offsets[i]);
    ++characters;
  }
  if (label.empty()) {
    return std::unexpected(bilingual_error("bad_request", "给这个账号起个名字", "Give the account a name"));
  }
  // Checked after folding, so surplus spaces do not count: 80 characters pass and 81 are refused.
  if (characters > label_limit) {
    return std::unexpected(
        bilingual_error("bad_request", "名字最多 80 个字", "The name can be at most 80 characters"));
  }
  return label;
}

RpcResult add_claude_account(Call& call) {
  Core& core = *call.core;
  auto label = labelled(call.params);
  if (!label) {
    return std::unexpected(label.error());
  }
  Workspace workspace;
  // A workspace named in the request goes through `own_workspace`, which can refuse it; without
  // one the call's current workspace is used.
  if (auto id = param_text_opt(call.params, "workspaceId")) {
    auto own = own_workspace(core, *id);
    if (!own) {
      return std::unexpected(own.error());
    }
    workspace = std::move(*own);
  } else {
    workspace = *current_workspace(core, call.scope);
  }
  const AgentScope scope = agent_scope_of(core, workspace);
  const auto home = home_folder();
  if (!home) {
    return std::unexpected(no_home_folder());
  }
  // Recording comes before making the folder because this step chooses the folder's path along
  // with the id.
  auto recorded = record_account(core, scope, *home, *label);
  if (!recorded) {
    return std::unexpected(recorded.error());
  }
  const auto& [raw_id, folder] = *recorded;
  std::error_code error;
  // A folder that already exists is not an error for this call.
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(rpc_error("internal", error.message()));
  }
  // On unless the request turns it off. The result of linking is discarded, so a failure there
  // does not stop the account from being added.
  if (param_bool(call.params, "linkUsual", true)) {
    (void)link_shared_claude_items(folder, *home / ".claude");
  }
  // Stores a signed-out state with the current time, so that the new folder has an entry before
  // any login check has run for it.
  const json::object unchecked{{"loggedIn", false}, {"checkedAt", base::rfc3339_now()}};
  if (auto stored = kv_set_value(core.store, claude_login_key(folder), unchecked); !stored) {
    return std::unexpected(stored.error());
  }
  const AccountEntry entry{std::string(added_id_prefix) + raw_id, *label, folder,
                           AccountEntry::Kind::added};
  json::object account = claude_account_json(core, scope, entry);
  core.events->emit_unscoped("accounts", account);
  return account;
}

RpcResult rename_claude_account(Call& call) {
  Core& core = *call.core;
  auto label = labelled(call.params);
  if (!label) {
    return std::unexpected(label.error());
  }
  auto id = param_text(call.params, "account");
  if (!id) {
    return std::unexpected(id.error());
  }
  auto found = find_claude_account(core, *id);
  if (!found) {
    return std::unexpected(found.error());
  }
  auto& [scope, entry] = *found;
  // The first and usual accounts are turned away before either store is touched.
  if (entry.kind != AccountEntry::Kind::added) {
    return std::unexpected(
        bilingual_error("bad_request", "这个账号的名字不能改", "This account's name can't be changed"));
  }
  const std::string raw_id = raw_account_id(entry.id);
  // Shared by both edits below. `as_object` cannot throw here because `names_record` has already
  // found the element to be an object.
  auto relabel = [&](json::value& element) {
    if (names_record(element, raw_id)) {
      element.as_object()["label"] = *label;
    }
  };
  auto changed = change_account_record(
      core, scope, raw_id,
      [&](json::array& list) {
        for (auto& element : list) {
          relabel(element);
        }
      },
      [&](json::array& accounts, std::size_t index) { relabel(accounts[index]); });
  if (!changed) {
    return std::unexpected(changed.error());
  }
  // `entry` refers into the lookup's result, so updating it lets the answer and the event show the
  // new name without a second lookup.
  entry.label = *label;
  json::object account = claude_account_json(core, scope, entry);
  core.events->emit_unscoped("accounts", account);
  return account;
}

// `call` is a reference that is read again after the sign-out has been awaited, so the caller must
// keep it alive until this coroutine finishes.
asio::awaitable<RpcResult> remove_claude_account(Call& call) {
  Core& core = *call.core;
  auto id = param_text(call.params, "account");
  if (!id) {
    co_return std::unexpected(id.error());
  }
  auto found = find_claude_account(core, *id);
  if (!found) {
    co_return std::unexpected(found.error());
  }
  const AgentScope scope = std::move(found->first);
  const AccountEntry entry = std::move(found->second);
  if (entry.kind == AccountEntry::Kind::usual) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "平时的登录不能移除：要退出请在 Claude Code 里退出",
        "Your usual login can't be removed — sign out of it in Claude Code"));
  }
  if (entry.kind == AccountEntry::Kind::first) {
    co_return std::unexpected(bilingual_error(
        "bad_request", "{} 的第一个 Claude 账号不能移除，只能退出",
        "{}'s first Claude account can't be removed, only signed out", {scope_display_name(scope)}));
  }
  if (!entry.config_dir) {
    co_return std::unexpected(rpc_error("bad_request", "no folder"));
  }
  const std::string folder = *entry.config_dir;
  // Signing out works on the folder, so it comes before anything is removed, and a failure
  // normally ends the removal with everything still in place. The exception is a status saying
  // that Claude Code is not installed: then signing out cannot be done and the removal goes on
  // with a warning.
  if (auto out = co_await claude_logout(call.core, folder); !out) {
    if (!status_says_not_installed(core)) {
      co_return std::unexpected(out.error());
    }
    spdlog::warn("removing {} without signing out: {}", entry.id, out.error().message);
  }
  const std::string raw_id = raw_account_id(entry.id);
  auto forgotten = change_account_record(
      core, scope, raw_id,
      [&](json::array& list) {
        json::array kept;
        for (auto& element : list) {
          // The id is tested before the element is moved from. All elements with this id are
          // dropped, and the others keep their order.
          if (!names_record(element, raw_id)) {
            kept.push_back(std::move(element));
          }
        }
        list = std::move(kept);
      },
      [](json::array& accounts, std::size_t index) {
        accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(index));
      });
  if (!forgotten) {
    co_return std::unexpected(forgotten.error());
  }
  (void)kv_delete(core.store, claude_login_key(folder));
  // The folder is touched only when the request asks for it, and only after the record is gone. A
  // refused or failed deletion is therefore reported as "folderDeleted": false and not as an
  // error.
  const bool deleted = param_bool(call.params, "deleteFolder", false) && delete_login_folder(folder);
  core.events->emit_unscoped("accounts", json::object{{"removed", *id}});
  co_return json::object{{"removed", *id}, {"folderDeleted", deleted}, {"configDir", folder}};
}

} // namespace lanternix::core
