// Result export: the CSV and JSON file forms, the save-dialog choices an export may write to, and
// "export" against a real PostgreSQL server (inline, so the file comes back in the answer).
#include "base/base64.hpp"
#include "core/export/choices.hpp"
#include "core/export/file.hpp"
#include "core/tests/gate_fixture.hpp"

#include <boost/json/parse.hpp>
#include <fstream>
#include <iterator>

using namespace lanternix::core;
using lanternix::base::to_json_text;
using test::error_text;
namespace engines = lanternix::engines;
namespace json = boost::json;

namespace {

std::string file_text(const std::filesystem::path& path) {
  // Binary mode keeps "\r" and "\n" as written, so the comparisons are byte for byte.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a table from a JSON list of row lists. Cells keep their JSON types although each column
// is declared "text", and a row may hold fewer cells than there are names.
engines::StatementResult table_of(std::vector<std::string> names, const std::string& rows) {
  engines::StatementResult result;
  for (auto& name : names) {
    result.columns.push_back(engines::column(name, "text"));
  }
  // Kept in a named variable because the loop below refers to the array inside it.
  const json::value parsed = json::parse(rows);
  for (const json::value& row : parsed.as_array()) {
    result.rows.emplace_back(row.as_array().begin(), row.as_array().end());
  }
  return result;
}

engines::StatementResult documents(const std::string& docs) {
  const json::array list = json::parse(docs).as_array();
  return engines::docs_result("db.c.find()", false,
                              std::vector<json::value>(list.begin(), list.end()), 0);
}

struct ExportFileTest : ::testing::Test {
  // Writes to the same path on each call, so a later result also has to replace the earlier file's
  // content completely.
  std::string written(const engines::StatementResult& result, ExportFormat format) {
    const auto path = dir.path() / "out";
    auto rows = write_export_file(path, result, format);
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function returning void.
    EXPECT_TRUE(rows.has_value());
    return file_text(path);
  }
  lanternix::testing::TempDir dir = lanternix::testing::TempDir::create("export").value();
};

TEST_F(ExportFileTest, WritesCsvWithQuotingOnlyWhereNeeded) {
  // JSON escapes in the raw strings become real characters, so the first row holds a line feed and
  // is quoted. The nested object is written as JSON text, its quotes doubled: {"k":1} becomes
  // "{""k"":1}". Null is an empty field, yet alone in its record it is written as "".
  const struct {
    engines::StatementResult result;
    std::string csv;
  } cases[] = {
      {table_of({"a", "b"}, R"([[1,"x\ny"]])"), "a,b\n1,\"x\ny\"\n"},
      {table_of({"s", "n", "o", "nil", "q"}, R"([["abc",42,{"k":1},null,"say \"hi\", ok"]])"),
       "s,n,o,nil,q\nabc,42,\"{\"\"k\"\":1}\",,\"say \"\"hi\"\", ok\"\n"},
      // a record of one empty field is not an empty line; short rows are not padded
      {table_of({"v"}, R"([[""],[null],["\r"]])"), "v\n\"\"\n\"\"\n\"\r\"\n"},
      {table_of({"a", "b"}, R"([[1]])"), "a,b\n1\n"},
      {documents(R"([{"a":1},{"b":2,"a":3},"loose"])"), "a,b\n1,\n3,2\n,\n"},
  };
  // In the document case the columns are a and b, in order of first appearance. The second
  // document has b first but gives "3,2", a missing member gives an empty field, and "loose",
  // which is no object, gives a record of empty fields. Unlike short table rows, document rows are
  // filled up to the full width.
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.result, ExportFormat::csv), c.csv);
  }
}

TEST_F(ExportFileTest, NeutralisesCellsASpreadsheetWouldRunAsFormulas) {
  // The field is compared before CSV quoting, so the inner quotes of the first case are not
  // doubled. "-2+3" gets the apostrophe because it is no plain number, while "-1.5e-3" is one.
  const struct {
    std::string text;
    std::string field;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"-12.50", "-12.50"},
      {"+3", "+3"},
      {"-1.5e-3", "-1.5e-3"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_neutralised(c.text), c.field) << c.text;
  }
  // Column names are treated like cells, and the JSON number -5 stays as it is.
  EXPECT_EQ(written(table_of({"=h"}, R"([["=1+1"],[-5]])"), ExportFormat::csv), "'=h\n'=1+1\n-5\n");
}

