// The record in `Core` of history rows on their way to the store. A run's row is taken on the
// run's path and written a moment later by a job of the blocking pool, together with the rows that
// came meanwhile, so a call waits neither for the store nor for the calls beside it. Whoever reads
// or changes the history table writes the waiting rows first, and so does the core's stop.
#pragma once

#include "core/store/sqlite.hpp"

#include <cstdint>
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

struct HistoryBacklog {
  std::mutex mutex;
  std::vector<HistoryRow> rows; // under `mutex`, in the order their times were taken
  bool write_posted = false;    // under `mutex`: a job that writes them is on its way
  std::mutex write_mutex;       // one write at a time, so the rows reach the store in order
};

struct Core;

// Inserts one row as it is.
sqlite::Result<std::int64_t> insert_history_values(sqlite::Connection& connection,
                                                   const HistoryRow& row);

// Writes the rows left waiting, in one transaction; a row that fails is logged and the others are
// kept. Done before the history table is read or changed and when the core stops.
void write_waiting_history(Core& core);

} // namespace lanternix::core
