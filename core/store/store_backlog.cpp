/*
 * Collects history rows and token stamps in memory and writes them to SQLite together. Adding an
 * entry posts a job only when none is pending; the write swaps out what has gathered and runs the
 * SQL on that copy. The write mutex is taken before the backlog mutex, and the latter is released
 * before any SQL, so entries can be added during a write.
 */
#include "core/store/store_backlog.hpp"

#include "base/async/blocking.hpp"
#include "core/core.hpp"

#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace {

void log_unsaved(std::string_view id, std::string_view message) {
  spdlog::error("history row {} not saved: {}", id, message);
}

struct Waiting {
  std::vector<HistoryRow> history_rows;
  std::map<std::string, std::string> token_stamps;
};

void write_waiting(Core& core, const Waiting& waiting) {
  // Held to the end, so no other user of this connection gets a statement into the transaction. If
  // BEGIN fails, each statement below commits by itself.
  auto locked = core.store.lock();
  // One statement is a transaction of its own already.
  const bool in_transaction = waiting.history_rows.size() + waiting.token_stamps.size() > 1 &&
                              locked->execute("BEGIN IMMEDIATE").has_value();
  for (const HistoryRow& row : waiting.history_rows) {
    if (auto inserted = insert_history_values(*locked, row); !inserted) {
      log_unsaved(row.id, inserted.error().message);
    }
  }
  // A token revoked meanwhile has no row left to stamp.
  for (const auto& [id, stamp] : waiting.token_stamps) {
    (void)locked->execute(
        "UPDATE mcp_tokens SET data = json_set(data, '$.lastUsedAt', ?) WHERE id = ?", stamp, id);
  }
  if (in_transaction) {
    if (auto committed = locked->execute("COMMIT"); !committed) {
      (void)locked->execute("ROLLBACK");
      // The rollback undid the inserts that had succeeded too, so each row is reported.
      for (const HistoryRow& row : waiting.history_rows) {
        log_unsaved(row.id, committed.error().message);
      }
    }
  }
}

} // namespace

sqlite::Result<std::int64_t> insert_history_values(sqlite::Connection& connection,
                                                   const HistoryRow& row) {
  // Values bind by position: the thirteen arguments must keep the order of the column list. An
  // empty optional is stored as NULL.
  return connection.execute(
      "INSERT INTO history (id, ws, at, conn_id, db, statement, source, ok, rows, elapsed_ms, "
      "error, screen, approved_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.id, row.ws, row.at, row.conn_id, row.db, row.statement, row.source, row.ok, row.rows,
      row.elapsed_ms, row.error, row.screen, row.approved_on);
}

void add_to_store_backlog(Core& core, const std::function<void(StoreBacklog&)>& add) {
  bool post = false;
  {
    std::lock_guard lock(core.backlog.mutex);
    // `add` runs under a non-recursive mutex and must not call back into the backlog functions.
    add(core.backlog);
    post = !std::exchange(core.backlog.write_posted, true);
  }
  if (!post) {
    return;
  }
  const auto* self = core.self_ref.get();
  if (self == nullptr) {
    write_store_backlog(core); // a core not yet shared has no job to hand the write to
    return;
  }
  base::post_blocking([weak = *self] {
    // A core already gone wrote its backlog as it stopped.
    if (auto alive = weak.lock()) {
      write_store_backlog(*alive);
    }
  });
}

void write_store_backlog(Core& core) {
  std::lock_guard writing(core.backlog.write_mutex);
  Waiting waiting;
  {
    std::lock_guard lock(core.backlog.mutex);
    waiting.history_rows.swap(core.backlog.history_rows);
    waiting.token_stamps.swap(core.backlog.token_stamps);
    // Cleared under the same lock as the swap, so an entry added afterwards posts a new job.
    core.backlog.write_posted = false;
  }
  if (!waiting.history_rows.empty() || !waiting.token_stamps.empty()) {
    write_waiting(core, waiting);
  }
}

} // namespace lanternix::core
