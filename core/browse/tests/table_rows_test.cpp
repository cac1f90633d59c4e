// Table pages, chart data, plans and the history list: the statements a page builds from its
// parameters, then the requests against real PostgreSQL and MariaDB servers through the
// dispatcher and the write gate.
#include "core/browse/table_rows.hpp"
#include "core/browse/widget_data.hpp"
#include "core/tests/gate_fixture.hpp"

#include <boost/json/parse.hpp>

using namespace lanternix::core;
using lanternix::base::to_json_text;
using lanternix::engines::EngineKind;
using test::error_text;
namespace json = boost::json;

namespace {

std::string page_sql(EngineKind kind, const std::string& params, const std::string& table) {
  auto page = read_table_page(json::parse(params), kind, table);
  if (!page) {
    return page.error().code + ": " + page.error().message;
  }
  auto sql = table_page_sql(*page);
  if (!sql) {
    return engine_error_text(sql.error());
  }
  return *sql;
}

TEST(TablePageSql, BuildsQuotedStatementsFromThePageParameters) {
  const std::string filters =
      R"({"filters":[{"id":1,"on":true,"column":"name","op":"like","value":"a'b%"},)"
      R"({"column":"  ","op":"=","value":"skipped"},)"
      R"({"column":"id","op":"in","value":" 3, ,4,"},)"
      R"({"column":"x\"y","op":"between","value":"1","value2":"9"},)"
      R"({"column":"gone","op":"not_in","value":" , "},)"
      R"({"column":"note","op":"null"}],)"
      R"("sort":{"column":"id","desc":true},"limit":5000,"offset":40})";
  const struct {
    EngineKind kind;
    std::string params;
    std::string table;
    std::string sql;
  } cases[] = {
      {EngineKind::Postgres, filters, "users",
       "SELECT *\nFROM \"users\"\nWHERE CAST(\"name\" AS text) LIKE 'a''b%'\n  AND \"id\" IN "
       "('3', '4')\n  AND \"x\"\"y\" BETWEEN '1' AND '9'\n  AND \"note\" IS NULL\nORDER BY "
       "\"id\" DESC\nLIMIT 1000 OFFSET 40"},
      {EngineKind::Mysql, filters, "users",
       "SELECT *\nFROM `users`\nWHERE `name` LIKE 'a''b%'\n  AND `id` IN ('3', '4')\n  AND "
       "`x\"y` BETWEEN '1' AND '9'\n  AND `note` IS NULL\nORDER BY `id` DESC\nLIMIT 1000 "
       "OFFSET 40"},
      // limits: 0 is 1, a text or a negative number the default; offset 0 adds nothing
      {EngineKind::Postgres, R"({"limit":0,"offset":0})", "t", "SELECT *\nFROM \"t\"\nLIMIT 1"},
      {EngineKind::Postgres, R"({"limit":"5"})", "t", "SELECT *\nFROM \"t\"\nLIMIT 100"},
      {EngineKind::Postgres, R"({"limit":-3,"filters":null})", "t",
       "SELECT *\nFROM \"t\"\nLIMIT 100"},
      // schema prefixes, quotes inside names, sort directions that are not true
      {EngineKind::Postgres, R"({"schema":"public","sort":{"column":"id","desc":"yes"}})",
       "public.users", "SELECT *\nFROM \"public\".\"users\"\nORDER BY \"id\" ASC\nLIMIT 100"},
      {EngineKind::Postgres, R"({"schema":"","sort":"id"})", "public.users",
       "SELECT *\nFROM \"public.users\"\nLIMIT 100"},
      {EngineKind::Mysql, R"({"schema":"shop","filters":[{"column":"p","op":"=","value":"a\\b"}]})",
       "or`ders", "SELECT *\nFROM `or``ders`\nWHERE `p` = _utf8mb4 X'615c62'\nLIMIT 100"},
      // failures
      {EngineKind::Redis, "{}", "t", "unsupported: table data is for MySQL / PostgreSQL"},
      {EngineKind::Postgres, R"({"filters":[{"column":"a","op":"~"}]})", "t",
       "unknown filter operator ~"},
      {EngineKind::Postgres, R"({"filters":[{"column":"a","op":"=","value":"x\u0000"}]})", "t",
       "a filter value can't contain a NUL character"},
      {EngineKind::Postgres, R"({"filters":[{"column":"a"}]})", "t",
       "bad_request: missing field `op`"},
      {EngineKind::Postgres, R"({"filters":[{"column":"a","op":"=","value":5}]})", "t",
       "bad_request: invalid type: integer `5`, expected a string"},
      {EngineKind::Postgres, R"({"filters":{"column":"a"}})", "t",
       "bad_request: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_sql(c.kind, c.params, c.table), c.sql) << c.params;
  }
}

