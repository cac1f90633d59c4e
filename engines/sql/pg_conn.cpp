/*
 * Drives a libpq connection as coroutines: whenever libpq would have to wait, the coroutine waits
 * on the socket under the caller's deadline instead. A text goes out through `send` or
 * `start_batched`, and `next_result` then hands back its results one at a time until a null marks
 * the end. `execute` and `fetch` read all of that themselves, while `start` and `start_batched`
 * leave it to repeated calls of `next`. The streaming calls share `current_`, the result in hand,
 * and `row_`, the position in it. A stream must be read to its end or its error before the
 * connection takes another text.
 */
#include "engines/sql/pg_conn.hpp"

#include "base/text.hpp"
#include "engines/number_text.hpp"
#include "engines/sql/lexer.hpp"

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <libpq-fe.h>
#include <openssl/ssl.h>

namespace lanternix::engines {
namespace {

using Descriptor = boost::asio::posix::stream_descriptor;

// Closes the connection on each early return of `open`; once `open` succeeds, `release` passes
// that duty to `PgConn`.
struct ConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using OwnedConn = std::unique_ptr<PGconn, ConnCloser>;

// A descriptor over libpq's socket that never closes it: libpq owns the socket.
struct BorrowedSocket {
  Descriptor descriptor;
  BorrowedSocket(const boost::asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;
  // An asio descriptor closes its file descriptor when destroyed, so the number is taken back out
  // first.
  ~BorrowedSocket() { descriptor.release(); }
};

// A null text reads as empty. libpq ends its messages with a newline, which the trim removes.
std::string trimmed(const char* text) {
  return std::string(base::trim(text == nullptr ? std::string_view() : std::string_view(text)));
}

// libpq reports a failed sign-in as text only; the server's own words tell which kind it was.
SqlDriverError connect_failure(PGconn* conn) {
  // The tests below run from the most specific to the least, and their order matters: a "no
  // pg_hba.conf entry" message may also mention SSL, and must not be taken for a TLS failure.
  std::string message = trimmed(PQerrorMessage(conn));
  const auto says = [&](std::string_view part) { return message.find(part) != std::string::npos; };
  // The first test covers a server that asked for a password when none was given, the second a
  // password it refused. Both get the SQLSTATE for an invalid password.
  if (PQconnectionNeedsPassword(conn) != 0 || says("password authentication failed")) {
    return {SqlErrorKind::Database, "28P01", std::move(message)};
  }
  // A text such as `FATAL: role "bob" does not exist` lands here, as a refused authorization.
  if (says("no pg_hba.conf entry") || (says("FATAL:") && says("role \""))) {
    return {SqlErrorKind::Database, "28000", std::move(message)};
  }
  // Other refusals in the server's own words, such as an unknown database, are still database
  // errors, but the text yields no SQLSTATE.
  if (says("FATAL:")) {
    return {SqlErrorKind::Database, "", std::move(message)};
  }
  if (says("SSL")) {
    return {SqlErrorKind::Tls, "", std::move(message)};
  }
  // What is left did not come from the server as a FATAL message, so it counts as a transport
  // failure.
  return {SqlErrorKind::Io, "", std::move(message)};
}

void ignore_notice(void*, const char*) {}

// `PQsslStruct` gives null while the connection has no OpenSSL session, so this is simply false
// before TLS starts and on a plain connection.
bool tls_handshake_done(PGconn* conn) {
  const auto* ssl = static_cast<const SSL*>(PQsslStruct(conn, "OpenSSL"));
  return PQsslInUse(conn) != 0 && ssl != nullptr && SSL_is_init_finished(ssl) != 0;
}

// Why the certificate the server presented is not the one the connection trusts, or nothing.
std::optional<std::string> certificate_refusal(PGconn* conn, const StrictVerifier& verifier) {
  const CertChain chain = ssl_peer_chain(static_cast<const SSL*>(PQsslStruct(conn, "OpenSSL")));
  if (strict_accepts(verifier, chain)) {
    return std::nullopt;
  }
  if (chain.empty()) {
    return std::string("the server presented no certificate");
  }
  return "the server certificate (sha256 " + cert_fingerprint(chain.front()) +
         ") is not the one the connection trusts";
}

// `PQcmdTuples` gives the count as text, and an empty text for commands that have none;
// `from_chars` then leaves the zero in place. The cast is there because libpq declares the
// parameter non-const.
std::uint64_t command_count(const PGresult* result) {
  const std::string_view digits = PQcmdTuples(const_cast<PGresult*>(result));
  std::uint64_t count = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), count);
  return count;
}

// Reads the result's description, not its rows, so a result without rows still gives its columns.
std::vector<PgField> fields_of(const PGresult* result) {
  std::vector<PgField> fields;
  const int count = PQnfields(result);
  fields.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    fields.push_back({PQfname(result, i), static_cast<PgOid>(PQftype(result, i)), {}});
  }
  return fields;
}

