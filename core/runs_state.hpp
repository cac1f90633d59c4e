// The statement runs in progress, by tab id, with the handles that abort them; and each tab's
// latest run kept until the page has taken its answer. Empty at boot.
#pragma once

#include "base/async/task.hpp"
#include "core/rpc_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace lanternix::core {

// The latest run of one tab as the page asked for it, kept from its start until the page says it
// has its answer, so that a page loaded again finds the work its tabs started.
struct KeptRun {
  std::string run_id;                   // the page's name for this run
  std::optional<std::string> workspace; // the asking request's workspace
  std::optional<std::string> screen;    // the asking tablet screen; none on the desktop
  std::string conn_id;
  std::optional<std::string> db;
  std::string stmt;
  bool auto_limit = true;
  std::chrono::steady_clock::time_point started;
  // The run's task, whose state holds its answer once it ended; none once the answer was let go.
  std::optional<base::Task<std::expected<std::string, RpcError>>> task;
  bool finished = false;
  std::size_t bytes = 0;            // the size of the kept answer
  std::uint64_t finished_order = 0; // which finished run is the oldest
  std::optional<RpcError> let_go;   // what the page is told for an answer that was let go
};

// How much the kept answers may hold when nobody takes them.
struct KeptRunLimits {
  std::size_t bytes = std::size_t{64} << 20; // answers above this, oldest first, are let go
  std::size_t finished = 64;                 // finished runs beyond this, oldest first, are dropped
};

struct RunningRuns {
  std::mutex mutex;
  std::multimap<std::string, base::AbortHandle> by_tab; // a tab may have overlapping runs
  std::map<std::string, KeptRun> kept;                  // by tab id
  KeptRunLimits limits;
  std::size_t kept_bytes = 0;
  std::uint64_t finished_count = 0;
};

} // namespace lanternix::core
