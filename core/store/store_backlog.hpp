// The record in `Core` of writes on their way to the store: history rows and the lastUsedAt
// stamps of MCP tokens. Both are taken on a call's path and written a moment later by a job of
// the blocking pool, together with whatever came meanwhile and in one transaction, so a call waits
// neither for the store nor for the calls beside it. Whoever reads or changes the history table,
// or lists the tokens, writes the waiting ones first, and so does the core's stop.
#pragma once

#include "core/store/sqlite.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

// The values of one row of the history table.
struct HistoryRow {
  std::string id;
  std::string ws;
  std::string at;
  std::string conn_id;
  std::optional<std::string> db;
  std::string statement;
  std::string source;
  bool ok = false;
  std::optional<std::int64_t> rows;
  std::int64_t elapsed_ms = 0;
  std::optional<std::string> error;
  std::optional<std::string> screen;
  std::optional<std::string> approved_on;
};

struct StoreBacklog {
  std::mutex mutex;
  std::vector<HistoryRow> history_rows; // under `mutex`, in the order their times were taken
  std::map<std::string, std::string> token_stamps; // under `mutex`: token id -> latest stamp
  bool write_posted = false; // under `mutex`: a job that writes them is on its way
  std::mutex write_mutex;    // one write at a time, so what waits reaches the store in order
};

struct Core;

// Inserts one row as it is.
sqlite::Result<std::int64_t> insert_history_values(sqlite::Connection& connection,
                                                   const HistoryRow& row);

// Runs `add` on the backlog under its lock, then sees that a job of the blocking pool writes what
// waits unless one is on its way already. A core not yet shared writes at once.
void add_to_store_backlog(Core& core, const std::function<void(StoreBacklog&)>& add);

// Writes what waits, in one transaction; a history row that fails is logged and the others are
// kept, a stamp that fails is dropped. Done before the history table is read or changed, before
// the tokens are listed and when the core stops.
void write_store_backlog(Core& core);

} // namespace lanternix::core
