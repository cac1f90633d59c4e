#include "core/gate/audit_upload.hpp"

#include "base/async/task.hpp"
#include "base/text.hpp"
#include "core/core.hpp"
#include "core/gate/history.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/sealing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <vector>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// One workspace's share of a pass: the row ids to delete and the entries to send, in queue order.
struct AuditGroup {
  std::vector<std::string> row_ids;
  json::array records;
};

// std::map orders the workspace ids byte by byte.
std::map<std::string, AuditGroup> grouped(std::vector<AuditOutboxRow> rows) {
  std::map<std::string, AuditGroup> groups;
  for (auto& row : rows) {
    boost::system::error_code error;
    json::value entry = json::parse(row.data, error);
    auto& group = groups[row.workspace_id];
    group.row_ids.push_back(std::move(row.id));
    group.records.push_back(error ? json::value(nullptr) : std::move(entry));
  }
  return groups;
}

// The cloud refused these entries for good: sending them again would never succeed.
bool refused_for_good(const RpcError& error) {
  return error.code == "bad_request" || error.code == "forbidden" || error.code == "not_found";
}

bool delete_rows(Core& core, const std::vector<std::string>& row_ids) {
  auto locked = core.store.lock();
  for (const auto& id : row_ids) {
    if (!locked->execute("DELETE FROM audit_outbox WHERE id = ?", id)) {
      return false;
    }
  }
  return true;
}

// Entries that waited for a removal's new team key, sealed under the newest one held now. False
// while the removal's team key has not turned (or no team key is held): the group waits.
bool seal_waiting_entries(Core& core, const std::string& workspace_id, AuditGroup& group) {
  if (unturned_team_epoch(core, workspace_id)) {
    return false;
  }
  std::optional<seal::SecretKey> key;
  std::int64_t epoch = 0;
  for (auto& record : group.records) {
    auto* entry = record.if_object();
    const auto* waiting = entry ? entry->if_contains("waitSealed") : nullptr;
    if (waiting == nullptr || !waiting->is_string()) {
      continue;
    }
    if (!key) {
      auto newest = key_max_epoch(core, workspace_id, "", "team");
      if (!newest || !*newest) {
        return false;
      }
      epoch = **newest;
      key = load_env_key(core.store, core.vault_key.bytes(), workspace_id, "", "team", epoch);
      if (!key) {
        return false;
      }
    }
    const std::string id = entry->contains("id") && entry->at("id").is_string()
                               ? std::string(entry->at("id").get_string())
                               : std::string();
    auto detail = open_sealed_b64(core.vault_key.bytes(), waiting->get_string(),
                                  audit_wait_context(id));
    entry->erase("waitSealed");
    if (!detail) {
      continue;
    }
    const std::string text(detail->begin(), detail->end());
    (*entry)["stmtSealed"] = seal_b64(key->view(), text, audit_seal_context(id));
    (*entry)["teamEpoch"] = epoch;
  }
  return true;
}

} // namespace

asio::awaitable<void> audit_upload_pass(std::shared_ptr<Core> core) {
  const auto* signed_in = core->workspaces.links.signed_in.get();
  if (!signed_in || !(*signed_in)(*core)) {
    co_return;
  }
  auto rows = core->store.query(audit_outbox_batch_sql, audit_outbox_rows);
  if (!rows || rows->empty()) {
    co_return;
  }
  for (auto& [workspace_id, group] : grouped(std::move(*rows))) {
    if (!seal_waiting_entries(*core, workspace_id, group)) {
      continue;
    }
    CloudRequest post{"POST", "/v1/workspaces/" + base::url_encode(workspace_id) + "/audit",
                      json::value(json::object{{"records", std::move(group.records)}})};
    const RequestScope scope = RequestScope{}.in_workspace(workspace_id);
    RpcResult sent = co_await cloud_call_json(core, scope, std::move(post));
    if (!sent && !refused_for_good(sent.error())) {
      co_return;
    }
    if (!delete_rows(*core, group.row_ids)) {
      co_return;
    }
  }
}

// Holds the core only for a pass: a wait left behind when the runtime's workers stop must not
// keep it.
asio::awaitable<void> audit_upload_task(std::weak_ptr<Core> weak,
                                        std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto core = weak.lock();
    if (!core) {
      co_return;
    }
    co_await audit_upload_pass(std::move(core));
  }
}

BootTask audit_upload_boot_task() {
  return {"audit upload", [](std::shared_ptr<Core> core, const asio::any_io_executor& executor) {
            base::spawn_detached(executor, audit_upload_task(core, audit_upload_period));
          }};
}

} // namespace lanternix::core