// The raw values of one row of `result`, into `values` whose room is kept from row to row.
void read_values(const PGresult* result, int row, PgRow& values) {
  const int count = PQnfields(result);
  values.values.clear();
  // The first column's format stands for the whole row; a row without columns counts as text.
  values.binary = count > 0 && PQfformat(result, 0) == 1;
  for (int i = 0; i < count; ++i) {
    // A NULL has no bytes: only an empty value is asked whether it is one.
    const int length = PQgetlength(result, row, i);
    if (length == 0 && PQgetisnull(result, row, i) != 0) {
      values.values.emplace_back(std::nullopt);
    } else {
      values.values.emplace_back(
          std::string_view(PQgetvalue(result, row, i), static_cast<std::size_t>(length)));
    }
  }
}

// The first batch is small, so that a few rows cost a small fetch; later ones aim at about
// 2 MiB of values from what the last one held, within the most rows a batch may ask for.
constexpr int first_batch_rows = 100;
constexpr std::size_t batch_bytes = 2 * 1024 * 1024;
constexpr int most_batch_rows = 50000;

// Divides the byte target by the average sampled row. Four fields of 20 bytes weigh 4 * (20 + 8) =
// 112 bytes a row, so 2097152 / 112 asks for 18724 rows. One field of 4 bytes weighs 12, which
// would give 174762 rows and is cut to 50000. A row larger than the target gives 0, raised to 1 so
// that the cursor still advances.
int next_batch_rows(const PGresult* batch) {
  // A row's size is judged from at most about a hundred rows spread over the batch.
  const int rows = PQntuples(batch);
  const int fields = PQnfields(batch);
  // With 1000 rows the step is 10; below 200 rows it is 1 and each row is read. The lower bound of
  // 1 keeps the loop moving when there are fewer than 100 rows.
  const int step = std::max(rows / 100, 1);
  std::size_t bytes = 0;
  int sampled = 0;
  for (int row = 0; row < rows; row += step, ++sampled) {
    for (int field = 0; field < fields; ++field) {
      // The 8 added per field gives weight to NULLs and empty values too, which have no bytes of
      // their own.
      bytes += static_cast<std::size_t>(PQgetlength(batch, row, field)) + 8;
    }
  }
  // The inner bound avoids dividing by zero for an empty batch, the outer one for rows that have
  // no fields.
  const std::size_t per_row = std::max<std::size_t>(bytes / std::max(sampled, 1), 1);
  return static_cast<int>(std::clamp<std::size_t>(batch_bytes / per_row, 1, most_batch_rows));
}

// Uses a row buffer of its own rather than the connection's `values_`, so it also serves `fetch`
// and the const `row_cells`.
Row cells_of(const PGresult* result, int row, const std::vector<Column>& columns) {
  PgRow values;
  read_values(result, row, values);
  return pg_cells(columns, values);
}

} // namespace

// Defined here so that the header can hold the socket by pointer without including asio's
// descriptor.
struct PgConn::Socket : BorrowedSocket {
  using BorrowedSocket::BorrowedSocket;
};

// The first lexeme alone decides: `EXPLAIN SELECT 1` begins with EXPLAIN and is refused, as
// DECLARE CURSOR takes only a query. A text with no code in it gives false.
bool pg_cursor_query(std::string_view statement) {
  const std::vector<Lexeme> code = sql_code_lexemes(statement, true);
  if (code.empty()) {
    return false;
  }
  const Lexeme& first = code.front();
  return is_symbol(first, '(') || is_word(first, "SELECT") || is_word(first, "VALUES") ||
         is_word(first, "TABLE") || is_word(first, "WITH");
}

