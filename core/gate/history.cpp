#include "core/gate/history.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/kind.hpp"
#include "engines/redact.hpp"

#include <boost/json/object.hpp>
#include <ctime>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

std::optional<std::int64_t> stored_count(const std::optional<std::uint64_t>& count) {
  if (!count) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*count);
}

std::optional<std::string> screen_text(const std::optional<ScreenRef>& screen) {
  if (!screen) {
    return std::nullopt;
  }
  return screen_ref_text(*screen);
}

// The row of an entry, its time still to be taken.
HistoryRow history_row(const std::string& workspace_id, const RunOrigin& origin,
                       const HistoryEntry& entry) {
  HistoryRow row;
  row.id = new_id();
  row.ws = workspace_id;
  row.conn_id = entry.conn_id;
  row.db = entry.db;
  row.statement = entry.statement;
  row.source = std::string(run_source_text(origin.source));
  row.ok = entry.result == "ok";
  row.rows = stored_count(entry.rows);
  row.elapsed_ms = static_cast<std::int64_t>(entry.elapsed_ms);
  // The error column holds the engine's message for failures and the reason for refusals.
  row.error = entry.error ? entry.error : entry.reason;
  row.screen = screen_text(origin.screen);
  row.approved_on = screen_text(origin.approved_on);
  return row;
}

Rpc<std::string> insert_history_row(Core& core, const std::string& workspace_id,
                                    const RunOrigin& origin, const HistoryEntry& entry) {
  HistoryRow row = history_row(workspace_id, origin, entry);
  auto locked = core.store.lock();
  // Taken under the lock, so the rows of a workspace are in time order as inserted.
  row.at = history_time_text(std::chrono::system_clock::now());
  if (auto inserted = insert_history_values(*locked, row); !inserted) {
    return std::unexpected(store_error(inserted.error().message));
  }
  return std::move(row.id);
}

// Takes the row's time and puts it among the waiting ones, which a job of the blocking pool
// writes.
void queue_history_row(Core& core, HistoryRow row) {
  add_to_store_backlog(core, [&](StoreBacklog& backlog) {
    // Taken under the lock, so the rows wait in time order.
    row.at = history_time_text(std::chrono::system_clock::now());
    backlog.history_rows.push_back(std::move(row));
  });
}

// ---- audit ----

struct TeamKey {
  seal::SecretKey key; // wiped when the value goes
  std::int64_t epoch = 0;
};

// The team key when the entry is to be audited at all; none when a precondition does not hold.
Rpc<std::optional<TeamKey>> audit_team_key(Core& core, const RequestScope& scope,
                                           const std::string& workspace_id,
                                           std::string_view conn_id) {
  {
    auto workspace = current_workspace(core, scope);
    if (!workspace->team || !workspace->settings.audit) {
      return std::nullopt;
    }
    const WsObject* object = find_object(*workspace, conn_id);
    if (!object || !object_in_scope(*workspace, *object)) {
      return std::nullopt;
    }
  }
  auto epoch = key_max_epoch(core, workspace_id, "", "team");
  if (!epoch) {
    return std::unexpected(epoch.error());
  }
  if (!*epoch) {
    return std::nullopt;
  }
  auto key = load_env_key(core.store, core.vault_key.bytes(), workspace_id, "", "team", **epoch);
  if (!key) {
    return std::nullopt;
  }
  return TeamKey{std::move(*key), **epoch};
}

// The statement with its literal values masked for the connection's engine; whole when the
// connection no longer opens or names no known engine.
std::string audit_statement(Core& core, const RequestScope& scope, std::string_view conn_id,
                            std::string_view statement) {
  auto resolved = open_connection(core, scope, conn_id);
  if (!resolved) {
    return std::string(statement);
  }
  auto kind = engines::engine_kind_from_text(resolved->body.kind);
  if (!kind) {
    return std::string(statement);
  }
  return engines::redact_statement(*kind, statement);
}

