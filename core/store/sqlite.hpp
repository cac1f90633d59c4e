// A thin owner of SQLite's C handles: one connection, prepared statements with bound parameters,
// stepping and typed column reads, every failure returned as a value with SQLite's own text.
//
// Nothing here locks: the connection is opened without SQLite's own serialisation and its one
// user (`Store`) serialises every use. Statement text never carries values; they are bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lanternix::core::sqlite {

struct Error {
  int code = 0;        // SQLite's extended result code, or 0 for a failure of ours
  std::string message; // SQLite's description, as the user sees it in "local store: {}"
};

template <typename T> using Result = std::expected<T, Error>;

// Column storage classes as SQLite reports them for the current row.
enum class ColumnType { integer, real, text, blob, null };

class Statement {
public:
  Statement() = default;
  Statement(sqlite3_stmt* handle, sqlite3* db) : handle_(handle), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // binding: positions count from 1, as in the statement's "?" or "?N"
  int parameter_count() const;
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, int64_t number);
  Result<void> bind(int index, int number) { return bind(index, static_cast<int64_t>(number)); }
  Result<void> bind(int index, bool flag) {
    return bind(index, static_cast<int64_t>(flag ? 1 : 0));
  }
  Result<void> bind(int index, std::nullopt_t);
  template <typename T> Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the values to positions 1, 2, ... in order.
  template <typename... Args> Result<void> bind_all(const Args&... args) {
    [[maybe_unused]] int index = 0;
    Result<void> out;
    ((out = out ? bind(++index, args) : out), ...);
    return out;
  }

  // stepping: true while a row is available, false once the statement is done
  Result<bool> step();
  // Steps to the end; for statements that return no rows.
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // reading the current row; strict reads fail on another storage class
  int column_count() const;
  ColumnType column_type(int index) const;
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_opt_text(int index) const;
  Result<int64_t> column_int(int index) const;
  Result<std::optional<int64_t>> column_opt_int(int index) const;
  // SQLite's own conversion to text, whatever the storage class (null gives "").
  std::string column_as_text(int index) const;

private:
  Error error() const;
  Error type_error(int index, std::string_view wanted) const;

  sqlite3_stmt* handle_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Reads the columns of one row left to right, keeping the first failure for `finish`. Members
// of a braced initialiser are evaluated in order, so `Row{reader.text(), reader.integer()}` reads
// columns 0 and 1.
class RowReader {
public:
  explicit RowReader(const Statement& row) : row_(row) {}
  std::string text() { return take(row_.column_text(next_++), std::string()); }
  std::optional<std::string> opt_text() {
    return take(row_.column_opt_text(next_++), std::optional<std::string>());
  }
  int64_t integer() { return take(row_.column_int(next_++), int64_t{0}); }
  std::optional<int64_t> opt_integer() {
    return take(row_.column_opt_int(next_++), std::optional<int64_t>());
  }
  template <typename T> Result<T> finish(T value) {
    if (error_) {
      return std::unexpected(std::move(*error_));
    }
    return value;
  }

private:
  template <typename T> T take(Result<T> read, T fallback) {
    if (read) {
      return std::move(*read);
    }
    if (!error_) {
      error_ = std::move(read.error());
    }
    return fallback;
  }

  const Statement& row_;
  int next_ = 0;
  std::optional<Error> error_;
};

// A statement of the connection's cache, reset and cleared of its bindings when released.
class CachedStatement {
public:
  explicit CachedStatement(Statement& statement) : statement_(&statement) {}
  CachedStatement(CachedStatement&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();
  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

private:
  Statement* statement_;
};

class Connection {
public:
  // Opens read-write, creating the file, URI names allowed, without SQLite's own mutex, with
  // extended result codes.
  static Result<Connection> open(const std::filesystem::path& file);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<void> set_busy_timeout(int milliseconds);
  Result<Statement> prepare(std::string_view sql);
  // The statement from the connection's cache, prepared on first use.
  Result<CachedStatement> cached(std::string_view sql);
  // Runs every statement of a batch that binds nothing, in order.
  Result<void> run_batch(std::string_view sql);
  // Prepares, binds the values in order and steps to the end; answers the rows changed.
  template <typename... Args> Result<int64_t> execute(std::string_view sql, const Args&... args) {
    auto statement = cached(sql);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    if (auto bound = (*statement)->bind_all(args...); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto done = (*statement)->run(); !done) {
      return std::unexpected(done.error());
    }
    return changes();
  }
  int64_t changes() const;
  sqlite3* handle() const { return db_; }

private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error error() const;
  void close();

  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

} // namespace lanternix::core::sqlite