// The first match wins if a keyword is listed twice.
std::optional<std::string> pg_option(const PgConnectOptions& options, std::string_view keyword) {
  for (const auto& [key, value] : options) {
    if (key == keyword) {
      return value;
    }
  }
  return std::nullopt;
}

// Takes the list by value, so the caller's own stays as it was. The entry replaced is the first
// match, the same one `pg_option` finds.
PgConnectOptions with_pg_option(PgConnectOptions options, std::string_view keyword,
                                std::string value) {
  for (auto& [key, existing] : options) {
    if (key == keyword) {
      existing = std::move(value);
      return options;
    }
  }
  options.emplace_back(std::string(keyword), std::move(value));
  return options;
}

// Takes ownership of `conn`. The socket number is read once, which is enough because the
// connection is already established and libpq no longer moves between addresses.
PgConn::PgConn(PGconn* conn, boost::asio::any_io_executor executor)
    : conn_(conn), socket_(std::make_unique<Socket>(executor, PQsocket(conn))) {}

// The socket wrapper must let go before `PQfinish` closes the descriptor, or the runtime would
// still be watching a closed number. Both the result and the wrapper may be null here.
PgConn::~PgConn() {
  PQclear(current_);
  socket_.reset();
  PQfinish(conn_);
}

boost::asio::awaitable<SqlResult<std::unique_ptr<PgConn>>>
PgConn::open(const PgConnectOptions& options, std::shared_ptr<const StrictVerifier> verifier,
             SqlTime deadline) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [key, value] : options) {
    keywords.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // libpq finds the end of the list by a null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 turns off expansion of `dbname`, so its value is taken as a plain database name
  // and never parsed as a connection string.
  OwnedConn conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) {
    co_return std::unexpected(SqlDriverError{SqlErrorKind::Other, "", "out of memory"});
  }
  // A connection that failed at once is still an allocated object holding the message; the text is
  // read before `conn` frees it.
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    co_return std::unexpected(connect_failure(conn.get()));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // libpq asks the caller to begin as if the last poll had said "writing", so the first step waits
  // for the socket to become writable.
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  bool tls_checked = false;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) {
      co_return std::unexpected(connect_failure(conn.get()));
    }
    // libpq returns from the poll that finishes the handshake before it writes the start-up
    // packet, so the certificate is judged here, before the sign-in begins.
    if (verifier && !tls_checked && tls_handshake_done(conn.get())) {
      // The handshake stays finished for the remaining polls, so the flag keeps the certificate
      // from being judged again on each round.
      tls_checked = true;
      if (auto refusal = certificate_refusal(conn.get(), *verifier)) {
        co_return std::unexpected(SqlDriverError{SqlErrorKind::Tls, "", std::move(*refusal)});
      }
    }
    // The socket can change while libpq tries the addresses of a host one after another.
    BorrowedSocket socket(executor, PQsocket(conn.get()));
    // The wait must be for exactly the direction the last poll named; polling before that is ready
    // could block.
    const bool reading = poll == PGRES_POLLING_READING;
    const SocketReady ready = co_await wait_socket(socket.descriptor, reading, !reading, deadline);
    if (ready == SocketReady::TimedOut) {
      co_return std::unexpected(SqlDriverError{SqlErrorKind::Deadline, "", "connect timed out"});
    }
    poll = PQconnectPoll(conn.get());
  }
  if (verifier && !tls_checked) {
    co_return std::unexpected(
        SqlDriverError{SqlErrorKind::Tls, "", "the connection was made without TLS"});
  }
  // In non-blocking mode `PQflush` reports unsent data instead of waiting for the socket, which
  // `flush` depends on.
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    co_return std::unexpected(
        SqlDriverError{SqlErrorKind::Io, "", trimmed(PQerrorMessage(conn.get()))});
  }
  // Without a processor of our own, libpq prints server notices to stderr.
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  co_return std::unique_ptr<PgConn>(new PgConn(conn.release(), executor));
}

int PgConn::backend_pid() const {
  return PQbackendPID(conn_);
}

