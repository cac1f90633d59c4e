// core/store/: the local SQLite store and what is kept in it: the schema, typed settings (kv),
// record rows, sealed secrets and key slots, the vault key, signed role policies, Prefs and the
// saved pipeline record. It uses the core's errors and language and the base and seal libraries,
// never another family.
//
// The local store: the one SQLite connection of the process over `lanternix.sqlite`, opened with
// its schema brought up to date, and the locked access every statement goes through.
//
// Opening creates the file private to its owner before SQLite touches it, so the write-ahead log
// and shared-memory files SQLite creates beside it inherit that mode. The typed operations on the
// tables live in kv, secrets and records; this module owns only the connection and the schema.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/sqlite.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

inline constexpr std::string_view store_file_name = "lanternix.sqlite";

// The connection held under the store mutex for as long as this value lives.
class StoreLock {
public:
  StoreLock(std::mutex& mutex, sqlite::Connection& connection)
      : guard_(mutex), connection_(&connection) {}
  StoreLock(std::unique_lock<std::mutex> guard, sqlite::Connection& connection)
      : guard_(std::move(guard)), connection_(&connection) {}
  sqlite::Connection* operator->() const { return connection_; }
  sqlite::Connection& operator*() const { return *connection_; }

private:
  std::unique_lock<std::mutex> guard_;
  sqlite::Connection* connection_;
};

class Store {
public:
  // Opens (creating when missing) `lanternix.sqlite` in the data directory, runs the schema
  // batch and the column migrations. The error is SQLite's or the operating system's text.
  static std::expected<Store, std::string> open(const std::filesystem::path& data_dir);

  const std::filesystem::path& file() const { return file_; }

  // Counts the changes of the secrets table (every writer calls `secrets_changed` after its
  // statement), so that what a reader works out from a secret can be kept until a secret
  // changes: read the count before the secret, and keep the result only while the count stays.
  std::uint64_t secrets_version() const { return secrets_version_->load(); }
  void secrets_changed() { secrets_version_->fetch_add(1); }

  // Holds the store mutex; keep it for one statement (or one caller's transaction) only.
  StoreLock lock() { return StoreLock(*mutex_, connection_); }

  // One statement under the lock; answers the rows changed, or `store_error`.
  template <typename... Args> Rpc<int64_t> execute(std::string_view sql, const Args&... args) {
    auto locked = lock();
    auto changed = locked->execute(sql, args...);
    if (!changed) {
      return std::unexpected(store_error(changed.error().message));
    }
    return *changed;
  }

  // Every row of one query under the lock, each mapped by `read` (a function of the current row
  // giving `sqlite::Result<T>`); a row that does not read fails the query with `store_error`.
  template <typename Read, typename... Args>
  auto query(std::string_view sql, Read read, const Args&... args) {
    return query_on(lock(), sql, read, args...);
  }

  // `query` on a read connection of its own, for the reads on the path of every MCP request: it
  // waits neither for the store mutex nor for a writer's transaction (the write-ahead log lets it
  // read what was committed before it began), and the statement's end ends its read, so a write
  // committed before the next query is seen by it.
  template <typename Read, typename... Args>
  auto read_query(std::string_view sql, Read read, const Args&... args) {
    return query_on(read_lock(), sql, read, args...);
  }

private:
  Store(std::filesystem::path file, sqlite::Connection connection)
      : file_(std::move(file)), mutex_(std::make_unique<std::mutex>()),
        secrets_version_(std::make_unique<std::atomic<std::uint64_t>>(0)),
        connection_(std::move(connection)), readers_(std::make_unique<Readers>()) {}

  // Opened on first use; a slot whose connection cannot open hands out the store's own.
  struct Readers {
    static constexpr std::size_t count = 3;
    std::array<std::mutex, count> mutexes;
    std::array<sqlite::Connection, count> connections; // each under its mutex
    std::atomic<std::size_t> next{0};
  };
  // A free read connection, else the next one in turn, held for as long as the value lives.
  StoreLock read_lock();

  template <typename Read, typename... Args>
  static auto query_on(StoreLock locked, std::string_view sql, Read& read, const Args&... args)
      -> Rpc<
          std::vector<typename std::invoke_result_t<Read, const sqlite::Statement&>::value_type>> {
    using Row = typename std::invoke_result_t<Read, const sqlite::Statement&>::value_type;
    auto rows = collect<Row>(*locked, sql, read, args...);
    if (!rows) {
      return std::unexpected(store_error(rows.error().message));
    }
    return std::move(*rows);
  }

  template <typename Row, typename Read, typename... Args>
  static sqlite::Result<std::vector<Row>>
  collect(sqlite::Connection& connection, std::string_view sql, Read& read, const Args&... args) {
    auto statement = connection.cached(sql);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    if (auto bound = (*statement)->bind_all(args...); !bound) {
      return std::unexpected(bound.error());
    }
    std::vector<Row> rows;
    while (true) {
      auto more = (*statement)->step();
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        return rows;
      }
      auto row = read(**statement);
      if (!row) {
        return std::unexpected(row.error());
      }
      rows.push_back(std::move(*row));
    }
  }

  std::filesystem::path file_;
  std::unique_ptr<std::mutex> mutex_; // boxed so the store can be moved into `Core`
  std::unique_ptr<std::atomic<std::uint64_t>> secrets_version_; // boxed likewise
  sqlite::Connection connection_;
  // After the store's own connection, so they close first and it, the last, folds the log in.
  std::unique_ptr<Readers> readers_; // boxed likewise
};

// ---- schema, exposed for the store's own tests ----

// The batch that runs at every opening: journal, synchronous mode, tables and index.
std::string_view schema_batch();

// Adds the columns later versions introduced to chats, history and objects; answers the ALTER
// statements it ran, in order.
sqlite::Result<std::vector<std::string>> migrate_columns(sqlite::Connection& connection);

} // namespace lanternix::core