TEST_F(ExportFileTest, WritesPrettyJsonLists) {
  // The second x overwrites the first in place, so the first row has x = 2 ahead of y. In the
  // short row the missing third cell also overwrites: x is 3 at first and ends as null.
  EXPECT_EQ(written(table_of({"x", "y", "x"}, R"([[1,[],2],[3]])"), ExportFormat::json),
            "[\n  {\n    \"x\": 2,\n    \"y\": []\n  },\n  {\n    \"x\": null,\n    \"y\": null\n"
            "  }\n]");
  // Empty lists and objects stay on one line, and a document that is no object is written as a
  // plain element.
  EXPECT_EQ(written(documents(R"([{"a":{"b":[1,{}]}},7])"), ExportFormat::json),
            "[\n  {\n    \"a\": {\n      \"b\": [\n        1,\n        {}\n      ]\n    }\n  },\n"
            "  7\n]");
  EXPECT_EQ(written(table_of({"a"}, "[]"), ExportFormat::json), "[]");
  // Format names are case-sensitive, and an unknown one falls back to CSV.
  EXPECT_EQ(export_format("JSON"), ExportFormat::csv);
}

// The numbers 0 to 4999 take 18890 digits and 5000 line feeds; with the header that is 23892
// bytes, so the 8 KiB buffer has to be emptied more than once in the middle of the data.
TEST_F(ExportFileTest, ACsvOfManyRowsGoesThroughTheBufferWhole) {
  std::string rows = "[";
  std::string expected = "n\n";
  for (int i = 0; i < 5000; ++i) {
    rows += (i ? "," : "") + std::string("[") + std::to_string(i) + "]";
    expected += std::to_string(i) + "\n";
  }
  rows += "]";
  EXPECT_EQ(written(table_of({"n"}, rows), ExportFormat::csv), expected);
}

TEST(SaveChoices, EachChoiceIsGoodForOneExportWhileFresh) {
  SaveChoices choices;
  // One fixed time is passed to each call, so a choice can be aged by 16 minutes without waiting.
  const auto now = SaveChoices::Clock::now();
  choices.remember("/home/u/a.csv", now);
  choices.remember("/home/u/b.csv", now - std::chrono::minutes(16));
  // Asking for an unknown path does not use up the choices that are remembered.
  EXPECT_FALSE(choices.take("/home/u/other.csv", now));
  EXPECT_FALSE(choices.take("/home/u/b.csv", now));
  EXPECT_TRUE(choices.take("/home/u/a.csv", now));
  // The first take consumed the choice.
  EXPECT_FALSE(choices.take("/home/u/a.csv", now));
  // Twenty more choices push out the oldest: /f0 to /f3 are dropped and the 16 from /f4 to /f19
  // remain.
  for (int i = 0; i < 20; ++i) {
    choices.remember("/f" + std::to_string(i), now);
  }
  EXPECT_FALSE(choices.take("/f3", now));
  EXPECT_TRUE(choices.take("/f4", now));
}

struct ExportTest : test::GateFixture {
  // "export" inline: the answer with the file's text in place of its data.
  json::object exported(const std::string& id, const std::string& stmt,
                        const std::string& format = "csv") {
    // The statement is escaped as JSON because it may hold quotes and backslashes; id and format
    // are pasted in as they are and must need no escaping.
    json::value answer =
        ok("export", R"({"inline":true,"connId":")" + id + R"(","stmt":)" +
                         to_json_text(json::value(stmt)) + R"(,"format":")" + format + R"("})");
    // The empty object makes the caller's at() throw, so the test fails there.
    if (!answer.is_object()) {
      return {};
    }
    json::object object = answer.as_object();
    auto bytes = lanternix::base::base64_decode(object.at("data").as_string());
    // The "?" makes undecodable data show up as a mismatch in the caller's comparison.
    object["data"] = bytes ? std::string(bytes->begin(), bytes->end()) : std::string("?");
    return object;
  }
};

