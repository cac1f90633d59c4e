/*
 * Checks the record helpers on top of a Store: chats, tabs, environments, grants, the audit outbox
 * and the row readers. The fixture opens a new store in a temporary folder for each test, and the
 * tests plant or inspect rows with plain SQL where a helper would hide the detail. Across the
 * helpers, an absent row is a success with an empty result, while a failing statement or an
 * unreadable conversation is an error with a code and a message.
 */
#include "core/store/records.hpp"
#include "testing/harness/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace lanternix::core {
namespace {

namespace json = boost::json;

class StoreRecords : public ::testing::Test {
protected:
  // A fatal failure here keeps googletest from running the test body, so store() is not used on an
  // empty optional.
  void SetUp() override {
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }
  Store& store() { return *store_; }
  std::string text(std::string_view sql) {
    auto rows = store().query(sql, [](const sqlite::Statement& row) {
      return sqlite::Result<std::string>(row.column_as_text(0));
    });
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? rows->front() : std::string("<none>");
  }

private:
  // Declared before store_, because members are destroyed in reverse and the store must close
  // before its folder goes.
  testing::TempDir dir_ = testing::TempDir::create("lanternix-core-").value();
  std::optional<Store> store_;
};

TEST_F(StoreRecords, ChatSavesKeepTheSessionHistoryAndFirstSaveTime) {
  ASSERT_TRUE(save_chat(store(), "tab1", json::array{"hello"}, std::string("s1"), json::array{1}));
  std::string created = text("SELECT created_at FROM chats");
  // Passing nullopt means keep what is stored, not clear it: the session s1 and the history [1]
  // from the first save are expected back below.
  ASSERT_TRUE(
      save_chat(store(), "tab1", json::array{"hello", "again"}, std::nullopt, std::nullopt));
  auto chat = load_chat(store(), "tab1");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->messages, (json::array{"hello", "again"}));
  EXPECT_EQ(chat->session_id, "s1");
  EXPECT_EQ(chat->api_history, json::array{1});
  EXPECT_EQ(text("SELECT created_at FROM chats"), created);
  EXPECT_TRUE(created.ends_with("+00:00"));

  // A tab that was never saved loads as an empty chat and not as an error.
  auto missing = load_chat(store(), "never");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->messages.empty());
  EXPECT_FALSE(missing->session_id);
}

TEST_F(StoreRecords, AConversationThatDoesNotReadIsAnErrorNotAnEmptyChat) {
  // An empty list here would be written back by the next save, losing the conversation.
  for (std::string_view data : {"not json", "{\"a\":1}"}) {
    // Plain SQL puts in text that save_chat would not write. The second value is valid JSON but
    // not an array, and is refused just the same.
    ASSERT_TRUE(store().execute(
        "INSERT OR REPLACE INTO chats (tab_id, data, session_id) VALUES ('t', ?, 's')", data));
    auto chat = load_chat(store(), "t");
    ASSERT_FALSE(chat) << data;
    EXPECT_EQ(chat.error().code, "bad_request");
    EXPECT_TRUE(chat.error().message.starts_with("invalid data: chats.data"))
        << chat.error().message;
  }
  // The messages are readable now, so the failure comes from api_history alone.
  ASSERT_TRUE(store().execute("UPDATE chats SET data = '[]', api_history = 'nope'"));
  EXPECT_FALSE(load_chat(store(), "t"));
}

TEST_F(StoreRecords, StoreFailuresReachTheCaller) {
  // Removing the table makes the next statement fail inside SQLite, whose text then follows the
  // prefix "local store: ".
  ASSERT_TRUE(store().execute("DROP TABLE chats"));
  auto saved = save_chat(store(), "t", json::array{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "local store: no such table: chats");
  auto loaded = load_chat(store(), "t");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, "internal");
  ASSERT_TRUE(store().execute("DROP TABLE tabs"));
  EXPECT_FALSE(tabs_load(store(), "personal"));
}