// While a statement is in flight libpq reports the transaction status as active, so both this and
// `in_transaction` are false then.
bool PgConn::idle() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConn::in_transaction() const {
  const auto status = PQtransactionStatus(conn_);
  return PQstatus(conn_) == CONNECTION_OK &&
         (status == PQTRANS_INTRANS || status == PQTRANS_INERROR);
}

SqlDriverError PgConn::io_error() const {
  return {SqlErrorKind::Io, "", trimmed(PQerrorMessage(conn_))};
}

// Builds the error from the result's separate fields, falling back to the whole message where the
// primary one is absent. The result must not be cleared until this returns.
SqlDriverError PgConn::result_error(const PGresult* result) const {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // An error without an SQLSTATE was made by libpq itself; together with a dead connection it
  // means the link was lost, not that the server refused the statement.
  if (state == nullptr && PQstatus(conn_) == CONNECTION_BAD) {
    return {SqlErrorKind::Io, "", trimmed(PQresultErrorMessage(result))};
  }
  SqlDriverError error{SqlErrorKind::Database, state == nullptr ? "" : state,
                       primary != nullptr ? trimmed(primary)
                                          : trimmed(PQresultErrorMessage(result))};
  const char* position = PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION);
  const auto character =
      position != nullptr ? parse_u64_text(position) : std::optional<std::uint64_t>();
  // Moves the position back into the caller's text. `DECLARE lanternix_rows_1 NO SCROLL CURSOR FOR
  // ` is 46 characters long, so the server's position 53 becomes 7. Positions count from 1, and
  // one that falls inside the prefix is left out.
  if (character && *character > statement_prefix_) {
    error.position = *character - statement_prefix_;
  }
  if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) {
    error.hint = trimmed(hint);
  }
  return error;
}

// Waits for reading as well as writing: a server blocked on sending its own output stops reading
// ours, and waiting only to write could then hang both sides.
boost::asio::awaitable<SqlStatus> PgConn::flush(SqlTime deadline) {
  for (;;) {
    const int pending = PQflush(conn_);
    if (pending == 0) {
      co_return SqlStatus();
    }
    if (pending < 0) {
      co_return std::unexpected(io_error());
    }
    const auto ready = co_await wait_socket(socket_->descriptor, true, true, deadline);
    if (ready == SocketReady::TimedOut) {
      co_return std::unexpected(SqlDriverError{SqlErrorKind::Deadline, "", "timed out"});
    }
    // Taking in what has arrived frees the server to read on; the loop then tries `PQflush` again.
    if (ready == SocketReady::Readable && PQconsumeInput(conn_) == 0) {
      co_return std::unexpected(io_error());
    }
  }
}

