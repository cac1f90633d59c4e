#include "engines/sql/sql_preview.hpp"

#include "engines/json_read.hpp"
#include "engines/sql/call_check.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/guard.hpp"
#include "engines/sql/split.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace lanternix::engines {
namespace {

// A slow count must not hold a confirmation or an approval back for long.
constexpr std::uint64_t count_timeout_ms = 10000;

bool reads_only(std::string_view sql, SqlDialect dialect) {
  return !classify_sql(sql, dialect).write && !read_only_guard(sql, dialect);
}

// The running sum of the estimates; none until one was added.
class EstimateSum {
public:
  void add(std::uint64_t rows) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - sum_;
    sum_ += std::min(rows, room);
    any_ = true;
  }
  std::optional<std::uint64_t> value() const {
    return any_ ? std::optional<std::uint64_t>(sum_) : std::nullopt;
  }

private:
  std::uint64_t sum_ = 0;
  bool any_ = false;
};

// The first cell of the first row, as an unsigned number. The rest of the answer is read so the
// connection is ready for the next text.
template <typename Conn>
boost::asio::awaitable<SqlResult<std::optional<std::uint64_t>>>
read_count(Conn& conn, std::string_view sql, SqlTime deadline) {
  if (auto sent = co_await conn.start(sql, deadline); !sent) {
    co_return std::unexpected(sent.error());
  }
  std::optional<std::uint64_t> count;
  bool first_row = true;
  for (;;) {
    auto step = co_await conn.next(deadline);
    if (!step) {
      co_return std::unexpected(step.error());
    }
    if (*step == SqlStep::End) {
      co_return count;
    }
    if (*step == SqlStep::Row && first_row) {
      first_row = false;
      const Row cells = conn.row_cells();
      if (!cells.empty()) {
        count = json_u64(cells.front());
      }
    }
  }
}

// The count inside a read-only transaction that is always rolled back. A count stopped by the
// deadline or a broken connection leaves the lease unclean, so its release closes the
// connection and stops the statement on the server.
template <typename Lease>
boost::asio::awaitable<std::optional<std::uint64_t>>
count_and_roll_back(Lease& lease, std::string_view begin, std::string_view sql) {
  auto& conn = lease_connection(lease);
  const SqlTime deadline = SqlClock::now() + std::chrono::milliseconds(count_timeout_ms);
  if (auto begun = co_await conn.execute(begin, deadline); !begun) {
    co_return std::nullopt;
  }
  auto count = co_await read_count(conn, sql, deadline);
  if (!count && count.error().kind != SqlErrorKind::Database) {
    co_return std::nullopt;
  }
  // Not bounded by the count's deadline: the server's own time-out of the lease still applies.
  if (auto rolled_back = co_await conn.execute("ROLLBACK"); rolled_back && !conn.in_transaction()) {
    lease.cancel_target.reset();
    lease.reusable = true;
  }
  co_return count ? *count : std::nullopt;
}

boost::asio::awaitable<std::optional<std::uint64_t>>
count_rows(const PgClient& client, const std::string& database, const std::string& sql) {
  auto lease = co_await pg_lease(client, database, count_timeout_ms, true);
  if (!lease) {
    co_return std::nullopt;
  }
  co_return co_await count_and_roll_back(*lease, "BEGIN READ ONLY", sql);
}

boost::asio::awaitable<std::optional<std::uint64_t>>
count_rows(const MysqlClient& client, const std::string& database, const std::string& sql) {
  std::optional<std::string> chosen;
  if (!database.empty()) {
    chosen = database;
  }
  auto lease = co_await mysql_lease(client, std::move(chosen), count_timeout_ms, true);
  if (!lease) {
    co_return std::nullopt;
  }
  // On the connection's own thread, where its cells are read.
  auto& conn = lease_connection(*lease);
  co_return co_await conn.confined(count_and_roll_back(*lease, "START TRANSACTION READ ONLY", sql));
}

// A count runs the write's conditions, so it goes out only when they call nothing outside the
// read paths' allow-list; a failed check counts nothing.
boost::asio::awaitable<bool> count_may_run(const PgClient& client, const std::string& database,
                                           const std::string& sql) {
  auto calls = co_await pg_statement_calls(client, database, sql);
  co_return calls && !*calls;
}

boost::asio::awaitable<bool> count_may_run(const MysqlClient& client, const std::string& database,
                                           const std::string& sql) {
  std::optional<std::string> chosen;
  if (!database.empty()) {
    chosen = database;
  }
  auto calls = co_await mysql_statement_calls(client, std::move(chosen), sql);
  co_return calls && !*calls;
}

template <typename Client>
boost::asio::awaitable<std::optional<std::uint64_t>>
preview_with(const Client& client, const std::string& database, std::string_view text,
             SqlDialect dialect) {
  EstimateSum sum;
  for (const auto& estimate : preview_estimates(text, dialect)) {
    if (const auto* known = std::get_if<KnownRowCount>(&estimate)) {
      sum.add(known->rows);
      continue;
    }
    const auto& query = std::get<CountQuery>(estimate);
    if (!co_await count_may_run(client, database, query.sql)) {
      continue;
    }
    if (auto count = co_await count_rows(client, database, query.sql)) {
      sum.add(query.cap ? std::min(*count, *query.cap) : *count);
    }
  }
  co_return sum.value();
}

} // namespace

std::vector<WriteEstimate> preview_estimates(std::string_view text, SqlDialect dialect) {
  std::vector<WriteEstimate> estimates;
  for (const auto& statement : split_statements(text, dialect)) {
    if (!classify_sql(statement, dialect).write) {
      continue;
    }
    WriteEstimate estimate = sql_estimate_query(dialect.is_postgres(), statement);
    if (std::holds_alternative<std::monostate>(estimate)) {
      continue;
    }
    if (const auto* query = std::get_if<CountQuery>(&estimate);
        query != nullptr && !reads_only(query->sql, dialect)) {
      continue;
    }
    estimates.push_back(std::move(estimate));
  }
  return estimates;
}

boost::asio::awaitable<std::optional<std::uint64_t>>
pg_preview_write(const PgClient& client, std::string database, std::string text) {
  co_return co_await preview_with(client, database, text, postgres_dialect);
}

boost::asio::awaitable<std::optional<std::uint64_t>>
mysql_preview_write(const MysqlClient& client, std::string database, std::string text) {
  co_return co_await preview_with(client, database, text, client.dialect);
}

} // namespace lanternix::engines
