// One MySQL or MariaDB connection, driven by MariaDB Connector/C's non-blocking API on the
// runtime.
//
// `MysqlConn` is an opaque handle: open it under a deadline, execute texts, fetch their rows
// whole, or stream one text result by result and row by row (`mysql_use_result`), so a caller
// can stop at a row cap without the server's remaining rows ever being read. Every wait is on
// the socket, so an aborted task leaves the handle at once. A handle left in the middle of an
// answer is only good for closing: `abandon` marks it so, and closing it then cuts the socket
// instead of reading the rest.
//
// Connector/C keeps a suspended call on a stack of its own that the next call resumes, and the
// code on that stack may still hold the thread-local state (errno) of the thread it started on.
// So a connection is never driven from two threads, neither at once nor one after the other:
// each handle is bound to one single-threaded driver executor when it opens, every operation
// below runs there whichever executor the caller is on, and `confined` lets a caller run a whole
// stretch of work there (a statement loop, say) instead of crossing over for every row.
#pragma once

#include "engines/net.hpp"
#include "engines/result.hpp"
#include "engines/sql/cells.hpp"
#include "engines/sql/socket_wait.hpp"
#include "engines/sql/sql_error.hpp"
#include "engines/sql/sql_step.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;
struct st_mysql_res;

namespace lanternix::engines {

struct MysqlConnectOptions {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password; // sent only when present
  std::optional<std::string> database; // the session's first database, when present
  std::string charset = "utf8mb4";
  // Sets what else the handle needs before it connects (TLS settings, say); answers the failure
  // text, or nothing to go on.
  std::function<std::optional<std::string>(st_mysql* mysql)> configure;
  // Judges the server it reached before the session is used (is it still the server whose
  // reading the client took?); answers the failure text, or nothing to go on.
  std::function<std::optional<std::string>(st_mysql* mysql)> accept;
};

// A row set read whole.
struct MysqlRowSet {
  std::vector<Column> columns;
  std::vector<Row> rows;
};

// Stops and joins the threads every connection lives on, leaving undone what is parked there:
// for a process whose runtime goes before the process does, before that runtime goes, so that no
// work of theirs completes into a runtime that is gone. No connection opens or runs afterwards.
void stop_mysql_driver_threads();

class MysqlConn {
public:
  MysqlConn(const MysqlConn&) = delete;
  MysqlConn& operator=(const MysqlConn&) = delete;
  ~MysqlConn();

  // Opening
  static boost::asio::awaitable<SqlResult<std::unique_ptr<MysqlConn>>>
  open(const MysqlConnectOptions& options, SqlTime deadline);

  // The server says a transaction is open on this session.
  bool in_transaction() const;
  // The driver executor this connection lives on.
  boost::asio::any_io_executor executor() const { return executor_; }
  // Runs `body` on the connection's executor: what touches the connection between the
  // operations below (its columns and cells) is then on the same thread as they are.
  template <typename T> boost::asio::awaitable<T> confined(boost::asio::awaitable<T> body) const;

  // Executing texts: all results are read; rows are dropped.
  boost::asio::awaitable<SqlStatus> execute(std::string_view text, SqlTime deadline = no_deadline);
  // Every result that has columns, with all its rows.
  boost::asio::awaitable<SqlResult<std::vector<MysqlRowSet>>> fetch(std::string_view text,
                                                                    SqlTime deadline = no_deadline);
  // Rolls back, drops temporary tables and variables and restores the session's settings.
  boost::asio::awaitable<SqlStatus> reset(SqlTime deadline = no_deadline);

  // Streaming one text: `start`, then `next` until `End` or an error.
  boost::asio::awaitable<SqlStatus> start(std::string_view text, SqlTime deadline);
  boost::asio::awaitable<SqlResult<SqlStep>> next(SqlTime deadline);
  // After `Row`: the current result's columns and the row's cells. After `Affected`: the
  // finished result's columns (empty for commands) and its rows-affected count.
  const std::vector<Column>& columns() const { return columns_; }
  // After `Row`: moves to the result's next row when the library's buffer holds it already, so
  // that such rows cost no suspension; false when the row must be waited for or the result is
  // at its end, which `next` then takes on from where this stopped.
  bool next_row_at_hand();
  Row row_cells() const;
  // The same cells packed into `out`.
  void pack_row(PackedRow& out);
  std::uint64_t affected() const { return affected_; }

  // The connection stopped in the middle of an answer and must only be closed.
  void abandon() { abandoned_ = true; }
  bool usable() const { return !abandoned_; }

private:
  using DriverExecutor = boost::asio::io_context::executor_type;
  MysqlConn(st_mysql* mysql, DriverExecutor executor);
  struct Socket;

  static boost::asio::awaitable<SqlResult<std::unique_ptr<MysqlConn>>>
  open_here(const MysqlConnectOptions& options, SqlTime deadline, DriverExecutor executor);
  boost::asio::awaitable<SqlStatus> execute_here(std::string_view text, SqlTime deadline);
  boost::asio::awaitable<SqlResult<std::vector<MysqlRowSet>>> fetch_here(std::string_view text,
                                                                         SqlTime deadline);
  boost::asio::awaitable<SqlStatus> reset_here(SqlTime deadline);
  boost::asio::awaitable<SqlStatus> start_here(std::string_view text, SqlTime deadline);
  boost::asio::awaitable<SqlResult<SqlStep>> next_here(SqlTime deadline);
  SqlResult<SqlStep> begin_result();
  void read_values(std::vector<std::optional<std::string_view>>& values) const;
  SqlDriverError failure() const;

  st_mysql* mysql_;
  DriverExecutor executor_;
  std::unique_ptr<Socket> socket_;
  st_mysql_res* result_ = nullptr; // the result being read
  char** row_ = nullptr;           // its current row
  std::vector<Column> columns_;
  std::vector<MysqlCellKind> cell_kinds_;               // how each of `columns_` is read
  std::vector<std::optional<std::string_view>> values_; // the current row's bytes, for packing
  std::uint64_t affected_ = 0;
  bool abandoned_ = false;
  bool between_results_ = false; // the current result ended; `next` moves to the next one
  // What `next_row_at_hand` left for `next`: the wait status of a fetch it started, or that the
  // fetch it made found no row.
  int fetch_waiting_ = 0;
  bool fetch_found_none_ = false;
};

template <typename T>
boost::asio::awaitable<T> MysqlConn::confined(boost::asio::awaitable<T> body) const {
  co_return co_await on_executor(executor_, std::move(body));
}

} // namespace lanternix::engines