// Drops what an earlier stream left in the stream state, then queues the text and flushes it.
// Results are left for `next_result`.
boost::asio::awaitable<SqlStatus> PgConn::send(std::string_view text, bool single_row,
                                               SqlTime deadline) {
  PQclear(current_);
  current_ = nullptr;
  in_set_ = false;
  columns_.clear();
  // The text goes out unchanged, so error positions need no shift.
  statement_prefix_ = 0;
  // libpq needs a terminating null, which a `string_view` does not promise.
  const std::string query(text);
  // A streamed text is one statement that was split and judged on its own. The extended
  // protocol carries exactly one statement and the server refuses a text that holds more, so a
  // second statement the splitter did not see can never run unjudged. The simple protocol stays
  // for the engine's own texts (session set-up sends several settings in one text).
  const int sent =
      single_row ? PQsendQueryParams(conn_, query.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                 : PQsendQuery(conn_, query.c_str());
  if (sent == 0) {
    co_return std::unexpected(io_error());
  }
  // libpq accepts this mode only straight after the send, before any result has been fetched.
  if (single_row) {
    PQsetSingleRowMode(conn_);
  }
  co_return co_await flush(deadline);
}

// `PQgetResult` blocks while libpq is busy, so input is taken in until it is not. The caller owns
// the result and must clear it. Outside the pipeline a null ends the text; inside it a null only
// ends one query.
boost::asio::awaitable<SqlResult<PGresult*>> PgConn::next_result(SqlTime deadline) {
  while (PQisBusy(conn_) != 0) {
    const SocketReady ready = co_await wait_socket(socket_->descriptor, true, false, deadline);
    if (ready == SocketReady::TimedOut) {
      co_return std::unexpected(SqlDriverError{SqlErrorKind::Deadline, "", "timed out"});
    }
    if (PQconsumeInput(conn_) == 0) {
      co_return std::unexpected(io_error());
    }
  }
  co_return PQgetResult(conn_);
}

boost::asio::awaitable<SqlStatus> PgConn::skip_copy(PGresult* result, SqlTime deadline) {
  const auto status = PQresultStatus(result);
  if (status == PGRES_COPY_IN) {
    // Ending the copy with a message makes the server fail the COPY, so its error arrives as an
    // ordinary later result.
    PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
    co_return co_await flush(deadline);
  }
  if (status == PGRES_COPY_OUT) {
    for (;;) {
      char* data = nullptr;
      // With the last argument 1 the call does not block: above zero is a row to free, 0 means no
      // whole row has arrived yet, -1 is the end of the data and -2 an error. After -1 the
      // command's final status is still to be read through `next_result`.
      const int got = PQgetCopyData(conn_, &data, 1);
      if (got > 0) {
        PQfreemem(data);
      } else if (got == -1) {
        co_return SqlStatus();
      } else if (got < -1) {
        co_return std::unexpected(io_error());
      } else {
        const SocketReady ready = co_await wait_socket(socket_->descriptor, true, false, deadline);
        if (ready == SocketReady::TimedOut) {
          co_return std::unexpected(SqlDriverError{SqlErrorKind::Deadline, "", "timed out"});
        }
        if (PQconsumeInput(conn_) == 0) {
          co_return std::unexpected(io_error());
        }
      }
    }
  }
  co_return std::unexpected(
      SqlDriverError{SqlErrorKind::Other, "", "replication streams are not supported here"});
}

// Leaves the connection ready for another text when it reaches the closing null. A failed wait or
// read returns at once instead, with results possibly still outstanding.
boost::asio::awaitable<SqlStatus> PgConn::finish_results(SqlTime deadline) {
  SqlStatus first;
  for (;;) {
    auto result = co_await next_result(deadline);
    if (!result) {
      co_return std::unexpected(result.error());
    }
    if (*result == nullptr) {
      co_return first;
    }
    const auto status = PQresultStatus(*result);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      auto skipped = co_await skip_copy(*result, deadline);
      // `first` tests true while it holds no error, so later errors do not replace the one already
      // kept.
      if (!skipped && first) {
        first = std::unexpected(skipped.error());
      }
    } else if ((status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) && first) {
      first = std::unexpected(result_error(*result));
    }
    PQclear(*result);
    // Nothing more can come from a dead connection. An error already noted is returned in
    // preference to the general I/O one.
    if (PQstatus(conn_) == CONNECTION_BAD) {
      co_return first ? SqlStatus(std::unexpected(io_error())) : first;
    }
  }
}

boost::asio::awaitable<SqlStatus> PgConn::execute(std::string_view text, SqlTime deadline) {
  if (auto sent = co_await send(text, false, deadline); !sent) {
    co_return sent;
  }
  co_return co_await finish_results(deadline);
}

// Keeps a set for each result that carries rows, even an empty one; commands add nothing, so the
// sets need not match the statements one to one.
boost::asio::awaitable<SqlResult<std::vector<PgRowSet>>> PgConn::fetch(std::string_view text,
                                                                       SqlTime deadline) {
  if (auto sent = co_await send(text, false, deadline); !sent) {
    co_return std::unexpected(sent.error());
  }
  std::vector<PgRowSet> sets;
  for (;;) {
    auto result = co_await next_result(deadline);
    if (!result) {
      co_return std::unexpected(result.error());
    }
    if (*result == nullptr) {
      co_return sets;
    }
    const auto status = PQresultStatus(*result);
    if (status == PGRES_TUPLES_OK) {
      PgRowSet set;
      set.columns = pg_columns(fields_of(*result));
      for (int row = 0, rows = PQntuples(*result); row < rows; ++row) {
        set.rows.push_back(cells_of(*result, row, set.columns));
      }
      sets.push_back(std::move(set));
    } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
      // The error is built before `PQclear` frees the text it is read from.
      const SqlDriverError error = result_error(*result);
      PQclear(*result);
      // The remaining results are read so that the connection can be used again. If that succeeds,
      // or only meets another database error, the first error is reported; a lost connection or a
      // timeout takes its place, because the session is then not ready.
      auto rest = co_await finish_results(deadline);
      co_return std::unexpected(rest || rest.error().kind == SqlErrorKind::Database ? error
                                                                                    : rest.error());
    }
    PQclear(*result);
  }
}

