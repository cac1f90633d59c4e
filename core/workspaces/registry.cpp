/*
 * Holds the loaded workspace records and the workspace each tablet screen shows, under separate
 * locks, and decides which workspace ids the signed-in account may use here. A record is loaded on
 * the first request for its id and then shared through one handle. The access checks rest on the
 * account's user id, which is read from the sealed secret and remembered with the secrets version
 * it was read at, so a new version forces a new read.
 */
#include "core/workspaces/registry.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

std::shared_ptr<WorkspaceHandle> WorkspaceRegistry::handle(std::string_view id) {
  if (auto found = find(id)) {
    return found;
  }
  // Loading takes the store lock; the registry's lock is not held meanwhile.
  std::optional<Workspace> loaded;
  // With no loader set, or one that finds nothing, a blank record is registered. Later calls find
  // that record and do not load again until it is evicted or dropped.
  if (const WorkspaceLoader* load = loader.get()) {
    loaded = (*load)(id);
  }
  auto made = std::make_shared<WorkspaceHandle>(loaded ? std::move(*loaded) : blank_workspace(id));
  std::unique_lock lock(records_mutex_);
  // Another caller may have registered the id since the lookup above. In that case `try_emplace`
  // keeps the earlier handle and the new one is discarded, so all callers share one write lock per
  // record.
  return records_.try_emplace(std::string(id), std::move(made)).first->second;
}

std::shared_ptr<WorkspaceHandle> WorkspaceRegistry::find(std::string_view id) const {
  std::shared_lock lock(records_mutex_);
  auto found = records_.find(id);
  return found == records_.end() ? nullptr : found->second;
}

std::shared_ptr<const Workspace> WorkspaceRegistry::record(std::string_view id) {
  return handle(id)->snapshot();
}

void WorkspaceRegistry::evict(std::string_view id) {
  std::unique_lock lock(records_mutex_);
  if (auto found = records_.find(id); found != records_.end()) {
    records_.erase(found);
  }
}

void WorkspaceRegistry::drop_team_workspaces() {
  std::unique_lock lock(records_mutex_);
  // Just the exact key "personal" stays: a record held under "personal:u1" is dropped along with
  // the team ones.
  std::erase_if(records_, [](const auto& entry) { return entry.first != "personal"; });
}

std::optional<std::string> WorkspaceRegistry::screen_workspace(std::string_view screen) const {
  std::shared_lock lock(screens_mutex_);
  auto found = screens_.find(screen);
  if (found == screens_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void WorkspaceRegistry::screen_workspace_set(std::string_view screen, std::string workspace_id) {
  std::unique_lock lock(screens_mutex_);
  screens_.insert_or_assign(std::string(screen), std::move(workspace_id));
}

std::vector<std::optional<std::string>>
WorkspaceRegistry::screens_showing(std::string_view id) const {
  std::vector<std::optional<std::string>> out;
  {
    std::shared_lock lock(screens_mutex_);
    for (const auto& [screen, workspace] : screens_) {
      if (workspace == id) {
        out.emplace_back(screen);
      }
    }
  }
  if (current_->is(id)) {
    out.emplace_back(std::nullopt);
  }
  return out;
}

void workspace_holder_set(WorkspaceRegistry& holder, std::string workspace_id) {
  holder.current()->set(std::move(workspace_id));
}

std::string personal_id_for(const std::optional<std::string>& user_id) {
  if (!user_id || user_id->empty()) {
    return "personal";
  }
  return "personal:" + *user_id;
}

// The outer optional says whether the answer is known for this version, the inner one whether
// there is a user id. A remembered "nobody" is therefore a hit and spares opening the secret
// again.
std::optional<std::optional<std::string>>
WorkspaceRegistry::known_user_id(std::uint64_t secrets_version) const {
  std::lock_guard lock(user_mutex_);
  if (user_version_ != secrets_version) {
    return std::nullopt;
  }
  return user_id_;
}

void WorkspaceRegistry::remember_user_id(std::uint64_t secrets_version,
                                         std::optional<std::string> user_id) {
  std::lock_guard lock(user_mutex_);
  user_version_ = secrets_version;
  user_id_ = std::move(user_id);
}

std::optional<std::string> signed_in_user_id(Core& core) {
  // Taken before the secret is read: if the account changes in between, the result is filed under
  // the older version and the next call reads again. Taken afterwards, an old user id could be
  // filed under the new version.
  const std::uint64_t version = core.store.secrets_version();
  if (auto known = core.workspaces.known_user_id(version)) {
    return std::move(*known);
  }
  auto account = secret_read(core.store, core.vault_key.bytes(), "account");
  if (!account) {
    return std::nullopt; // a failing store is asked again next time
  }
  // No stored account, a record that does not parse and a missing user id all end as none and are
  // remembered as such, unlike the failed read above.
  std::optional<std::string> user_id;
  if (*account) {
    boost::system::error_code ec;
    json::value record = json::parse(**account, ec);
    if (!ec) {
      user_id = json_text_member(record, "user_id");
    }
  }
  if (user_id && user_id->empty()) {
    user_id.reset();
  }
  core.workspaces.remember_user_id(version, user_id);
  return user_id;
}

std::string personal_workspace_id(Core& core) {
  return personal_id_for(signed_in_user_id(core));
}

bool workspace_is_local(Core& core, std::string_view id) {
  return id == "personal" || workspace_is_local(core, id, signed_in_user_id(core));
}

bool workspace_is_local(Core& core, std::string_view id,
                        const std::optional<std::string>& user_id) {
  if (id == "personal") {
    return true;
  }
  if (user_id && id == personal_id_for(user_id)) {
    return true;
  }
  // Personal ids that matched nothing above are refused, and so is every other id while nobody is
  // signed in. Neither case loads a record.
  if (is_personal_id(id) || !user_id) {
    return false;
  }
  // `record` has an answer even for an unknown id, since `handle` falls back to a blank record, so
  // the pointer can be used unchecked. Asking also registers the id.
  auto record = core.workspaces.record(id);
  return record->team && workspace_is_mine(core, *record);
}

Rpc<void> set_active_workspace(Core& core, const std::optional<std::string>& screen,
                               std::string_view workspace_id) {
  if (screen) {
    core.workspaces.screen_workspace_set(*screen, std::string(workspace_id));
    return kv_set_string(core.store, "active_ws#screen:" + *screen, workspace_id);
  }
  workspace_holder_set(core.workspaces, std::string(workspace_id));
  return kv_set_string(core.store, "active_ws", workspace_id);
}

} // namespace lanternix::core