json::object screen_detail(const ScreenRef& screen) {
  return json::object{{"id", screen.id}, {"name", screen.name}};
}

std::string audit_detail_text(Core& core, const RequestScope& scope, const RunOrigin& origin,
                              const HistoryEntry& entry) {
  json::object detail;
  detail["s"] = audit_statement(core, scope, entry.conn_id, entry.statement);
  detail["c"] = entry.conn_name;
  detail["r"] = entry.reason ? json::value(*entry.reason) : json::value(nullptr);
  if (origin.screen) {
    detail["d"] = screen_detail(*origin.screen);
  }
  if (origin.approved_on) {
    detail["a"] = screen_detail(*origin.approved_on);
  }
  return base::to_json_text(detail);
}

Rpc<void> queue_audit_entry(Core& core, const RequestScope& scope, const std::string& workspace_id,
                            const RunOrigin& origin, const HistoryEntry& entry) {
  auto team_key = audit_team_key(core, scope, workspace_id, entry.conn_id);
  if (!team_key) {
    return std::unexpected(team_key.error());
  }
  if (!*team_key) {
    return {};
  }
  const std::string id = new_id();
  const std::string detail = audit_detail_text(core, scope, origin, entry);
  json::object record;
  record["id"] = id;
  record["at"] = history_time_text(std::chrono::system_clock::now());
  record["envId"] = entry.env.id;
  record["envName"] = entry.env.name;
  record["connId"] = entry.conn_id;
  record["connName"] = nullptr; // travels sealed
  record["source"] = run_source_text(origin.source);
  record["result"] = entry.result;
  record["reason"] = nullptr; // travels sealed
  record["rows"] = entry.rows ? json::value(*entry.rows) : json::value(nullptr);
  record["kind"] = entry.kind;
  if (unturned_team_epoch(core, workspace_id)) {
    // A removed member still holds the newest team key: the entry waits, sealed for this computer
    // only, and the upload seals it under the new team key once it is held.
    record["waitSealed"] = seal_b64(core.vault_key.bytes(), detail, audit_wait_context(id));
  } else {
    record["stmtSealed"] = seal_b64((*team_key)->key.view(), detail, audit_seal_context(id));
    record["teamEpoch"] = (*team_key)->epoch;
  }
  return queue_audit(core.store, id, workspace_id, record);
}

} // namespace

Rpc<std::string> record_history(Core& core, const RequestScope& scope, const RunOrigin& origin,
                                const HistoryEntry& entry) {
  const std::string workspace_id = current_workspace_id(core, scope);
  auto id = insert_history_row(core, workspace_id, origin, entry);
  if (!id) {
    return id;
  }
  if (auto queued = queue_audit_entry(core, scope, workspace_id, origin, entry); !queued) {
    return std::unexpected(queued.error());
  }
  return id;
}

std::string record_history_or_log(Core& core, const RequestScope& scope, const RunOrigin& origin,
                                  const HistoryEntry& entry) {
  const std::string workspace_id = current_workspace_id(core, scope);
  HistoryRow row = history_row(workspace_id, origin, entry);
  std::string id = row.id;
  queue_history_row(core, std::move(row));
  if (auto queued = queue_audit_entry(core, scope, workspace_id, origin, entry); !queued) {
    spdlog::error("audit entry of a {} on {} not saved: {}", entry.kind, entry.conn_id,
                  queued.error().message);
  }
  return id;
}

std::string history_time_text(std::chrono::system_clock::time_point at) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(at);
  const auto fraction = std::chrono::duration_cast<std::chrono::milliseconds>(at - whole).count();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     fraction);
}

std::string audit_seal_context(std::string_view audit_id) {
  std::string context(audit_seal_prefix);
  context += audit_id;
  return context;
}

std::string audit_wait_context(std::string_view audit_id) {
  std::string context(audit_wait_prefix);
  context += audit_id;
  return context;
}

} // namespace lanternix::core
