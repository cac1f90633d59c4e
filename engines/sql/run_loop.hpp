// The statement loop both SQL runs share, and how a run leaves its lease (internal to the SQL
// engines).
//
// The loop streams each planned statement on the lease's connection, keeps at most the row cap
// of every result set and stops reading at the cap, and stops at the first failure, when the
// deadline passes or when a statement's rows outgrow the byte budget ("result too large").
// `finish_run` then decides what becomes of the connection: a run past its deadline keeps its
// cancel target so the release stops the statement on the server; a run that stopped early at the
// cap leaves its connection to be closed; any other run cleans the session and hands the connection
// back. A run whose writes sit in a transaction that the clean-up rolls back (or that the closing
// of a capped run's connection rolls back) answers an error instead of reporting those writes as
// done.
#pragma once

#include "engines/result.hpp"
#include "engines/sql/builders.hpp"
#include "engines/sql/pool.hpp"
#include "engines/sql/sql_plan.hpp"
#include "engines/sql/sql_step.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// The most cell bytes one statement's results may hold, as for MongoDB's documents.
inline constexpr std::uint64_t sql_result_byte_budget = 67108864; // 64 MiB

struct RunLimits {
  std::uint64_t cap = default_row_cap;
  std::uint64_t byte_budget = sql_result_byte_budget;
  SqlTime deadline = no_deadline;
  AutoLimit auto_limit;
  RowsSeen first_rows;
};

// How many rows of the first result set are read between two calls of `first_rows`: a few
// hundred kilobytes of text, enough to be worth a write, little enough to follow the rows closely.
inline constexpr std::size_t rows_seen_step = 2048;

// The effective limits of a run starting now: the row cap, and the time-out plus 500 ms.
RunLimits run_limits(const RunOptions& options, AutoLimit auto_limit);

struct LoopEnd {
  std::vector<StatementResult> results;
  std::optional<SqlDriverError> failure; // the first failure, with its statement
  std::size_t failed_at = 0;             // from 1
  bool stopped_early = false;            // a result set reached the cap
  bool unsaved_writes = false;           // writes wait in a transaction nobody committed
  bool capped_writes = false;            // ... and the run stopped at the cap before its end
};

// The results of one statement from its result sets.
struct ResultSet {
  std::vector<Column> columns;
  RowTable rows;
  std::optional<std::uint64_t> affected;
  bool truncated = false;
  std::vector<std::uint32_t> column_types; // PostgreSQL: each column's type number
};
void append_statement_results(std::vector<StatementResult>& results, std::vector<ResultSet> sets,
                              const PlanItem& item, const std::string& run_text,
                              std::optional<std::uint64_t> limited, std::uint64_t elapsed_ms);

// How many rows are appended between two looks at the clock.
inline constexpr std::size_t deadline_check_rows = 64;

// The current row of `conn`, appended to `rows`; what it costs of the byte budget.
template <typename Conn>
std::uint64_t append_current_row(Conn& conn, PackedRow& packed, RowTable& rows) {
  packed.clear();
  conn.pack_row(packed);
  rows.push_back(packed);
  return packed.budget_bytes();
}

EngineError unsaved_writes_error();
SqlDriverError result_too_large_error(std::uint64_t budget);
EngineError capped_writes_error(std::uint64_t cap);

// A query of a read-only run, which always stands in a transaction, is read in batches where
// the connection offers that. A non-empty `begin` opens that transaction first: in the same
// exchange with the server when the statement is read in batches.
template <typename Conn>
boost::asio::awaitable<SqlStatus> start_statement(Conn& conn, std::string_view text, bool read_only,
                                                  std::string_view begin, SqlTime deadline) {
  if constexpr (requires { conn.start_batched(text, deadline, begin); }) {
    if (read_only && pg_cursor_query(text)) {
      co_return co_await conn.start_batched(text, deadline, begin);
    }
  }
  if (!begin.empty()) {
    if (auto begun = co_await conn.execute(begin, deadline); !begun) {
      co_return begun;
    }
  }
  co_return co_await conn.start(text, deadline);
}

