#include "core/core.hpp"

#include "base/files.hpp"
#include "base/memory.hpp"
#include "core/agent/agent_links.hpp"
#include "core/agent/agent_tools.hpp"
#include "core/agent/direct_turn.hpp"
#include "core/agent/interrupted.hpp"
#include "core/connections/pool.hpp"
#include "core/gate/history.hpp"
#include "core/language.hpp"
#include "core/mcp/oauth/consent.hpp"
#include "core/mcp/runtime_file.hpp"
#include "core/remote/approval_push.hpp"
#include "core/remote/decisions.hpp"
#include "core/remote/relay_push.hpp"
#include "core/remote/tablets.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/personal_claim.hpp"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace fs = std::filesystem;

namespace {

// The loader the registry calls on a miss. It must not keep the core alive.
WorkspaceLoader workspace_loader(std::weak_ptr<Core> weak) {
  return [weak = std::move(weak)](std::string_view id) -> std::optional<Workspace> {
    std::shared_ptr<Core> core = weak.lock();
    if (!core) {
      return std::nullopt;
    }
    auto loaded = load_workspace(*core, id);
    if (!loaded || !workspace_is_mine(*core, *loaded)) {
      return std::nullopt;
    }
    return std::move(*loaded);
  };
}

// A Claude token stored by older versions is dropped; the accounts list tells the user once.
void remove_legacy_claude_token(Core& core) {
  auto token = secret_get(core.store, "claude_token");
  if (!token || !*token) {
    return;
  }
  (void)secret_delete(core.store, "claude_token");
  (void)kv_set_flag(core.store, "claude_token_removed", true);
}

// The workspace to show: the remembered one when it belongs here and loads, else the Personal
// one. Only the id is kept; the registry loads the record again on first use.
std::expected<std::string, std::string> restore_active_workspace(Core& core) {
  std::string personal = personal_workspace_id(core);
  std::string chosen = kv_string(core.store, "active_ws").value_or(personal);
  if (!workspace_is_local(core, chosen)) {
    chosen = personal;
  }
  if (load_workspace(core, chosen)) {
    return chosen;
  }
  auto fallback = load_workspace(core, personal);
  if (!fallback) {
    return std::unexpected(fallback.error().message);
  }
  return personal;
}

// What a file key made while the keychain could not be read has sealed is sealed again with the
// keychain key; the file goes only when all of it moved, so a failure is tried again next start.
void move_to_keychain_key(Store& store, const fs::path& data_dir, VaultChoice& vault) {
  auto moved = migrate_vault_key(store, vault.previous->bytes(), vault.key.bytes());
  if (!moved) {
    spdlog::warn("vault key: keeping {} for the next start: {}", vault_file_name,
                 moved.error().message);
    return;
  }
  spdlog::info("vault key: {} secrets sealed again with the keychain key", *moved);
  std::error_code ignored;
  fs::remove(data_dir / vault_file_name, ignored);
  vault.previous.reset();
}

} // namespace

Core::Core(CoreParts parts)
    : event_sender(std::move(parts.event_sender)), pool(parts.events),
      workspaces(std::move(parts.current)), prefs(std::move(parts.prefs)),
      desktop(std::move(parts.desktop)), events(std::move(parts.events)),
      vault_source(std::move(parts.vault.source)), vault_key(std::move(parts.vault.key)),
      store(std::move(parts.store)), data_dir(std::move(parts.data_dir)) {}

Core::~Core() {
  write_store_backlog(*this);
}

std::expected<std::shared_ptr<Core>, std::string> open_core(const fs::path& data_dir,
                                                            std::shared_ptr<EventSink> sink,
                                                            std::shared_ptr<Desktop> desktop) {
  base::keep_large_blocks_mapped();
  if (auto made = base::create_private_dir(data_dir); !made) {
    return std::unexpected(made.error());
  }
  auto store = Store::open(data_dir);
  if (!store) {
    return std::unexpected(store.error());
  }
  set_language_english(kv_string(*store, "locale") == "en");
  auto vault = obtain_vault_key(data_dir);
  if (!vault) {
    return std::unexpected(vault.error());
  }
  if (vault->previous) {
    move_to_keychain_key(*store, data_dir, *vault);
  }
  Prefs prefs = load_prefs(*store);

  EventSender sender = make_event_channel();
  auto current = std::make_shared<CurrentWorkspace>("personal");
  auto events = std::make_shared<Events>(std::move(sink), sender, current);
  auto core = std::make_shared<Core>(
      CoreParts{data_dir, std::move(*store), std::move(*vault), std::move(events),
                std::move(desktop), std::move(prefs), std::move(current), std::move(sender)});
  core->self_ref.set(core);
  core->approvals.install_verifier(tablet_decision_verifier(core));
  attach_approval_push(*core, push_to_tablets);
  core->workspaces.loader.set(workspace_loader(core));
  attach_pool_links(core->workspaces.links);
  attach_consent_links(core->workspaces.links);
  attach_agent_links(core->workspaces.links);
  install_direct_runner(*core);
  close_interrupted_turns(*core);
  add_agent_tools(core->mcp);
  listen_for_account_changes(sync_remote_access);

  remove_legacy_claude_token(*core);
  claim_personal_workspace(*core);
  auto active = restore_active_workspace(*core);
  if (!active) {
    return std::unexpected(active.error());
  }
  workspace_holder_set(core->workspaces, std::move(*active));
  return core;
}

void tools_log(Core& core, std::string line) {
  {
    std::lock_guard lock(core.tools.log_mutex);
    core.tools.log.push_back(line);
    while (core.tools.log.size() > tools_log_limit) {
      core.tools.log.pop_front();
    }
  }
  core.events->emit_unscoped("tools", boost::json::object{{"line", std::move(line)}});
}

void tools_log_push(Core& core, std::string_view line) {
  tools_log(core, std::string(line));
}

void runtime_file_cleanup() {
  if (auto path = runtime_file_path()) {
    (void)remove_own_runtime_file(*path); // nothing is left to tell at exit
  }
}

} // namespace lanternix::core
