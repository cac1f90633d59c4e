/*
 * Checks what opening a Store does to the database file: its tables, columns, index, journal
 * settings and file modes, for a new folder and for files that already exist. Opening creates what
 * a new store needs and adds the columns an older file lacks; migrate_columns can also be run
 * directly and returns the statements it executed. Where a file has to be changed without being
 * brought up to date, the tests use a bare sqlite::Connection. The last test turns to read_query,
 * which reads beside an open write transaction.
 */
#include "core/store/store.hpp"
#include "testing/harness/temp_dir.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace lanternix::core {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares directly with values such as 0600. If
// stat fails, the zeroed struct gives 0 in addition to the reported failure.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::vector<std::string> texts(Store& store, std::string_view sql) {
  auto rows = store.query(sql, [](const sqlite::Statement& row) {
    return sqlite::Result<std::string>(row.column_as_text(0));
  });
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
  return rows ? *rows : std::vector<std::string>{};
}

std::vector<std::string> columns(Store& store, std::string_view table) {
  auto rows = store.query(
      "SELECT name FROM pragma_table_info(?) ORDER BY cid",
      [](const sqlite::Statement& row) { return row.column_text(0); }, table);
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

TEST(StoreSchema, FreshStoreHasEveryTableTheIndexWalAndAPrivateFile) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store) << store.error();

  auto tables = texts(*store, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  // Sorted by name like the query, and compared whole: a new table must be added here in its
  // alphabetical place.
  std::vector<std::string> expected{
      "audit_outbox",   "chats", "custom_models", "envs",       "history",
      "keys",           "kv",    "mcp_grants",    "mcp_tokens", "objects",
      "pairing_nonces", "pins",  "secrets",       "tabs",       "workspaces"};
  EXPECT_EQ(tables, expected);
  EXPECT_EQ(
      texts(*store,
            "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = 'history_at'"),
      std::vector<std::string>{"history"});
  // Column order matters in an index: with ws first, one workspace's rows can be found and read in
  // order of at.
  EXPECT_EQ(texts(*store, "SELECT name FROM pragma_index_info('history_at') ORDER BY seqno"),
            (std::vector<std::string>{"ws", "at"}));
  EXPECT_EQ(texts(*store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(texts(*store, "PRAGMA synchronous"), std::vector<std::string>{"1"}); // NORMAL
  EXPECT_EQ(columns(*store, "chats"),
            (std::vector<std::string>{"tab_id", "data", "session_id", "api_history", "updated_at",
                                      "title", "pinned", "archived", "model", "created_at",
                                      "auth_identity", "model_ref"}));
  // ALTER TABLE ADD COLUMN appends, so a new store must also end with the same column as a
  // migrated one for the orders to agree.
  EXPECT_EQ(columns(*store, "history").back(), "approved_on");
  EXPECT_EQ(columns(*store, "objects").back(), "meta");

  // The log and shared-memory files exist while the store is open and after a write.
  ASSERT_TRUE(store->execute("INSERT INTO kv (k, v) VALUES ('a', '1')"));
  // SQLite names its side files by adding -wal and -shm to the database name. They can hold
  // recently written data, so they need the same narrow mode as the main file.
  fs::path file = dir.path() / "lanternix.sqlite";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(fs::path(file.string() + "-wal")), 0600u);
  EXPECT_EQ(mode_of(fs::path(file.string() + "-shm")), 0600u);
}

TEST(StoreSchema, AnOpenFileIsNarrowedAndReopeningChangesNothing) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  fs::path file = dir.path() / "lanternix.sqlite";
  {
    // This store is closed at the end of the block, so the mode is changed and the file opened
    // again with no connection left from here.
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->execute("INSERT INTO kv (k, v) VALUES ('kept', '\"yes\"')"));
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(mode_of(file), 0600u);
  // The lock is a temporary that ends with this statement, so the query further down can take the
  // store again. Nothing is left to migrate because opening has already done it.
  auto ran = migrate_columns(*store->lock());
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->empty());
  EXPECT_EQ(texts(*store, "SELECT v FROM kv WHERE k = 'kept'"),
            std::vector<std::string>{"\"yes\""});
}

