// One PostgreSQL connection, driven by libpq's asynchronous API on the runtime.
//
// `PgConn` is an opaque handle over a libpq connection: open it from connection keywords under a
// deadline, execute texts through the simple query protocol (one text may hold several
// statements), fetch their rows whole, or stream one statement step by step so a caller can
// stop at a row cap without reading the rest: row by row in single-row mode, or, for a query
// inside a transaction, in batches from a cursor, which spares libpq a result object a row. Every
// wait is on the socket, so an aborted task leaves the handle at once; the owner then closes it.
// Cancelling the statement in flight uses libpq's own cancel request, which names the backend with
// its secret key and so can only reach this connection's session.
#pragma once

#include "engines/result.hpp"
#include "engines/sql/cells.hpp"
#include "engines/sql/socket_wait.hpp"
#include "engines/sql/sql_error.hpp"
#include "engines/sql/sql_step.hpp"
#include "engines/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace lanternix::engines {

// libpq connection keywords and their values ("host", "port", "user", "dbname", "sslmode", ...).
using PgConnectOptions = std::vector<std::pair<std::string, std::string>>;

// The value of one keyword, or nothing.
std::optional<std::string> pg_option(const PgConnectOptions& options, std::string_view keyword);
// The options with one keyword set (replaced where present, else appended).
PgConnectOptions with_pg_option(PgConnectOptions options, std::string_view keyword,
                                std::string value);

// Whether a statement can be read through a cursor: a SELECT, VALUES, TABLE or WITH query,
// maybe in brackets. Anything else (SHOW, EXPLAIN, a command that returns rows) streams row by
// row.
bool pg_cursor_query(std::string_view statement);

// A row set read whole.
struct PgRowSet {
  std::vector<Column> columns;
  std::vector<Row> rows;
};

class PgConn {
public:
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Opening: connects and waits for the session to be ready. With a `verifier` the connection
  // must run TLS, and the certificate the server presented must pass the verifier once the
  // handshake is done and before libpq sends the start-up packet or any password; otherwise the
  // connection is dropped with a `Tls` error.
  static boost::asio::awaitable<SqlResult<std::unique_ptr<PgConn>>>
  open(const PgConnectOptions& options, std::shared_ptr<const StrictVerifier> verifier,
       SqlTime deadline);

  // The backend process id of this session.
  int backend_pid() const;
  // The connection is up and outside any transaction.
  bool idle() const;
  // The connection is up and inside a transaction (open or failed).
  bool in_transaction() const;

  // Executing texts: every statement of the text runs; rows are read and dropped. The first
  // failing statement's error is the answer, after the text's remaining results are read.
  boost::asio::awaitable<SqlStatus> execute(std::string_view text, SqlTime deadline = no_deadline);
  // Every row set of the text with all its rows.
  boost::asio::awaitable<SqlResult<std::vector<PgRowSet>>> fetch(std::string_view text,
                                                                 SqlTime deadline = no_deadline);

  // Streaming one statement: `start`, then `next` until `End` or an error. The statement goes
  // through the extended protocol, so the server refuses a text of several statements. An error
  // comes once the text's remaining results are read, so the connection is ready again.
  // Abandoning a stream leaves the connection busy: close it.
  boost::asio::awaitable<SqlStatus> start(std::string_view text, SqlTime deadline);
  // The same for a query (see `pg_cursor_query`) inside a transaction, read through a cursor in
  // batches of about 2 MiB: rows come many to a result instead of one each, and the next batch
  // is asked for as soon as one arrives, so the server works while the rows are stepped
  // through. The steps and errors are those of `start`; the cursor ends with the transaction.
  // A non-empty `begin` opens that transaction ahead of the cursor, in the same exchange.
  boost::asio::awaitable<SqlStatus> start_batched(std::string_view text, SqlTime deadline,
                                                  std::string_view begin = {});
  boost::asio::awaitable<SqlResult<SqlStep>> next(SqlTime deadline);
  // After `Row`: the columns of the current row set, and the row's cells. After `Affected`: the
  // columns of the finished result (empty for commands) and its rows-affected count.
  const std::vector<Column>& columns() const { return columns_; }
  // The type of each of `columns()`, by number.
  const std::vector<PgOid>& column_types() const { return column_types_; }