TEST(TablePageSql, CountsTheSameRowsAndReadsTheCountCell) {
  auto page = read_table_page(
      json::parse(R"({"filters":[{"column":"n","op":">","value":"2"}],"limit":7,"offset":3})"),
      EngineKind::Postgres, "t");
  ASSERT_TRUE(page);
  EXPECT_EQ(table_count_sql(*page).value(), "SELECT COUNT(*) AS n\nFROM \"t\"\nWHERE \"n\" > '2'");

  const struct {
    const char* cell;
    std::optional<std::uint64_t> total;
  } cells[] = {
      {"12", 12},
      {R"("+18446744073709551615")", 18446744073709551615ull},
      {R"("9223372036854775808")", 9223372036854775808ull},
      {R"("18446744073709551616")", std::nullopt},
      {"-1", std::nullopt},
      {"2.5", std::nullopt},
      {R"("-4")", std::nullopt},
      {R"("1 2")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cells) {
    EXPECT_EQ(count_cell_total(json::parse(c.cell)), c.total) << c.cell;
  }
}

TEST(WidgetChart, KeepsTheLastTableAndAtMost2000Rows) {
  json::array many;
  for (int i = 0; i < 2500; ++i) {
    many.push_back(json::array{i});
  }
  json::object gated{
      {"results",
       json::array{
           json::object{{"columns", json::array{json::object{{"name", "a"}}}},
                        {"rows", json::array{json::array{1}}},
                        {"truncated", false}},
           json::object{{"columns", json::array{json::object{{"name", "n"}}, json::object{}}},
                        {"rows", many},
                        {"truncated", false}},
           json::object{{"columns", json::array{}}, {"affected", 3}},
       }}};
  json::object chart = widget_chart(gated);
  EXPECT_EQ(to_json_text(chart.at("columns")), R"(["n",null])");
  EXPECT_EQ(chart.at("rows").as_array().size(), 2000u);
  EXPECT_EQ(chart.at("truncated"), true);
  EXPECT_EQ(to_json_text(widget_chart(json::object{{"results", json::array{}}})),
            R"({"columns":[],"rows":[],"truncated":false})");
}

struct TableRowsTest : test::GateFixture {
  json::value rows(const std::string& params) { return ok("table.rows", params); }
  std::string conn_param(const std::string& id) { return R"("connId":")" + id + "\""; }
};

