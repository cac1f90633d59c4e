/*
 * Brings the store's SQLite file into a usable state and picks the connection for a read. Opening
 * runs in a fixed order: the file mode is narrowed, the connection opened, the busy timeout set,
 * the schema batch run, and last the missing columns added to the tables the batch guarantees. A
 * failure at the connection or any later step ends the opening with the error's message, and no
 * Store comes to exist. Read connections are opened later from the same path, one per slot as
 * reads need them, with the store's own connection as the fallback.
 */
#include "core/store/store.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace lanternix::core {

namespace fs = std::filesystem;

namespace {

// An existing table keeps the shape it has under IF NOT EXISTS, so a column added to a CREATE here
// would reach new files only; it belongs in `migrations()`. Columns listed there, such as
// chats.title, are absent here, and a new file gets them by ALTER as well. WAL mode stays with the
// file, while synchronous holds only for the connection that runs this.
constexpr std::string_view batch = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  team INTEGER NOT NULL,
  data TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS envs (
  ws TEXT NOT NULL,
  id TEXT NOT NULL,
  data TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ws, id)
);
CREATE TABLE IF NOT EXISTS objects (
  ws TEXT NOT NULL,
  id TEXT NOT NULL,
  env_id TEXT NOT NULL,
  type TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  sealed_read TEXT,
  sealed_write TEXT,
  version INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT,
  updated_by TEXT,
  PRIMARY KEY (ws, id)
);
CREATE TABLE IF NOT EXISTS keys (
  ws TEXT NOT NULL,
  env_id TEXT NOT NULL,
  slot TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  enc TEXT NOT NULL,
  PRIMARY KEY (ws, env_id, slot, epoch)
);
CREATE TABLE IF NOT EXISTS secrets (
  k TEXT PRIMARY KEY,
  enc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS history (
  id TEXT PRIMARY KEY,
  ws TEXT,
  at TEXT,
  conn_id TEXT,
  db TEXT,
  statement TEXT,
  source TEXT,
  ok INTEGER,
  rows INTEGER,
  elapsed_ms INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS history_at ON history (ws, at);
CREATE TABLE IF NOT EXISTS chats (
  tab_id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  session_id TEXT,
  api_history TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS tabs (
  ws TEXT PRIMARY KEY,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_tokens (
  id TEXT PRIMARY KEY,
  hash TEXT UNIQUE NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pins (
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  fp TEXT NOT NULL,
  PRIMARY KEY (kind, target)
);
CREATE TABLE IF NOT EXISTS audit_outbox (
  id TEXT PRIMARY KEY,
  ws TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pairing_nonces (
  pairing_id TEXT PRIMARY KEY,
  ws TEXT NOT NULL,
  nonce TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS custom_models (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_grants (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  ws_id TEXT NOT NULL,
  data TEXT NOT NULL,
  UNIQUE (client_id, ws_id)
);
)sql";

struct AddedColumn {
  std::string_view name;
  // Follows the name in ADD COLUMN. SQLite refuses a NOT NULL column without a non-null default on
  // a table that has rows; with DEFAULT 0, chats already stored read as not pinned.
  std::string_view declaration;
};

struct TableMigration {
  std::string_view table;
  std::vector<AddedColumn> columns;
};

// The table name and the declarations are fixed texts of ours, never outside input; ALTER TABLE
// cannot bind them as parameters.
const std::array<TableMigration, 3>& migrations() {
  static const std::array<TableMigration, 3> list{{
      {"chats",
       {{"title", "TEXT"},
        {"pinned", "INTEGER NOT NULL DEFAULT 0"},
        {"archived", "INTEGER NOT NULL DEFAULT 0"},
        {"model", "TEXT"},
        {"created_at", "TEXT"},
        {"auth_identity", "TEXT"},
        {"model_ref", "TEXT"}}},
      {"history", {{"screen", "TEXT"}, {"approved_on", "TEXT"}}},
      {"objects", {{"meta", "TEXT"}}},
  }};
  return list;
}

// An unknown table is no error to table_info: it gives no rows and so an empty set, and the
// failure shows only when the ALTER runs.
sqlite::Result<std::set<std::string>> column_names(sqlite::Connection& connection,
                                                   std::string_view table) {
  auto statement = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!statement) {
    return std::unexpected(statement.error());
  }
  std::set<std::string> names;
  while (true) {
    auto row = statement->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return names;
    }
    // In a table_info row column 0 is the position and column 1 the name.
    auto name = statement->column_text(1);
    if (!name) {
      return std::unexpected(name.error());
    }
    names.insert(std::move(*name));
  }
}

// SQLite gives the write-ahead log and shared-memory files the mode of the database file when it
// creates them, so the file must be private before the first open. A process-wide umask would
// also narrow files that other threads create meanwhile, and a chmod after the fact leaves a
// window in which others can open them. Files left by an older version are narrowed too.
void make_private(const fs::path& file) {
  // O_EXCL makes this fail on an existing file, which the loop below then narrows. The descriptor
  // is closed before SQLite opens the file, because closing one later would drop the POSIX locks
  // the process holds on it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    // += joins the suffix to the file name, giving lanternix.sqlite-wal beside the database, where
    // /= would name a child of it. chmod creates nothing, so an absent file stays absent.
    fs::path path = file;
    path += suffix;
    // A file we cannot narrow (another owner) is left to SQLite's open to judge.
    ::chmod(path.c_str(), 0600);
  }
}

} // namespace

StoreLock Store::read_lock() {
  Readers& readers = *readers_;
  std::unique_lock<std::mutex> guard;
  std::size_t slot = 0;
  for (; slot < Readers::count; ++slot) {
    // A failed try leaves a guard that owns nothing, and the next slot is tried.
    guard = std::unique_lock(readers.mutexes[slot], std::try_to_lock);
    if (guard.owns_lock()) {
      break;
    }
  }
  if (!guard.owns_lock()) {
    // With each slot busy the counter spreads the waiting: a value of 4 gives 4 % 3, slot 1.
    slot = readers.next.fetch_add(1) % Readers::count;
    guard = std::unique_lock(readers.mutexes[slot]);
  }
  sqlite::Connection& reader = readers.connections[slot];
  // Checked under the slot's mutex, so two threads cannot open the same slot.
  if (reader.handle() == nullptr) {
    auto opened = sqlite::Connection::open(file_);
    // The store's own connection is opened already: a reader that cannot open (no descriptor
    // left, say) leaves the read to it.
    if (!opened || !opened->set_busy_timeout(5000) || !opened->run_batch("PRAGMA query_only = 1")) {
      // The slot's mutex is still held while this waits for the store mutex, so code that holds
      // `lock()` must not start a read through here. The slot stays empty, and the next read that
      // lands on it tries to open again.
      return lock();
    }
    // Moved in only once the timeout and query_only are set, so a non-null handle means a
    // connection ready for reads.
    reader = std::move(*opened);
  }
  return StoreLock(std::move(guard), reader);
}

std::string_view schema_batch() {
  return batch;
}

// A second run finds the columns present and answers an empty list. Outside a transaction each
// ALTER commits by itself, so after a failure midway the next run goes on with the columns still
// missing.
sqlite::Result<std::vector<std::string>> migrate_columns(sqlite::Connection& connection) {
  std::vector<std::string> ran;
  for (const TableMigration& migration : migrations()) {
    auto present = column_names(connection, migration.table);
    if (!present) {
      return std::unexpected(present.error());
    }
    for (const AddedColumn& column : migration.columns) {
      if (present->contains(std::string(column.name))) {
        continue;
      }
      // For the second chats entry this gives "ALTER TABLE chats ADD COLUMN pinned INTEGER NOT
      // NULL DEFAULT 0".
      std::string alter = "ALTER TABLE " + std::string(migration.table) + " ADD COLUMN " +
                          std::string(column.name) + " " + std::string(column.declaration);
      if (auto done = connection.run_batch(alter); !done) {
        return std::unexpected(done.error());
      }
      ran.push_back(std::move(alter));
    }
  }
  return ran;
}

std::expected<Store, std::string> Store::open(const fs::path& data_dir) {
  fs::path file = data_dir / store_file_name;
  make_private(file);
  auto connection = sqlite::Connection::open(file);
  if (!connection) {
    return std::unexpected(connection.error().message);
  }
  // Set before the batch, which may have to wait for a lock another connection holds.
  if (auto done = connection->set_busy_timeout(5000); !done) {
    return std::unexpected(done.error().message);
  }
  if (auto done = connection->run_batch(batch); !done) {
    return std::unexpected(done.error().message);
  }
  if (auto done = migrate_columns(*connection); !done) {
    return std::unexpected(done.error().message);
  }
  return Store(std::move(file), std::move(*connection));
}

} // namespace lanternix::core