boost::asio::awaitable<SqlStatus> PgConn::start(std::string_view text, SqlTime deadline) {
  co_return co_await send(text, true, deadline);
}

// The counters change only after both the fetch and its sync point are queued. `next_batched`
// compares `asked_` with the rows that arrive and uses `syncs_` to tell when the pipeline is
// drained.
bool PgConn::send_fetch(int rows) {
  const std::string fetch = "FETCH FORWARD " + std::to_string(rows) + " FROM " + cursor_;
  if (PQsendQueryParams(conn_, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0 ||
      PQpipelineSync(conn_) == 0) {
    return false;
  }
  asked_ = rows;
  ++syncs_;
  return true;
}

// Queues the opening, the setting, the declaration and the first fetch with a single sync point
// behind them, so all go out in one exchange. If one fails, the server skips the rest up to the
// sync, and `next_batched` reports the failure.
boost::asio::awaitable<SqlStatus> PgConn::start_batched(std::string_view text, SqlTime deadline,
                                                        std::string_view begin) {
  PQclear(current_);
  current_ = nullptr;
  in_set_ = false;
  columns_.clear();
  // libpq refuses the mode while an earlier command is unfinished, so the connection must be idle
  // in that sense.
  if (PQenterPipelineMode(conn_) == 0) {
    co_return std::unexpected(io_error());
  }
  batched_ = true;
  syncs_ = 0;
  more_ = false;
  fetched_ = 0;
  batch_error_.reset();
  // The counter gives each cursor a new name, because an earlier one may still be open in the same
  // transaction.
  cursor_ = "lanternix_rows_" + std::to_string(++cursors_);
  // The statement is one query of the extended protocol, as in `start`. A cursor's plan would
  // favour the first rows; every row is read, so it is planned as the statement alone would be.
  // The setting is local to the transaction that holds the cursor.
  const std::string declaring = "DECLARE " + cursor_ + " NO SCROLL CURSOR FOR ";
  statement_prefix_ = declaring.size();
  const std::string declare = declaring + std::string(text);
  std::vector<std::string> queries;
  // With no `begin` the caller must already be in a transaction: the local setting and the cursor
  // both need one.
  if (!begin.empty()) {
    queries.emplace_back(begin);
  }
  queries.emplace_back("SET LOCAL cursor_tuple_fraction = 1");
  queries.push_back(declare);
  for (const std::string& query : queries) {
    if (PQsendQueryParams(conn_, query.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      co_return std::unexpected(io_error());
    }
  }
  if (!send_fetch(first_batch_rows)) {
    co_return std::unexpected(io_error());
  }
  co_return co_await flush(deadline);
}

// libpq refuses to leave the mode while results are outstanding, so they are read and dropped
// until it agrees. A null result with the mode still refused means reading on will not help, and
// ends in an error.
boost::asio::awaitable<SqlStatus> PgConn::leave_pipeline(SqlTime deadline) {
  batched_ = false;
  while (PQexitPipelineMode(conn_) == 0) {
    auto rest = co_await next_result(deadline);
    if (!rest) {
      co_return std::unexpected(rest.error());
    }
    if (*rest == nullptr && PQexitPipelineMode(conn_) == 0) {
      co_return std::unexpected(io_error());
    }
    PQclear(*rest);
  }
  co_return SqlStatus();
}

// Each pass hands out a row of the batch in hand, finishes that batch, or reads one more result
// from the pipeline. Batch boundaries stay hidden: the caller sees rows, one `Affected` with the
// total, then `End`.
boost::asio::awaitable<SqlResult<SqlStep>> PgConn::next_batched(SqlTime deadline) {
  for (;;) {
    if (current_ != nullptr) {
      if (row_ < PQntuples(current_)) {
        ++row_;
        co_return SqlStep::Row;
      }
      PQclear(current_);
      current_ = nullptr;
      // Only a batch that was not full closes the row set; after a full one the loop goes on to
      // the next fetch's result.
      if (!more_ && in_set_) {
        in_set_ = false;
        affected_ = fetched_;
        co_return SqlStep::Affected;
      }
      continue;
    }
    // All sync points have been reached, so the pipeline can be left. The stored error is returned
    // only after that, when the connection accepts ordinary commands again.
    if (syncs_ == 0) {
      if (auto left = co_await leave_pipeline(deadline); !left) {
        co_return std::unexpected(left.error());
      }
      if (batch_error_) {
        co_return std::unexpected(*std::exchange(batch_error_, std::nullopt));
      }
      co_return SqlStep::End;
    }
    auto result = co_await next_result(deadline);
    if (!result) {
      co_return std::unexpected(result.error());
    }
    PGresult* got = *result;
    if (got == nullptr) {
      // A dead connection keeps giving null, so without this test the loop would never end.
      if (PQstatus(conn_) == CONNECTION_BAD) {
        co_return std::unexpected(batch_error_ ? *batch_error_ : io_error());
      }
      continue; // between two queries of the pipeline
    }
    switch (PQresultStatus(got)) {
    case PGRES_TUPLES_OK: {
      // Later batches of the cursor have the same columns, so they are taken from the first alone.
      if (!in_set_) {
        take_columns(got);
      }
      const int rows = PQntuples(got);
      fetched_ += static_cast<std::uint64_t>(rows);
      // For 250 rows, the first fetch asks for 100 and gets 100, so another is sent; it asks for
      // more than the 150 left, comes back short and ends the set with a count of 250. Exactly 100
      // rows cost one further fetch, which comes back empty and closes the set.
      more_ = rows == asked_;
      if (more_) {
        if (!send_fetch(next_batch_rows(got))) {
          // `got` is not yet in `current_`, so the destructor would not free it on this path.
          PQclear(got);
          co_return std::unexpected(io_error());
        }
        if (auto flushed = co_await flush(deadline); !flushed) {
          PQclear(got);
          co_return std::unexpected(flushed.error());
        }
      }
      current_ = got;
      row_ = 0;
      continue;
    }
    case PGRES_PIPELINE_SYNC:
      --syncs_;
      break;
    case PGRES_COMMAND_OK:       // the opening, the setting and the declaration
    case PGRES_PIPELINE_ABORTED: // what an error before it left undone
      break;
    default:
      // Reading goes on to the sync point after an error, and only the first is kept.
      if (!batch_error_) {
        batch_error_ = result_error(got);
      }
      more_ = false;
      break;
    }
    PQclear(got);
  }
}

// Sets up what reading the rows relies on: the columns, their type numbers and the way each cell
// is read. Marks the set as open, so that its further results skip this.
void PgConn::take_columns(const PGresult* result) {
  fields_ = fields_of(result);
  column_types_.clear();
  for (PgField& field : fields_) {
    column_types_.push_back(field.type_oid);
    // Uses only names already learned by `name_column_types`; a catalogue query is not possible
    // while the stream is in flight.
    if (auto known = type_names_.find(field.type_oid); known != type_names_.end()) {
      field.catalog_type_name = known->second;
    }
  }
  columns_ = pg_columns(fields_);
  cell_kinds_ = pg_cell_kinds(columns_);
  in_set_ = true;
}

// The lookup goes through `fetch`, which clears `columns_` but not `column_types_`. So `columns`
// must be the caller's own copy, while `types` may be the connection's list.
boost::asio::awaitable<void> PgConn::name_column_types(std::vector<Column>& columns,
                                                       const std::vector<PgOid>& types,
                                                       SqlTime deadline) {
  for (std::size_t i = 0; i < columns.size() && i < types.size(); ++i) {
    const PgOid oid = types[i];
    // Zero stands for no known type, and built-in types already have their names.
    if (oid == 0 || pg_builtin_type_name(oid)) {
      continue;
    }
    auto known = type_names_.find(oid);
    if (known == type_names_.end()) {
      // The number is ours, never the caller's text. The session may be inside the text's own
      // block with its search path, so the comparison names the built-in operator and type.
      auto rows = co_await fetch("SELECT typname FROM pg_catalog.pg_type WHERE oid "
                                 "OPERATOR(pg_catalog.=) " +
                                     std::to_string(oid) + "::pg_catalog.oid",
                                 deadline);
      std::string name;
      // Each level is tested because the query may fail or find no row; the name then stays empty.
      if (rows && !rows->empty() && !rows->front().rows.empty() &&
          !rows->front().rows.front().empty() && rows->front().rows.front().front().is_string()) {
        name = std::string(rows->front().rows.front().front().get_string());
      }
      // An empty name is stored as well, so the same number is not looked up again.
      known = type_names_.emplace(oid, std::move(name)).first;
    }
    if (!known->second.empty()) {
      columns[i].type_name = known->second;
    }
  }
}

// Each result is turned into at most one kind of step, and `current_` owns it while its rows are
// being handed out.
boost::asio::awaitable<SqlResult<SqlStep>> PgConn::next(SqlTime deadline) {
  if (batched_) {
    co_return co_await next_batched(deadline);
  }
  for (;;) {
    if (current_ != nullptr) {
      if (row_ < PQntuples(current_)) {
        ++row_;
        co_return SqlStep::Row;
      }
      // In single-row mode each row is a result of its own, and a last one with no rows and the
      // status `PGRES_TUPLES_OK` closes the set and carries the count.
      const bool ends_set = PQresultStatus(current_) == PGRES_TUPLES_OK;
      if (ends_set) {
        affected_ = command_count(current_);
        in_set_ = false;
      }
      PQclear(current_);
      current_ = nullptr;
      if (ends_set) {
        co_return SqlStep::Affected;
      }
    }
    auto result = co_await next_result(deadline);
    if (!result) {
      co_return std::unexpected(result.error());
    }
    PGresult* got = *result;
    if (got == nullptr) {
      co_return SqlStep::End;
    }
    switch (PQresultStatus(got)) {
    case PGRES_SINGLE_TUPLE:
    case PGRES_TUPLES_OK:
      // A query that finds nothing sends only the closing result, so the columns are taken from
      // that one.
      if (!in_set_) {
        take_columns(got);
      }
      current_ = got;
      row_ = 0;
      continue;
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      columns_.clear();
      affected_ = command_count(got);
      PQclear(got);
      co_return SqlStep::Affected;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH: {
      auto skipped = co_await skip_copy(got, deadline);
      PQclear(got);
      if (!skipped) {
        co_return std::unexpected(skipped.error());
      }
      // The copy's own outcome follows as a separate result, which the next pass turns into a step
      // or an error.
      continue;
    }
    default: {
      const SqlDriverError error = result_error(got);
      PQclear(got);
      // Reads out the rest before reporting. A failure of the connection or the deadline replaces
      // the statement's error, since the connection is then not ready for more.
      if (auto rest = co_await finish_results(deadline);
          !rest && rest.error().kind != SqlErrorKind::Database) {
        co_return std::unexpected(rest.error());
      }
      co_return std::unexpected(error);
    }
    }
  }
}

bool PgConn::next_row_at_hand() {
  if (current_ == nullptr || row_ >= PQntuples(current_)) {
    return false;
  }
  ++row_;
  return true;
}

// `row_` already points past the row last handed out: after the first `Row` it is 1 and the cells
// are those of row 0. Call it only after `Row` or a true `next_row_at_hand`, while the result is
// still held.
Row PgConn::row_cells() const {
  return cells_of(current_, row_ - 1, columns_);
}

// Has the same precondition as `row_cells`, but reuses `values_` and the cell kinds worked out
// once per row set.
void PgConn::pack_row(PackedRow& out) {
  read_values(current_, row_ - 1, values_);
  pack_pg_cells(cell_kinds_, values_, out);
}

// Sending and reading wait on this socket and must not be called afterwards. The destructor's own
// reset then finds nothing to do.
void PgConn::leave_runtime() {
  socket_.reset();
}

// True means only that the request was sent. Whether the statement was stopped shows in its own
// results, which must still be read.
bool PgConn::cancel_request() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) {
    return false;
  }
  char error[256];
  const bool sent = PQcancel(cancel, error, sizeof error) != 0;
  PQfreeCancel(cancel);
  return sent;
}

} // namespace lanternix::engines