TEST_F(TableRowsTest, PagesAPostgresTableThroughTheGateWithItsCount) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres",
          "DROP TABLE IF EXISTS page_rows; CREATE TABLE page_rows AS SELECT g AS n, "
          "'name ' || g AS label FROM generate_series(1, 1500) g");

  json::value page = rows("{" + conn_param(id) +
                          R"(,"table":"page_rows","filters":[{"column":"label","op":"like",)"
                          R"("value":"name %"},{"column":"n","op":">","value":"100"}],)"
                          R"("sort":{"column":"n"},"limit":5000,"offset":40,"count":true})");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("statement"),
            "SELECT *\nFROM \"page_rows\"\nWHERE CAST(\"label\" AS text) LIKE 'name %'\n  AND "
            "\"n\" > '100'\nORDER BY \"n\" ASC\nLIMIT 1000 OFFSET 40");
  const json::array& got = page.at("result").at("rows").as_array();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(to_json_text(got.front()), R"([141,"name 141"])");
  EXPECT_EQ(page.at("total"), 1400);
  EXPECT_TRUE(page.at("elapsedMs").is_number());
  const auto keys = [&] {
    std::string names;
    for (const auto& member : page.as_object()) {
      names += std::string(member.key()) + " ";
    }
    return names;
  }();
  EXPECT_EQ(keys, "statement result elapsedMs total ");

  // Both statements are runs of the interface, with their history rows.
  EXPECT_EQ(history_of("SELECT COUNT(*) AS n\nFROM \"page_rows\"\nWHERE CAST(\"label\" AS text) "
                       "LIKE 'name %'\n  AND \"n\" > '100'"),
            std::vector<std::string>{"personal ui 1 1 NULL NULL"});

  // A quote in a filter value stays inside its literal.
  json::value none = rows("{" + conn_param(id) +
                          R"(,"table":"page_rows","filters":[{"column":"label","op":"=",)"
                          R"("value":"x' OR '1'='1"}],"count":true})");
  EXPECT_EQ(none.at("result").at("rows").as_array().size(), 0u);
  EXPECT_EQ(none.at("total"), 0);
}

TEST_F(TableRowsTest, PagesAMariaDbTableWithBackslashValues) {
  auto* server = test::mariadb();
  CONN_SERVER_OR_SKIP(server);
  std::string id = save_mariadb(*server);
  run_sql(id, "",
          "CREATE DATABASE IF NOT EXISTS pages; DROP TABLE IF EXISTS pages.paths; "
          "CREATE TABLE pages.paths (id INT, p TEXT); "
          "INSERT INTO pages.paths VALUES (1, 'C:\\\\tmp'), (2, 'plain'), (3, NULL)");

  json::value page = rows("{" + conn_param(id) +
                          R"(,"db":"pages","table":"paths","filters":[{"column":"p","op":"=",)"
                          R"("value":"C:\\tmp"}],"count":true})");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("statement"),
            "SELECT *\nFROM `paths`\nWHERE `p` = _utf8mb4 X'433a5c746d70'\nLIMIT 100");
  EXPECT_EQ(to_json_text(page.at("result").at("rows")), R"([[1,"C:\\tmp"]])");
  EXPECT_EQ(page.at("total"), 1);

  json::value others = rows("{" + conn_param(id) +
                            R"(,"db":"pages","table":"paths","filters":[{"column":"p",)"
                            R"("op":"not_in","value":"plain"}],"sort":{"column":"id"}})");
  EXPECT_EQ(to_json_text(others.at("result").at("rows")), R"([[1,"C:\\tmp"],[3,null]])");
  EXPECT_FALSE(others.as_object().contains("total"));
}

TEST_F(TableRowsTest, RefusesBadParametersAndTablelessEngines) {
  std::string redis = save_conn(R"("name":"r","kind":"redis","host":"127.0.0.1","port":1)", "");
  EXPECT_EQ(failure("table.rows", R"({"table":"t"})").message, "missing connId");
  EXPECT_EQ(failure("table.rows", "{" + conn_param(redis) + R"(,"table":""})").message,
            "missing table");
  EXPECT_EQ(error_text(call_raw("table.rows", "{" + conn_param(redis) + R"(,"table":"t"})")),
            "unsupported: table data is for MySQL / PostgreSQL");
  EXPECT_EQ(error_text(call_raw("table.rows", R"({"connId":"nope","table":"t"})")),
            "not_found: Connection not found");
}