TEST(StoreSchema, AnOlderStoreGainsTheMigratedColumnsAndKeepsItsRows) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  {
    // A bare connection creates no tables of its own, so the file holds exactly the older layout
    // written below. It is closed before the store opens the same file.
    auto old = sqlite::Connection::open(dir.path() / "lanternix.sqlite");
    ASSERT_TRUE(old);
    // Compared with the current layout, chats ends at updated_at, history has no screen and
    // objects has no meta. One row in each table shows that migration alters the tables in place
    // and does not rebuild them empty.
    ASSERT_TRUE(
        old->run_batch("CREATE TABLE chats (tab_id TEXT PRIMARY KEY, data TEXT NOT NULL, "
                       "session_id TEXT, api_history TEXT, "
                       "updated_at TEXT);"
                       "INSERT INTO chats (tab_id, data) VALUES ('t1', '[1]');"
                       "CREATE TABLE history (id TEXT PRIMARY KEY, ws TEXT, at TEXT, conn_id TEXT, "
                       "db TEXT, statement TEXT, "
                       "source TEXT, ok INTEGER, rows INTEGER, elapsed_ms INTEGER, error TEXT);"
                       "INSERT INTO history (id, ws) VALUES ('h1', 'personal');"
                       "CREATE TABLE objects (ws TEXT NOT NULL, id TEXT NOT NULL, env_id TEXT NOT "
                       "NULL, type TEXT NOT NULL, "
                       "epoch INTEGER NOT NULL, sealed_read TEXT, sealed_write TEXT, version "
                       "INTEGER NOT NULL DEFAULT 0, "
                       "deleted INTEGER NOT NULL DEFAULT 0, updated_at TEXT, updated_by TEXT, "
                       "PRIMARY KEY (ws, id));"
                       "INSERT INTO objects (ws, id, env_id, type, epoch) VALUES ('personal', "
                       "'o1', 'e1', 'conn', 1);"));
  }
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store) << store.error();
  // Rows from before the migration get 0 for pinned and archived and NULL for title. Joining text
  // with NULL gives NULL in SQL, so coalesce is needed to keep the rest of the line visible.
  EXPECT_EQ(
      texts(*store,
            "SELECT data || '|' || pinned || '|' || archived || '|' || coalesce(title, 'null') "
            "FROM chats WHERE tab_id = 't1'"),
      std::vector<std::string>{"[1]|0|0|null"});
  EXPECT_EQ(texts(*store, "SELECT ws || '|' || coalesce(screen, 'null') FROM history"),
            std::vector<std::string>{"personal|null"});
  EXPECT_EQ(texts(*store, "SELECT id || '|' || coalesce(meta, 'null') FROM objects"),
            std::vector<std::string>{"o1|null"});
}

TEST(StoreSchema, OneMissingColumnGivesExactlyOneAlter) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  {
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
  }
  // Opened without Store::open, which would itself put the dropped column back before
  // migrate_columns could be observed.
  auto connection = sqlite::Connection::open(dir.path() / "lanternix.sqlite");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->run_batch("ALTER TABLE chats DROP COLUMN model_ref"));
  auto ran = migrate_columns(*connection);
  ASSERT_TRUE(ran) << ran.error().message;
  // The whole list is compared, so a needless ALTER for a column that is still there would fail
  // the test too.
  EXPECT_EQ(*ran, std::vector<std::string>{"ALTER TABLE chats ADD COLUMN model_ref TEXT"});
}

TEST(StoreSchema, AStoreThatCannotBeOpenedIsAnErrorWithSqlitesText) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  // A folder in the place of the database file makes the open fail whatever the permissions of the
  // user running the test.
  fs::create_directory(dir.path() / "lanternix.sqlite");
  auto store = Store::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_FALSE(store.error().empty());
}

// The request path's reads go to read connections: one runs while the store's own connection
// holds a write transaction open (on this very thread, which would wait for ever on the store
// mutex), sees only what was committed, and sees a commit at its next statement.
TEST(StoreSchema, AReadConnectionReadsWhatWasCommittedWhileAWriterHoldsTheStore) {
  auto dir = testing::TempDir::create("lanternix-core-").value();
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->execute("INSERT INTO kv (k, v) VALUES ('before', '1')"));
  // Goes through read_query, so it can be called while this thread holds the store lock.
  auto keys = [&] {
    auto rows = store->read_query("SELECT k FROM kv ORDER BY k",
                                  [](const sqlite::Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    return rows ? *rows : std::vector<std::string>{};
  };
  {
    auto writing = store->lock();
    // IMMEDIATE takes SQLite's write lock at once and not at the first write. Under WAL a reader
    // still sees the last committed state, so the keys are before alone until COMMIT, then before
    // and during.
    ASSERT_TRUE(writing->execute("BEGIN IMMEDIATE"));
    ASSERT_TRUE(writing->execute("INSERT INTO kv (k, v) VALUES ('during', '2')"));
    EXPECT_EQ(keys(), std::vector<std::string>{"before"});
    ASSERT_TRUE(writing->execute("COMMIT"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"before", "during"}));
  }
  // Comes after the block because execute on the store needs the lock that writing held.
  ASSERT_TRUE(store->execute("DELETE FROM kv WHERE k = 'before'"));
  EXPECT_EQ(keys(), std::vector<std::string>{"during"});
}

} // namespace
} // namespace lanternix::core