template <typename Conn>
boost::asio::awaitable<LoopEnd> run_statement_loop(Conn& conn, const SqlPlan& plan,
                                                   const RunLimits& limits, bool is_postgres) {
  LoopEnd end;
  bool pending_write = false;
  bool in_block = false; // a read-only run inside a transaction block of the text
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const PlanItem& item = plan.items[i];
    // However the statements before left the session, a statement of a read-only run starts
    // read-only.
    const std::string_view begin =
        plan.read_only && !conn.in_transaction() ? read_only_begin(is_postgres) : "";
    if (plan.read_only) {
      if (item.tx != TxRole::None) {
        if (!begin.empty()) {
          if (auto begun = co_await conn.execute(begin, limits.deadline); !begun) {
            end.failure = std::move(begun.error());
            end.failed_at = i + 1;
            co_return end;
          }
        }
        in_block = item.tx == TxRole::Opens;
        if (item.tx == TxRole::Ends) {
          if (auto ended = co_await conn.execute("ROLLBACK", limits.deadline); !ended) {
            end.failure = std::move(ended.error());
            end.failed_at = i + 1;
            co_return end;
          }
        }
        append_statement_results(end.results, {}, item, item.text, std::nullopt, 0);
        continue;
      }
    }
    std::string run_text = item.text;
    std::optional<std::uint64_t> limited;
    if (limits.auto_limit.on && !item.write) {
      if (auto with_limit = add_auto_limit(item.text, is_postgres, limits.auto_limit.rows)) {
        run_text = std::move(*with_limit);
        limited = limits.auto_limit.rows;
      }
    }
    const auto failed = [&](SqlDriverError error) {
      end.failure = std::move(error);
      end.failed_at = i + 1;
    };
    // While rows stream the server's transaction state reads as busy, so it is taken here.
    const bool in_transaction_before = !begin.empty() || conn.in_transaction();
    const auto started = SqlClock::now();
    if (auto sent =
            co_await start_statement(conn, run_text, plan.read_only, begin, limits.deadline);
        !sent) {
      failed(sent.error());
      co_return end;
    }
    std::vector<ResultSet> sets;
    ResultSet current;
    std::uint64_t bytes = 0;
    PackedRow packed;
    for (;;) {
      auto step = co_await conn.next(limits.deadline);
      if (!step) {
        failed(step.error());
        co_return end;
      }
      if (*step == SqlStep::End) {
        break;
      }
      if (current.columns.empty()) {
        current.columns = conn.columns();
        if constexpr (requires { conn.column_types(); }) {
          current.column_types = conn.column_types();
        }
      }
      if (*step == SqlStep::Affected) {
        current.affected = conn.affected();
        sets.push_back(std::move(current));
        current = {};
        continue;
      }
      // The rows the connection already holds are taken here one after another, without a
      // suspension each; only a row still to come goes through `next`.
      do {
        // Rows in hand take microseconds; the clock is read once in a while among them.
        if (current.rows.size() % deadline_check_rows == 0 && SqlClock::now() >= limits.deadline) {
          failed({SqlErrorKind::Deadline, "", "timed out"});
          co_return end;
        }
        if (current.rows.size() >= limits.cap) {
          current.truncated = true;
          break;
        }
        bytes += append_current_row(conn, packed, current.rows);
        if (bytes > limits.byte_budget) {
          // Unread rows stay behind, so the connection is closed like a capped one.
          end.stopped_early = true;
          failed(result_too_large_error(limits.byte_budget));
          co_return end;
        }
        if (limits.first_rows && end.results.empty() && sets.empty() &&
            current.rows.size() % rows_seen_step == 0) {
          limits.first_rows(current.columns, current.rows);
        }
      } while (conn.next_row_at_hand());
      if (current.truncated) {
        break;
      }
    }
    const bool truncated = current.truncated;
    if (truncated || !current.columns.empty()) {
      sets.push_back(std::move(current));
    }
    // Types the server defines (enums, domains, extensions) get their names once the statement
    // has ended and the connection is free again; a set stopped at the cap keeps the names the
    // connection already knew.
    if constexpr (requires { conn.column_types(); }) {
      if (!truncated) {
        for (ResultSet& set : sets) {
          co_await conn.name_column_types(set.columns, set.column_types, limits.deadline);
        }
      }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(SqlClock::now() - started);
    append_statement_results(end.results, std::move(sets), item, run_text, limited,
                             static_cast<std::uint64_t>(elapsed.count()));
    if (truncated) {
      // The connection with unread rows is closed, which rolls back an open transaction.
      end.stopped_early = true;
      end.capped_writes =
          !plan.read_only && (pending_write || (item.write && in_transaction_before));
      co_return end;
    }
    if (plan.read_only && !in_block) {
      if (auto ended = co_await conn.execute("ROLLBACK", limits.deadline); !ended) {
        failed(ended.error());
        co_return end;
      }
    }
    pending_write = conn.in_transaction() && (pending_write || item.write);
  }
  end.unsaved_writes = !plan.read_only && pending_write && conn.in_transaction();
  co_return end;
}