  // Gives the columns whose type is not built in the server's own name of it, while the
  // connection is idle: one catalogue query per type number this connection has not met yet,
  // kept for the connection's life. A type the catalogue does not answer for stays "?".
  boost::asio::awaitable<void> name_column_types(std::vector<Column>& columns,
                                                 const std::vector<PgOid>& types, SqlTime deadline);
  // After `Row`: moves to the next row of the result in hand (a batch holds many), so that those
  // rows cost no suspension each; false when the next row must come through `next`.
  bool next_row_at_hand();
  Row row_cells() const;
  // The same cells packed into `out`, reading them straight from libpq's buffer.
  void pack_row(PackedRow& out);
  std::uint64_t affected() const { return affected_; }

  // Cancellation: asks the server to stop this session's statement in flight. Blocks (libpq
  // opens a connection of its own for it); call it on the blocking pool. False when the request
  // could not be sent.
  bool cancel_request();
  // Unties the connection from the runtime it was opened on, so that cancelling and closing it
  // may happen on any thread, also once that runtime is gone. Only those two remain possible.
  void leave_runtime();

private:
  PgConn(pg_conn* conn, boost::asio::any_io_executor executor);
  struct Socket;

  boost::asio::awaitable<SqlStatus> send(std::string_view text, bool single_row, SqlTime deadline);
  boost::asio::awaitable<SqlStatus> flush(SqlTime deadline);
  // The next result of the text in flight, nothing at its end.
  boost::asio::awaitable<SqlResult<pg_result*>> next_result(SqlTime deadline);
  // Reads the rest of the text's results; the first error among them, if any.
  boost::asio::awaitable<SqlStatus> finish_results(SqlTime deadline);
  boost::asio::awaitable<SqlStatus> skip_copy(pg_result* result, SqlTime deadline);
  boost::asio::awaitable<SqlResult<SqlStep>> next_batched(SqlTime deadline);
  // Queues the fetch of the next `rows` rows of the cursor with its sync point.
  bool send_fetch(int rows);
  boost::asio::awaitable<SqlStatus> leave_pipeline(SqlTime deadline);
  SqlDriverError io_error() const;
  SqlDriverError result_error(const pg_result* result) const;
  void take_columns(const pg_result* result);

  pg_conn* conn_;
  std::unique_ptr<Socket> socket_;
  // stream state
  pg_result* current_ = nullptr; // the result whose rows are being stepped through
  int row_ = 0;                  // next row of `current_`
  std::vector<Column> columns_;
  std::vector<PgField> fields_;
  std::vector<PgOid> column_types_;
  std::vector<PgCellKind> cell_kinds_; // how each of `columns_` is read
  PgRow values_;                       // the current row's values, its room kept
  // The catalogue names of types that are not built in, by number; "" for none found.
  std::unordered_map<PgOid, std::string> type_names_;
  bool in_set_ = false; // `columns_` belong to a row set still being read
  // Characters the query sent ahead of the caller's statement, which the server's error
  // positions count too.
  std::size_t statement_prefix_ = 0;
  // batched reading, in libpq's pipeline mode
  bool batched_ = false;
  std::string cursor_;        // the cursor's name, unique on this connection
  std::uint64_t cursors_ = 0; // cursors opened on this connection
  int asked_ = 0;             // rows asked for by the last fetch sent
  int syncs_ = 0;             // sync points sent and not yet reached
  bool more_ = false;         // the last batch was full, so another fetch is on its way
  std::uint64_t fetched_ = 0; // rows of the statement so far
  std::optional<SqlDriverError> batch_error_; // the first error of the statement
  std::uint64_t affected_ = 0;
};

} // namespace lanternix::engines
