/*
 * Wraps the SQLite C API in owning types that report failures as values. A `Connection` owns the
 * database handle and a cache of prepared statements; a `Statement` owns one statement handle and
 * finalises it. Work runs from `open` through `prepare` or `cached` to `bind`, `step` and the
 * column readers, which need a current row. Parameters count from 1 and columns from 0, as in
 * SQLite.
 */
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

namespace lanternix::core::sqlite {

namespace {

std::string_view type_name(ColumnType type) {
  switch (type) {
  case ColumnType::integer:
    return "INTEGER";
  case ColumnType::real:
    return "REAL";
  case ColumnType::text:
    return "TEXT";
  case ColumnType::blob:
    return "BLOB";
  case ColumnType::null:
    return "NULL";
  }
  return "unknown";
}

} // namespace

// ---- statements ----

Statement::Statement(Statement&& other) noexcept : handle_(other.handle_), db_(other.db_) {
  // Only the handle is cleared: finalising a null handle does nothing, so the moved-from object
  // can be destroyed.
  other.handle_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, assigning a statement to itself would finalise the handle it is about to
  // keep.
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = other.handle_;
    db_ = other.db_;
    other.handle_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(handle_);
}

// SQLite keeps one last error per connection, so this must be read right after the failing call,
// before another call on the same connection replaces it.
Error Statement::error() const {
  return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

// Made up here, as SQLite itself converts between types without complaint. A null in a text column
// gives "invalid column type NULL at index 0, name enc, expected TEXT".
Error Statement::type_error(int index, std::string_view wanted) const {
  const char* name = sqlite3_column_name(handle_, index);
  return Error{SQLITE_MISMATCH, "invalid column type " +
                                    std::string(type_name(column_type(index))) + " at index " +
                                    std::to_string(index) + ", name " + (name ? name : "?") +
                                    ", expected " + std::string(wanted)};
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(handle_);
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not live until
  // the statement runs.
  if (sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind(int index, int64_t number) {
  if (sqlite3_bind_int64(handle_, index, number) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(handle_, index) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

// True means a row is ready to be read, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error());
}

// Steps to the end and drops any rows, for statements run for their effect. Stopping at the first
// row could leave the work unfinished.
Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return {};
    }
  }
}

// Resetting alone keeps the bound values, so they are cleared too; otherwise the next use of a
// cached statement could run with old ones. The code from `sqlite3_reset` only repeats a failure
// `step` has already reported.
void Statement::reset() {
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
}

int Statement::column_count() const {
  return sqlite3_column_count(handle_);
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(handle_, index)) {
  case SQLITE_INTEGER:
    return ColumnType::integer;
  case SQLITE_FLOAT:
    return ColumnType::real;
  case SQLITE_TEXT:
    return ColumnType::text;
  case SQLITE_BLOB:
    return ColumnType::blob;
  default:
    return ColumnType::null;
  }
}

// Strict: the stored type must be text, so an integer 42 is an error here, whereas
// `column_as_text` gives "42".
Result<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::text) {
    return std::unexpected(type_error(index, "TEXT"));
  }
  return column_as_text(index);
}

// Only null becomes an empty optional; another wrong type is still an error.
Result<std::optional<std::string>> Statement::column_opt_text(int index) const {
  if (column_type(index) == ColumnType::null) {
    return std::optional<std::string>();
  }
  auto text = column_text(index);
  if (!text) {
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

Result<int64_t> Statement::column_int(int index) const {
  if (column_type(index) != ColumnType::integer) {
    return std::unexpected(type_error(index, "INTEGER"));
  }
  return sqlite3_column_int64(handle_, index);
}

Result<std::optional<int64_t>> Statement::column_opt_int(int index) const {
  if (column_type(index) == ColumnType::null) {
    return std::optional<int64_t>();
  }
  auto number = column_int(index);
  if (!number) {
    return std::unexpected(number.error());
  }
  return std::optional<int64_t>(*number);
}

std::string Statement::column_as_text(int index) const {
  // The text is fetched before its size, since fetching may convert the value and change the byte
  // count. The bytes are copied because SQLite's pointer does not outlast the next step. Null
  // gives an empty string.
  const unsigned char* text = sqlite3_column_text(handle_, index);
  int size = sqlite3_column_bytes(handle_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
              : std::string();
}

// Returns the borrowed statement ready for its next use; the cache keeps owning it. The reset also
// ends a read left halfway, which could otherwise hold a lock.
CachedStatement::~CachedStatement() {
  if (statement_) {
    statement_->reset();
  }
}

// ---- connections ----

Result<Connection> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it at
  // once. With URI, a name starting with "file:" is read as a URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the text is copied
    // before the handle is closed.
    Error failure{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(failure));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The cached statements stay valid, as they point to the same database handle, which only changes
// owner.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Statements hold the connection open; finalise ours first. close_v2 waits for any a caller
  // still holds instead of failing.
  cache_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::error() const {
  return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

// Compiles only the first statement in the text. White space or a comment alone compiles to a null
// handle without an SQLite error, so that case is reported here.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* handle = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  if (handle == nullptr) {
    return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  }
  return Statement(handle, db_);
}

// Compiles a text once and reuses it, with the exact SQL as key. Asking for the same text while an
// earlier result is alive gives the same statement, so its bindings and position are shared; let
// the first one go before asking again.
Result<CachedStatement> Connection::cached(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    auto statement = prepare(sql);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    found =
        cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*statement))).first;
  }
  return CachedStatement(*found->second);
}

// Each statement is compiled only after the one before it has run, so it can use a table created
// earlier in the batch. The first failure ends the run, and what ran before stays unless the batch
// opened a transaction.
Result<void> Connection::run_batch(std::string_view sql) {
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &handle, &tail) != SQLITE_OK) {
      return std::unexpected(error());
    }
    next = tail;
    if (handle == nullptr) {
      continue; // white space or a comment after the last statement
    }
    if (auto done = Statement(handle, db_).run(); !done) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

// Counts the rows of the latest finished INSERT, UPDATE or DELETE. Other statements do not set it
// to zero, so read it straight after the one that matters.
int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

} // namespace lanternix::core::sqlite