// `reset_texts` run (outcomes ignored) when the plan may have left a transaction or autocommit
// changed, or the session is still in a transaction; a plan that keeps tables open on the
// session closes it instead.
template <typename Lease>
boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
finish_run(Lease& lease, const SqlPlan& plan, LoopEnd end, std::vector<std::string> reset_texts,
           std::uint64_t cap = default_row_cap) {
  if (end.failure && end.failure->kind == SqlErrorKind::Deadline) {
    co_return std::unexpected(timeout_error());
  }
  std::optional<EngineError> error;
  if (end.failure) {
    error = statement_error(sql_engine_error(*end.failure), plan, end.failed_at,
                            end.failure->position, end.failure->hint);
  } else if (end.capped_writes) {
    error = capped_writes_error(cap);
  } else if (end.unsaved_writes) {
    error = unsaved_writes_error();
  }
  lease.cancel_target.reset();
  if (end.stopped_early) {
    // Rows are still unread: the connection is closed rather than cleaned.
    lease.reusable = false;
    if (error) {
      co_return std::unexpected(std::move(*error));
    }
    co_return std::move(end.results);
  }
  auto& conn = lease_connection(lease);
  if (!plan.close_session && (plan.reset || conn.in_transaction())) {
    for (const auto& text : reset_texts) {
      co_await conn.execute(text);
    }
  }
  lease.reusable = !plan.close_session && (!error || error->kind != EngineErrorKind::Connect);
  if (error) {
    co_return std::unexpected(std::move(*error));
  }
  co_return std::move(end.results);
}

// The rows of a catalog query as objects: keys in column order, a repeated name keeping its
// first place and taking the later value.
template <typename RowSets> std::vector<boost::json::object> row_objects(const RowSets& sets) {
  std::vector<boost::json::object> objects;
  for (const auto& set : sets) {
    for (const auto& row : set.rows) {
      boost::json::object object;
      const std::size_t count = std::min(set.columns.size(), row.size());
      for (std::size_t i = 0; i < count; ++i) {
        object[set.columns[i].name] = row[i];
      }
      objects.push_back(std::move(object));
    }
  }
  return objects;
}

// A catalog query on a lease taken for it alone; the lease goes back to its pool clean.
template <typename Lease>
boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
fetch_objects_on(EngineResult<Lease> lease, std::string query) {
  if (!lease) {
    co_return std::unexpected(std::move(lease.error()));
  }
  auto sets = co_await lease_connection(*lease).fetch(query);
  if (!sets) {
    co_return std::unexpected(sql_engine_error(sets.error()));
  }
  lease->cancel_target.reset();
  lease->reusable = true;
  co_return row_objects(*sets);
}

} // namespace lanternix::engines
