// The trace of every judged statement: one row of the local `history` table for each run that
// reached a decision (ran, failed in the engine, or was refused), and, in a team workspace that
// audits, one sealed `AuditEntry` queued in `audit_outbox` for upload.
//
// The statement's details in an audit entry (its redacted text, the connection's name, the
// reason and the tablet screens) are sealed with the team key of this computer under a context
// bound to the entry's id, so only team members can read them and an envelope copied into
// another entry does not open. Both rows belong to the workspace of the caller's scope, which a
// run fixes when it starts. A failed insert is reported to the caller; the gate and the tools log
// it and answer what the run did, since a row can never undo a committed write, and so need not
// wait for the row at all.
#pragma once

#include "core/gate/origin.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// One judged statement.
struct HistoryEntry {
  EnvRec env; // the connection's environment (id and name are recorded)
  std::string conn_id;
  std::string conn_name;
  std::optional<std::string> db; // none for no database
  std::string statement;         // as the caller gave it, not redacted
  std::string result;            // "ok", "rejected" or "error"
  std::optional<std::string> reason;
  std::optional<std::uint64_t> rows;
  std::string kind; // "read", "write" or "export"
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;
};

// Writes the history row and, when the scope's workspace is a team workspace with audit on, the
// connection is in the team's scope and this computer holds the team key, the audit entry.
// Answers the history row's id, or the store's error of either insert.
Rpc<std::string> record_history(Core& core, const RequestScope& scope, const RunOrigin& origin,
                                const HistoryEntry& entry);
// `record_history` for callers whose answer must not depend on the row: the row's id, the row
// itself written a moment later off the caller's path (store/store_backlog.hpp); a failure to
// write it, or to queue the audit entry, is logged.
std::string record_history_or_log(Core& core, const RequestScope& scope, const RunOrigin& origin,
                                  const HistoryEntry& entry);

// ---- formats shared with the audit log's readers ----

// UTC with exactly three fractional digits and "Z": "2025-03-01T08:15:30.123Z".
std::string history_time_text(std::chrono::system_clock::time_point at);

// The context an audit entry's details are sealed under: a fixed prefix and the entry's id.
inline constexpr std::string_view audit_seal_prefix = "lanternix.audit.detail:";
std::string audit_seal_context(std::string_view audit_id);
// The context of an entry's detail while it waits, under the vault key, for the team key that a
// member removal turns.
inline constexpr std::string_view audit_wait_prefix = "lanternix.audit.waiting:";
std::string audit_wait_context(std::string_view audit_id);

} // namespace lanternix::core