TEST_F(TableRowsTest, ChartsTheLastSelectAndRefusesWrites) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres", "DROP TABLE IF EXISTS chart_rows; CREATE TABLE chart_rows (n int)");

  EXPECT_EQ(error_text(call_raw("widget.data", "{" + conn_param(id) +
                                                   R"(,"statement":"DELETE FROM chart_rows"})")),
            "forbidden: That statement writes: it can't refresh a chart");
  EXPECT_TRUE(history_of("DELETE FROM chart_rows").empty());
  EXPECT_EQ(failure("widget.data", "{" + conn_param(id) + R"(,"statement":"  \n"})").message,
            "missing statement");

  json::value chart =
      ok("widget.data", "{" + conn_param(id) +
                            R"(,"statement":"SELECT 1 AS a; SELECT g AS n, g * 2 AS twice FROM )"
                            R"(generate_series(1, 2500) g"})");
  EXPECT_EQ(to_json_text(chart.at("columns")), R"(["n","twice"])");
  EXPECT_EQ(chart.at("rows").as_array().size(), 2000u);
  EXPECT_EQ(to_json_text(chart.at("rows").at(1)), "[2,4]");
  EXPECT_EQ(chart.at("truncated"), true);
}

TEST_F(TableRowsTest, ExplainsASelectWithoutRunningIt) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = postgres_conn(*server);
  run_sql(id, "postgres", "DROP TABLE IF EXISTS plan_rows; CREATE TABLE plan_rows (n int)");

  json::value plan = ok("explain", "{" + conn_param(id) +
                                       R"(,"db":"","stmt":"SELECT * FROM plan_rows WHERE n = 1"})");
  ASSERT_TRUE(plan.is_object());
  EXPECT_NE(to_json_text(plan).find("\"Node Type\":\"Seq Scan\""), std::string::npos)
      << to_json_text(plan);
  EXPECT_EQ(plan.at("write"), false);
  EXPECT_TRUE(history_of("SELECT * FROM plan_rows WHERE n = 1").empty());

  EXPECT_EQ(failure("explain", "{" + conn_param(id) + "}").message, "missing stmt");
  EXPECT_EQ(failure("explain", R"({"connId":"nope","stmt":"SELECT 1"})").message,
            "Connection not found");
}

TEST_F(TableRowsTest, ListsTheHistoryOfRunsNewestFirst) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string first = postgres_conn(*server);
  std::string second = postgres_conn(*server);
  ASSERT_TRUE(run(first, "SELECT 1 AS one"));
  ASSERT_TRUE(run(second, "SELECT 2 AS two"));
  EXPECT_EQ(error_text(run(first, "SELECT nothing_here")).substr(0, 6), "query:");

  json::value all = ok("history.list", "{}");
  ASSERT_EQ(all.as_array().size(), 3u);
  const json::object& failed = all.at(0).as_object();
  EXPECT_EQ(failed.at("statement"), "SELECT nothing_here");
  EXPECT_EQ(failed.at("ok"), false);
  EXPECT_TRUE(failed.at("error").is_string());
  const json::object& read = all.at(2).as_object();
  std::string keys;
  for (const auto& member : read) {
    keys += std::string(member.key()) + " ";
  }
  EXPECT_EQ(keys, "id at connId db statement source ok rows elapsedMs error screen approvedOn ");
  EXPECT_EQ(read.at("connId"), json::value(first));
  EXPECT_EQ(read.at("source"), "ui");
  EXPECT_EQ(read.at("ok"), true);
  EXPECT_EQ(read.at("rows"), 1);
  EXPECT_EQ(read.at("error"), nullptr);

  EXPECT_EQ(ok("history.list", R"({"connId":")" + first + R"("})").as_array().size(), 2u);
  EXPECT_EQ(ok("history.list", R"({"limit":0})").as_array().size(), 0u);
  EXPECT_EQ(ok("history.list", R"({"limit":2.5})").as_array().size(), 3u);
  EXPECT_EQ(ok("history.list", R"({"limit":1})").at(0).at("statement"), "SELECT nothing_here");
}

} // namespace
