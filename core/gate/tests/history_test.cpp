// History rows of judged statements: every column as recorded, the workspace of the caller's
// scope, the screens as JSON, a failed insert reported instead of dropped, and the rows written
// off the caller's path reaching the listing and the stopped core's store, in order.
#include "core/core_stop.hpp"
#include "core/gate/history.hpp"
#include "core/tests/core_fixture.hpp"

#include <regex>
#include <thread>

using namespace lanternix::core;

namespace {

struct HistoryTest : test::CoreFixture {
  // A refused write with database, row count and elapsed time left unset, so the tests see what is
  // stored for them: NULL, NULL and 0.
  HistoryEntry refused() {
    HistoryEntry entry;
    entry.env = EnvRec{"e1", "prod", true};
    entry.conn_id = "c1";
    entry.conn_name = "orders";
    entry.statement = "DELETE FROM t";
    entry.result = "rejected";
    entry.reason = "Read-only access";
    entry.kind = "write";
    return entry;
  }

  // Joins the columns of each row with "|", oldest row first. IFNULL turns a null into the word
  // NULL, which keeps it apart from an empty text.
  std::vector<std::string> rows() {
    return core->store
        .query("SELECT id, ws, at, conn_id, IFNULL(db, 'NULL'), statement, source, ok, "
               "IFNULL(rows, 'NULL'), elapsed_ms, IFNULL(error, 'NULL'), IFNULL(screen, 'NULL'), "
               "IFNULL(approved_on, 'NULL') FROM history ORDER BY rowid",
               [](const sqlite::Statement& row) -> sqlite::Result<std::string> {
                 std::string line;
                 // The 13 has to match the number of columns in the SELECT above; a column added
                 // there stays out of the comparison until this grows too.
                 for (int column = 0; column < 13; ++column) {
                   line += (column ? "|" : "") + row.column_as_text(column);
                 }
                 return line;
               })
        .value();
  }
};

TEST_F(HistoryTest, RecordsEveryColumnInTheScopesWorkspace) {
  RunOrigin origin;
  origin.source = RunSource::mcp;
  origin.screen = ScreenRef{"s1", "Ann's iPad", "ios"};
  // No platform here: the stored JSON then leaves the key out instead of writing null, as the
  // expected text below shows.
  origin.approved_on = ScreenRef{"s2", "Tab", std::nullopt};
  RequestScope scope;
  scope.workspace = "personal";
  auto id = record_history(*core, scope, origin, refused());
  ASSERT_TRUE(id.has_value()) << id.error().message;

  HistoryEntry ran = refused();
  ran.db = "app";
  ran.result = "ok";
  ran.reason = std::nullopt;
  ran.rows = 12;
  ran.elapsed_ms = 34;
  // A default origin is recorded with the source "ui" and with no screens.
  auto second = record_history(*core, scope, RunOrigin{}, ran);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *id);

  auto lines = rows();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch at;
  // The time can't be foreseen, so its form is checked and the captured text is put back into the
  // expected line. The bars on both sides make the match cover a whole column.
  ASSERT_TRUE(std::regex_search(lines[0], at,
                                std::regex(R"(\|(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\|)")))
      << lines[0];
  EXPECT_EQ(lines[0], *id + "|personal|" + at[1].str() +
                          "|c1|NULL|DELETE FROM t|mcp|0|NULL|0|Read-only access|"
                          R"({"id":"s1","name":"Ann's iPad","platform":"ios"}|)"
                          R"({"id":"s2","name":"Tab"})");
  // Compared from the connection id onwards, because the id and time before it change with each
  // run. The null reason of a successful run ends up as a NULL error.
  EXPECT_EQ(lines[1].substr(lines[1].find("|c1|")),
            "|c1|app|DELETE FROM t|ui|1|12|34|NULL|NULL|NULL");
  // The id is a lower-case random UUID: the 4 marks the version and one of 8, 9, a or b the
  // variant.
  EXPECT_TRUE(
      std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       "[0-9a-f]{12}")));
  // A personal workspace audits nothing.
  EXPECT_TRUE(core->store
                  .query("SELECT id FROM audit_outbox",
                         [](const sqlite::Statement& row) { return row.column_text(0); })
                  ->empty());
}

TEST_F(HistoryTest, AFailedInsertIsTheCallersError) {
  // Lets the local store fail on purpose: each insert into history aborts with this text.
  ASSERT_TRUE(core->store.execute("CREATE TRIGGER history_full BEFORE INSERT ON history "
                                  "BEGIN SELECT RAISE(ABORT, 'history is full'); END"));
  auto id = record_history(*core, RequestScope{}, RunOrigin{}, refused());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code, "internal");
  // The message is the store's own text behind a fixed prefix. Unlike record_history_or_log, this
  // call hands the failure to its caller.
  EXPECT_EQ(id.error().message, "local store: history is full");
}

TEST_F(HistoryTest, RowsWrittenLaterReachTheListingAndTheStoppedCoresStore) {
  RequestScope scope;
  scope.workspace = "personal";
  // From many threads at once, as the calls of many clients record theirs.
  constexpr int threads = 4;
  // 4 threads with 25 rows each make 100, well under the limit of 500 asked for below, so the
  // listing can't hide a lost row behind its own cut.
  constexpr int each = 25;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    // The lambda captures by reference, so the threads have to be joined before scope and the
    // fixture's core go away.
    callers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        // The id comes back at once, even though the row may be written later.
        EXPECT_FALSE(record_history_or_log(*core, scope, RunOrigin{}, refused()).empty());
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  // No flush is asked for here: the listing itself has to account for rows that were still waiting
  // to be written.
  const auto listed = boost::json::parse(call("history.list", R"({"limit":500})"));
  const auto& entries = listed.at("result").as_array();
  ASSERT_EQ(entries.size(), std::size_t{threads * each});
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // Newest first. Equal times are allowed because rows can share a millisecond, and the
    // fixed-width UTC format makes comparing texts the same as comparing times.
    EXPECT_GE(entries[i - 1].at("at").as_string(), entries[i].at("at").as_string());
  }

  // Recorded right before the stop, so the row may still be waiting when stop_core begins; the
  // stop has to write it out instead of dropping it.
  const std::string last = record_history_or_log(*core, scope, RunOrigin{}, refused());
  boost::asio::co_spawn(pool, stop_core(core), boost::asio::use_future).get();
  // The stopped core's store can still be queried, as `core` keeps the object alive until the
  // reset below.
  auto found = core->store.query(
      "SELECT id FROM history WHERE id = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, last);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{last});
  core.reset(); // stopped already
}

TEST(HistoryTime, HasThreeFractionalDigitsAndZ) {
  using namespace std::chrono;
  // 123999 microseconds would round to .124; the expected .123 shows that the digits below a
  // millisecond are cut off.
  const auto at =
      sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15) + seconds(30) + microseconds(123999);
  EXPECT_EQ(history_time_text(time_point_cast<system_clock::duration>(at)),
            "2025-03-01T08:15:30.123Z");
  // One second before the epoch must fall on the day before. Dividing towards zero would put it on
  // 1970-01-01 with a negative time of day.
  EXPECT_EQ(history_time_text(system_clock::time_point(seconds(-1))), "1969-12-31T23:59:59.000Z");
}

} // namespace
