/*
 * Moves the waiting history rows from memory into the store. They are swapped out under the
 * backlog's lock and written after its release, while `write_mutex` spans both steps, so a later
 * batch cannot overtake an earlier one. Failures are logged by row id and not reported to the
 * caller.
 */
#include "core/store/history_backlog.hpp"

#include "core/core.hpp"

#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace {

void log_unsaved(std::string_view id, std::string_view message) {
  spdlog::error("history row {} not saved: {}", id, message);
}

// If BEGIN fails, the rows are still inserted, each as its own transaction, and no COMMIT follows.
void write_rows(Core& core, const std::vector<HistoryRow>& rows) {
  auto locked = core.store.lock();
  // One row is a transaction of its own already.
  const bool in_transaction = rows.size() > 1 && locked->execute("BEGIN IMMEDIATE").has_value();
  for (const HistoryRow& row : rows) {
    if (auto inserted = insert_history_values(*locked, row); !inserted) {
      log_unsaved(row.id, inserted.error().message);
    }
  }
  if (in_transaction) {
    if (auto committed = locked->execute("COMMIT"); !committed) {
      (void)locked->execute("ROLLBACK");
      // The rollback drops the whole batch, so rows whose insert succeeded are logged as well.
      for (const HistoryRow& row : rows) {
        log_unsaved(row.id, committed.error().message);
      }
    }
  }
}

} // namespace

sqlite::Result<std::int64_t> insert_history_values(sqlite::Connection& connection,
                                                   const HistoryRow& row) {
  return connection.execute(
      "INSERT INTO history (id, ws, at, conn_id, db, statement, source, ok, rows, elapsed_ms, "
      "error, screen, approved_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.id, row.ws, row.at, row.conn_id, row.db, row.statement, row.source, row.ok, row.rows,
      row.elapsed_ms, row.error, row.screen, row.approved_on);
}

void write_waiting_history(Core& core) {
  std::lock_guard writing(core.history.write_mutex);
  std::vector<HistoryRow> rows;
  {
    std::lock_guard lock(core.history.mutex);
    rows.swap(core.history.rows);
    // Cleared in the same locked step as the swap, so a row added afterwards can have a new write
    // posted for it.
    core.history.write_posted = false;
  }
  if (!rows.empty()) {
    write_rows(core, rows);
  }
}

} // namespace lanternix::core
