#include "core/teams/account/personal_claim.hpp"

#include "core/agent/chat_folder.hpp"
#include "core/core.hpp"
#include "core/gate/history.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/workspaces/sealing.hpp"

#include <filesystem>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace {

constexpr std::string_view old_id = "personal";
constexpr std::string_view chat_prefix = "ask:personal:";

// Copies every key of "personal" under the new id; answers how many rows there were, or none
// when a copy could not be stored.
std::optional<std::size_t> copy_keys(Core& core, const std::string& new_id) {
  auto slots = core.store.query(key_slots_sql, collect_key_slots, old_id);
  if (!slots) {
    return 0;
  }
  for (const auto& slot : *slots) {
    auto key = load_env_key(core.store, core.vault_key.bytes(), old_id, slot.env_id, slot.slot,
                            slot.epoch);
    if (!key) {
      continue;
    }
    if (auto stored = store_key(core, new_id, slot.env_id, slot.slot, slot.epoch, *key);
        !stored) {
      spdlog::warn("moving this computer's Personal workspace to the account: {}",
                   stored.error().message);
      return std::nullopt;
    }
  }
  return slots->size();
}

std::vector<std::string> personal_chat_tabs(Core& core) {
  auto tabs = core.store.query(
      "SELECT tab_id FROM chats WHERE substr(tab_id, 1, 13) = 'ask:personal:'",
      [](const sqlite::Statement& row) { return row.column_text(0); });
  return tabs ? std::move(*tabs) : std::vector<std::string>{};
}

std::optional<std::string> personal_record(Core& core) {
  auto rows = core.store.query(
      "SELECT data FROM workspaces WHERE id = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, old_id);
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  return rows->front();
}

// Every row move, in one transaction.
Rpc<void> move_rows(Core& core, const std::string& new_id) {
  const auto data = personal_record(core);
  write_store_backlog(core); // so that the waiting rows move too
  auto locked = core.store.lock();
  auto fail = [&](const std::string& message) -> Rpc<void> {
    (void)locked->execute("ROLLBACK");
    return std::unexpected(store_error(message));
  };
  if (auto begun = locked->execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(store_error(begun.error().message));
  }
  if (data) {
    if (auto done = locked->execute(
            "INSERT OR REPLACE INTO workspaces (id, team, data, version) VALUES (?, 0, ?, 0)",
            new_id, *data);
        !done) {
      return fail(done.error().message);
    }
  }
  const char* moves[] = {
      "UPDATE envs SET ws = ?1 WHERE ws = 'personal'",
      "UPDATE objects SET ws = ?1 WHERE ws = 'personal'",
      "UPDATE history SET ws = ?1 WHERE ws = 'personal'",
      "UPDATE chats SET tab_id = 'ask:' || ?1 || ':' || substr(tab_id, 14) "
      "WHERE substr(tab_id, 1, 13) = 'ask:personal:'",
      "UPDATE tabs SET ws = ?1 || substr(ws, 9) "
      "WHERE ws = 'personal' OR substr(ws, 1, 16) = 'personal#screen:'",
      "UPDATE mcp_tokens SET data = json_set(data, '$.workspaceId', ?1) "
      "WHERE json_extract(data, '$.workspaceId') = 'personal'",
  };
  for (const char* move : moves) {
    if (auto done = locked->execute(move, new_id); !done) {
      return fail(done.error().message);
    }
  }
  if (auto done = locked->execute("DELETE FROM keys WHERE ws = 'personal'"); !done) {
    return fail(done.error().message);
  }
  if (auto done = active_ws_rewrite(*locked, json_text(new_id)); !done) {
    return fail(done.error().message);
  }
  if (auto done = locked->execute("COMMIT"); !done) {
    return fail(done.error().message);
  }
  return {};
}

void move_chat_folders(Core& core, const std::vector<std::string>& tabs,
                       const std::string& new_id) {
  for (const auto& tab : tabs) {
    const std::string moved = "ask:" + new_id + ":" + tab.substr(chat_prefix.size());
    auto from = chat_folder(core.data_dir, tab);
    auto to = chat_folder(core.data_dir, moved);
    if (!from || !to) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::rename(*from, *to, ignored);
  }
}

} // namespace

void claim_personal_workspace(Core& core) {
  auto account = load_account(core);
  if (!account || !account->user_id || account->user_id->empty()) {
    return;
  }
  if (kv_text(core.store, "personal_owner")) {
    return;
  }
  (void)kv_set_string(core.store, "personal_owner", *account->user_id);
  const std::string new_id = personal_id_for(account->user_id);

  const auto keys = copy_keys(core, new_id);
  const auto tabs = personal_chat_tabs(core);
  if (keys) {
    if (auto moved = move_rows(core, new_id); !moved) {
      spdlog::warn("moving this computer's Personal workspace to the account: {}",
                   moved.error().message);
    } else {
      move_chat_folders(core, tabs, new_id);
    }
  }
  core.workspaces.evict(old_id);
  core.workspaces.evict(new_id);
  spdlog::info("this computer's Personal workspace now belongs to the signed-in account ({} keys, "
               "{} conversations)",
               keys.value_or(0), tabs.size());
}

} // namespace lanternix::core