TEST_F(ExportTest, ExportsTheLastResultOfAQueryAndRecordsIt) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = postgres_conn(*server);

  // The server receives E'x\ny' and turns the escape into a line feed, which is why the field
  // comes back quoted.
  json::object csv = exported(id, "select 1 a, E'x\\ny' b");
  EXPECT_EQ(csv.at("data"), "a,b\n1,\"x\ny\"\n");
  EXPECT_EQ(csv.at("rows"), 1);
  EXPECT_EQ(csv.at("truncated"), false);
  EXPECT_EQ(csv.at("name"), "export.csv");
  EXPECT_EQ(csv.at("mime"), "text/csv");
  EXPECT_FALSE(csv.contains("path"));
  EXPECT_EQ(history_of("select 1 a, E'x\\ny' b"),
            std::vector<std::string>{"personal ui 1 1 NULL NULL"});

  // Only the second statement's result is exported, and its repeated column x keeps the later
  // value 2.
  json::object second = exported(id, "SELECT 1 AS x; SELECT '=2+2' AS x, 2 AS x", "json");
  EXPECT_EQ(second.at("data"), "[\n  {\n    \"x\": 2\n  }\n]");
  EXPECT_EQ(exported(id, "SELECT '=2+2' AS f").at("data"), "f\n'=2+2\n");

  // The table does not exist, yet the answer is the refusal of a write: the statement is turned
  // down before it is run.
  EXPECT_EQ(error_text(call_raw("export", R"({"inline":true,"connId":")" + id +
                                              R"(","stmt":"DELETE FROM nowhere","format":"csv"})")),
            "bad_request: Only query results can be exported");
  // Only the prefix is compared, since the rest of the message comes from the server.
  EXPECT_EQ(error_text(call_raw("export", R"({"inline":true,"connId":")" + id +
                                              R"(","stmt":"SELECT nope","format":"csv"})"))
                .substr(0, 6),
            "query:");
  // A failed query still leaves one history row.
  EXPECT_EQ(history_of("SELECT nope").size(), 1u);
}

TEST_F(ExportTest, TellsWhenTheExportCapCutTheResult) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = postgres_conn(*server);
  // Exactly as many rows as the cap allows: the automatic limit of 100001 is not reached, so
  // nothing counts as cut.
  json::object whole = exported(id, "SELECT g FROM generate_series(1, 100000) g");
  EXPECT_EQ(whole.at("rows"), 100000);
  EXPECT_EQ(whole.at("truncated"), false);
  // One row more fills that limit; the extra row is dropped and the result is marked truncated.
  json::object cut = exported(id, "SELECT g FROM generate_series(1, 100001) g");
  EXPECT_EQ(cut.at("rows"), 100000);
  EXPECT_EQ(cut.at("truncated"), true);
}

TEST_F(ExportTest, WritesOnlyToAFileChosenInTheSaveDialog) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  std::string id = postgres_conn(*server);
  const std::string target = (dir.path() / "mine.csv").string();
  // Leaves out "inline", so the request takes the form that writes to its own path.
  const auto export_to = [&](const std::string& path) {
    return error_text(call_raw("export", R"({"connId":")" + id +
                                             R"(","stmt":"SELECT 1 AS a","format":"csv","path":)" +
                                             to_json_text(json::value(path)) + "}"));
  };
  EXPECT_EQ(export_to(target),
            "forbidden: An export can only go to a file chosen in the save dialog");
  // The refusal comes before the file is opened, so not even an empty file is left.
  EXPECT_FALSE(std::filesystem::exists(target));

  // The test desktop's dialog answers "/chosen/{name}", a folder that does not exist: the export
  // gets as far as opening the file, once.
  EXPECT_EQ(ok("app.saveDialog", R"({"defaultName":"out.csv"})").at("path"), "/chosen/out.csv");
  EXPECT_EQ(export_to("/chosen/out.csv"),
            "bad_request: Can't write /chosen/out.csv: No such file or directory");
  // The failed attempt used up the choice, so the same path is now refused.
  EXPECT_EQ(export_to("/chosen/out.csv"),
            "forbidden: An export can only go to a file chosen in the save dialog");
}

TEST_F(ExportTest, ATeamRoleWithoutTheCapabilityIsRefusedAndRecorded) {
  auto* server = test::postgres();
  CONN_SERVER_OR_SKIP(server);
  add_team();
  std::string id = team_postgres_conn(*server);
  // The statement is a plain read, so only the missing capability can cause the refusal.
  EXPECT_EQ(error_text(call_raw("export", R"({"inline":true,"connId":")" + id +
                                              R"(","stmt":"SELECT 1","format":"csv"})")),
            "forbidden: Your role doesn't have the Export data capability");
  EXPECT_EQ(history_of("SELECT 1"),
            std::vector<std::string>{"team1 ui 0 NULL No export capability NULL"});
  // In a team workspace the refusal is also queued for the audit log, exactly once.
  auto queued = core->store.query("SELECT count(*) FROM audit_outbox WHERE ws = 'team1'",
                                  [](const sqlite::Statement& row) -> sqlite::Result<std::int64_t> {
                                    return row.column_int(0);
                                  });
  // Fatal on failure, because the next line reads the query's rows.
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->front(), 1);
}

} // namespace