TEST_F(StoreRecords, TabsEnvironmentsGrantsAndAudit) {
  // Two layers: the call succeeded, and the optional inside it is empty because nothing was saved
  // under this name.
  auto none = tabs_load(store(), "personal");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(tabs_save(store(), "personal#screen:s1", "{\"tabs\":[]}"));
  EXPECT_EQ(tabs_load(store(), "personal#screen:s1").value(), "{\"tabs\":[]}");

  EnvRec env{"e1", "Prod", true, false, "schema", 2, 7};
  ASSERT_TRUE(upsert_env(store(), "ws", env));
  EXPECT_EQ(
      text("SELECT data FROM envs"),
      R"({"id":"e1","name":"Prod","protected":true,"requireTls":false,"aiPolicy":"schema","order":2,"version":7})");
  // Saving an environment again brings back a row marked as deleted; the result 0|7 is the cleared
  // flag and the record's own version.
  ASSERT_TRUE(store().execute("UPDATE envs SET deleted = 1"));
  ASSERT_TRUE(upsert_env(store(), "ws", env));
  EXPECT_EQ(text("SELECT deleted || '|' || version FROM envs"), "0|7");

  // A grant without a clientId is stored with an empty client_id column.
  ASSERT_TRUE(upsert_grant(
      store(), json::parse(R"({"id":"g1","workspaceId":"ws","state":"allowed"})").as_object()));
  EXPECT_EQ(text("SELECT '[' || client_id || ']' || ws_id FROM mcp_grants"), "[]ws");
  // For an id that exists only the data is replaced: client_id stays empty and ws_id stays ws,
  // although the new JSON says c and other.
  ASSERT_TRUE(upsert_grant(
      store(), json::parse(R"({"id":"g1","clientId":"c","workspaceId":"other"})").as_object()));
  EXPECT_EQ(text("SELECT '[' || client_id || ']' || ws_id || data FROM mcp_grants"),
            R"([]ws{"id":"g1","clientId":"c","workspaceId":"other"})");
  // The id is new, but the client and workspace columns equal those still held by g1, so the
  // insert is refused.
  auto clash = upsert_grant(store(), json::parse(R"({"id":"g2","workspaceId":"ws"})").as_object());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, "internal");

  // The space after the colon is gone when the row is read back, since the value is stored as
  // compact JSON and not as the text it was parsed from.
  ASSERT_TRUE(queue_audit(store(), "a1", "ws", json::parse(R"({"kind": "run"})")));
  auto rows = store().query(audit_outbox_batch_sql, audit_outbox_rows);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().data, R"({"kind":"run"})");
}

TEST_F(StoreRecords, QueryDocsSkipsRowsThatAreNotJson) {
  for (std::string_view data : {"{\"n\":1}", "oops", "{\"n\":3}"}) {
    ASSERT_TRUE(store().execute("INSERT INTO custom_models (id, data) VALUES (?, ?)",
                                std::string(data), data));
  }
  // The unreadable middle row is left out and the others keep their order, so one bad row does not
  // cost the whole list.
  auto docs = query_docs(store(), "SELECT data FROM custom_models ORDER BY rowid", {});
  ASSERT_TRUE(docs);
  EXPECT_EQ(*docs, (std::vector<json::value>{json::parse("{\"n\":1}"), json::parse("{\"n\":3}")}));
  // The statement has a placeholder but no value is bound to it; that is an error, unlike an
  // unreadable row.
  auto wrong = query_docs(store(), "SELECT data FROM envs WHERE ws = ? AND deleted = 0", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "internal");
}

TEST_F(StoreRecords, RowReadersFailOnAColumnOfAnotherType) {
  ASSERT_TRUE(store().execute("INSERT INTO objects (ws, id, env_id, type, epoch, meta) VALUES "
                              "('w', 'o', 'e', 't', 3, 'm')"));
  // collect_object_rows takes columns by position, so the order in this SELECT must match what it
  // expects. The two sealed columns were never set and read as empty optionals.
  auto rows = store().query(
      "SELECT id, env_id, type, epoch, sealed_read, sealed_write, version, updated_at, meta FROM "
      "objects WHERE ws = ? AND deleted = 0",
      collect_object_rows, "w");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().epoch, 3);
  EXPECT_FALSE(rows->front().sealed_read);
  EXPECT_EQ(rows->front().meta, "m");
  // The text 'x' stands in the place of epoch; it is not converted, and one such row fails the
  // whole query.
  auto bad = store().query("SELECT id, env_id, type, 'x', sealed_read, sealed_write, version, "
                           "updated_at, meta FROM objects",
                           collect_object_rows);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("expected INTEGER"), std::string::npos) << bad.error().message;

  // A null under the first spelling counts as absent, so the second spelling supplies 4.
  json::object record = json::parse(R"({"teamEpoch":null,"team_epoch":4})").as_object();
  EXPECT_EQ(field_either(record, "teamEpoch", "team_epoch"), 4);
  EXPECT_TRUE(field_either(record, "x", "y").is_null());
}

} // namespace
} // namespace lanternix::core
