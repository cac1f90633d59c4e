// The SQL scripts Debian's MariaDB server package ships, each run whole through the window's run
// and by MariaDB's own command-line client on a twin server: both send the same number of
// statements, stop (or not) at the same one, and leave the same objects and rows behind. The
// scripts run in one order on both servers, so each starts from what the ones before it left.
#include "core/tests/gate_fixture.hpp"
#include "core/tests/mariadb_session.hpp"
#include "testing/harness/tools.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::MariaDbServer;
using lanternix::testing::PostgresServer;

const fs::path shipped = "/usr/share/mysql";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh server that logs every statement it receives into mysql.general_log.
std::unique_ptr<MariaDbServer> logging_server() {
  auto server = std::make_unique<MariaDbServer>(
      lanternix::testing::MariaDbOptions{.server_args = {"--general-log=1", "--log-output=TABLE"}});
  auto started = server->start();
  if (!started) {
    ADD_FAILURE() << "MariaDB: " << started.error().message;
    return nullptr;
  }
  return server;
}

// What one side did with a script, and what the server holds afterwards.
struct Outcome {
  std::size_t sent = 0;
  bool failed = false;
  std::vector<std::string> objects;
};

// What the window's run of a whole script sent and whether it stopped: "statement N: ..." names
// the statement the server refused, after the ones before it ran.
Outcome window_outcome(const RpcResult& ran) {
  Outcome outcome;
  if (ran) {
    outcome.sent = ran->at("results").as_array().size();
    return outcome;
  }
  outcome.failed = true;
  const std::string& text = ran.error().message;
  outcome.sent = text.starts_with("statement ") ? std::stoul(text.substr(10)) : 1;
  return outcome;
}

// Every object outside the server's own report schemas, and the rows of the tables the scripts
// fill (help, time zones, accounts, the sys schema's settings).
std::vector<std::string> objects_of(MariaDbSession& session) {
  std::vector<std::string> objects;
  const char* lists[] = {
      "SELECT CONCAT(TABLE_SCHEMA, '.', TABLE_NAME, ' ', TABLE_TYPE) FROM "
      "information_schema.TABLES "
      "WHERE TABLE_SCHEMA NOT IN ('information_schema', 'performance_schema') ORDER BY 1",
      "SELECT CONCAT(ROUTINE_SCHEMA, '.', ROUTINE_NAME, ' ', ROUTINE_TYPE) FROM "
      "information_schema.ROUTINES ORDER BY 1",
      "SELECT CONCAT(TRIGGER_SCHEMA, '.', TRIGGER_NAME, ' trigger') FROM "
      "information_schema.TRIGGERS ORDER BY 1",
      "SELECT CONCAT(EVENT_SCHEMA, '.', EVENT_NAME, ' event') FROM information_schema.EVENTS "
      "ORDER BY 1",
  };
  for (const char* list : lists) {
    for (auto& row : session.rows(list))
      objects.push_back(std::move(row));
  }
  for (const char* table :
       {"mysql.help_topic", "mysql.help_category", "mysql.help_keyword", "mysql.help_relation",
        "mysql.time_zone", "mysql.time_zone_name", "mysql.time_zone_transition",
        "mysql.global_priv", "mysql.db", "mysql.proxies_priv", "mysql.plugin"}) {
    objects.push_back(std::string(table) + " rows " +
                      session.scalar(std::string("SELECT COUNT(*) FROM ") + table));
  }
  if (session.scalar(
          "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'sys'") == "1") {
    objects.push_back("sys.sys_config rows " +
                      session.scalar("SELECT COUNT(*) FROM sys.sys_config"));
  }
  return objects;
}

// The statements the log holds from sessions other than `session`: the client's own look at the
// current database before a USE is its, not the script's.
std::size_t logged_statements(MariaDbSession& session) {
  return std::stoul(session.scalar(
      "SELECT COUNT(*) FROM mysql.general_log WHERE thread_id <> CONNECTION_ID() AND "
      "(command_type = 'Init DB' OR (command_type = 'Query' AND argument <> 'SELECT "
      "DATABASE()'))"));
}

// What `some` holds that `other` does not, in order.
std::vector<std::string> only_in(const std::vector<std::string>& some,
                                 const std::vector<std::string>& other) {
  std::vector<std::string> out;
  for (const auto& each : some) {
    if (std::find(other.begin(), other.end(), each) == other.end())
      out.push_back(each);
  }
  return out;
}

struct ShippedScripts : GateFixture {
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(!MariaDbServer::unavailable(), "MariaDB cannot run here");
    client = lanternix::testing::find_program("mariadb");
    LANTERNIX_REQUIRE_PROGRAM(client.has_value(), "the mariadb client is not installed");
    theirs = logging_server();
    ours = logging_server();
    ASSERT_TRUE(theirs && ours);
    their_session.emplace(*theirs);
    our_session.emplace(*ours);
    new_env("dev", false);
    set_confirm_writes_in_test(false);
    conn = save_mariadb(*ours);
  }

  Outcome run_client(const fs::path& script) {
    their_session->rows("TRUNCATE mysql.general_log");
    auto ran = lanternix::testing::run_tool(
        {.program = client->string(),
         .args = {"--no-defaults", "--abort-source-on-error", "--protocol=TCP", "-h", "127.0.0.1",
                  "-P", std::to_string(theirs->port()), "-u", theirs->user(), "--database=mysql",
                  "-e", "source " + script.string()},
         .environment = {"MYSQL_PWD=" + theirs->password()}});
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    Outcome outcome;
    outcome.failed = !ran || !ran->status.success();
    outcome.sent = logged_statements(*their_session);
    outcome.objects = objects_of(*their_session);
    return outcome;
  }

  Outcome run_window(const fs::path& script) {
    Outcome outcome = window_outcome(run(conn, file_text(script), R"("db":"mysql")"));
    outcome.objects = objects_of(*our_session);
    return outcome;
  }

  std::optional<fs::path> client;
  std::unique_ptr<MariaDbServer> theirs;
  std::unique_ptr<MariaDbServer> ours;
  std::optional<MariaDbSession> their_session;
  std::optional<MariaDbSession> our_session;
  std::string conn;
};

TEST_F(ShippedScripts, RunAsTheirOwnClientRunsThem) {
  // Two of them are written for the server's bootstrap and stop part-way in the client too
  // (a top-level IF cut at its semicolons; the accounts mysql_test_db.sql adds, which the
  // installation added already): the window's run stops at the same statement.
  const char* scripts[] = {
      "mysql_system_tables.sql", "mysql_performance_tables.sql", "mysql_system_tables_data.sql",
      "mysql_test_db.sql",       "fill_help_tables.sql",         "mysql_test_data_timezone.sql",
      "mysql_sys_schema.sql",
  };
  for (const char* name : scripts) {
    const fs::path script = shipped / name;
    ASSERT_TRUE(fs::exists(script)) << script;
    const Outcome expected = run_client(script);
    const Outcome got = run_window(script);
    EXPECT_EQ(got.sent, expected.sent) << name;
    EXPECT_EQ(got.failed, expected.failed) << name;
    EXPECT_EQ(only_in(got.objects, expected.objects), std::vector<std::string>{}) << name;
    EXPECT_EQ(only_in(expected.objects, got.objects), std::vector<std::string>{}) << name;
  }
  // The client cuts a routine body at its first semicolon unless a DELIMITER line says
  // otherwise; the window's run keeps a routine definition's BEGIN ... END whole at plain
  // semicolons. So this bootstrap script, which the client cannot run, makes its two
  // procedures there, and nothing else differs.
  const fs::path gis = shipped / "maria_add_gis_sp_bootstrap.sql";
  const Outcome cut = run_client(gis);
  const Outcome whole = run_window(gis);
  EXPECT_TRUE(cut.failed);
  EXPECT_EQ(cut.sent, 4u);
  EXPECT_FALSE(whole.failed);
  EXPECT_EQ(whole.sent, 5u);
  EXPECT_EQ(only_in(whole.objects, cut.objects),
            (std::vector<std::string>{"mysql.AddGeometryColumn PROCEDURE",
                                      "mysql.DropGeometryColumn PROCEDURE"}));
  EXPECT_EQ(only_in(cut.objects, whole.objects), std::vector<std::string>{});

  // The sys schema works as MariaDB's own installation leaves it.
  EXPECT_EQ(our_session->scalar("SELECT sys.format_bytes(2048)"), "2.00 KiB");
  EXPECT_EQ(our_session->scalar("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                                "ROUTINE_SCHEMA = 'sys'"),
            their_session->scalar("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                                  "ROUTINE_SCHEMA = 'sys'"));
}

// Every relation, view definition, function and text search dictionary of a database.
constexpr std::string_view pg_objects =
    "SELECT n.nspname || '.' || c.relname || ' ' || c.relkind || ' ' || "
    "md5(coalesce(pg_get_viewdef(c.oid), '')) FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE n.nspname NOT LIKE 'pg_toast%' AND n.nspname NOT LIKE 'pg_temp%' "
    "UNION ALL SELECT n.nspname || '.' || p.proname || '(' || "
    "pg_get_function_identity_arguments(p.oid) || ') ' || md5(p.prosrc) FROM pg_proc p JOIN "
    "pg_namespace n ON n.oid = p.pronamespace "
    "UNION ALL SELECT 'dictionary ' || dictname FROM pg_ts_dict ORDER BY 1";

struct ShippedPostgresScripts : GateFixture {
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(!PostgresServer::unavailable(), "PostgreSQL cannot run here");
    psql_program = lanternix::testing::find_program("psql");
    LANTERNIX_REQUIRE_PROGRAM(psql_program.has_value(), "psql is not installed");
    server = std::make_unique<PostgresServer>(lanternix::testing::PostgresOptions{
        .settings = {"log_statement=all", "log_line_prefix=%a| "}});
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().message;
    new_env("dev", false);
    set_confirm_writes_in_test(false);
    conn = postgres_conn(*server);
  }

  // psql on `database` under the application name `name`: its exit status and what it printed.
  lanternix::base::Captured psql(const std::string& database, std::vector<std::string> args,
                                 const std::string& name = "lx_setup") {
    std::vector<std::string> all = {"-X",
                                    "-q",
                                    "-At",
                                    "-v",
                                    "ON_ERROR_STOP=1",
                                    "-h",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(server->port()),
                                    "-U",
                                    server->user(),
                                    "-d",
                                    database};
    all.insert(all.end(), args.begin(), args.end());
    auto ran = lanternix::testing::run_tool(
        {.program = psql_program->string(),
         .args = std::move(all),
         .environment = {"PGPASSWORD=" + server->password(), "PGAPPNAME=" + name}});
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    return ran ? *ran : lanternix::base::Captured{};
  }

  std::vector<std::string> objects_in(const std::string& database) {
    std::vector<std::string> lines;
    std::istringstream out(psql(database, {"-c", std::string(pg_objects)}).out);
    for (std::string line; std::getline(out, line);)
      lines.push_back(line);
    return lines;
  }

  // A fresh database for the script, without the schema it makes when it makes one.
  void fresh_database(const std::string& name, const fs::path& script) {
    psql("postgres", {"-c", "CREATE DATABASE " + name});
    if (script.filename() == "information_schema.sql")
      psql(name, {"-c", "DROP SCHEMA information_schema CASCADE"});
  }

  // The statements the server logged for the application `name`.
  std::size_t logged(const std::string& name) {
    const std::string log = server->log();
    const std::string mark = name + "| LOG:  statement: ";
    std::size_t count = 0;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      ++count;
    return count;
  }

  std::optional<fs::path> psql_program;
  std::unique_ptr<PostgresServer> server;
  std::string conn;
};

TEST_F(ShippedPostgresScripts, RunAsPsqlRunsThem) {
  // Four run whole; snowball_create.sql and system_views.sql stop where the database already
  // holds what they make, system_constraints.sql at its first change of a system catalog.
  const char* scripts[] = {"fix-CVE-2024-4317.sql",  "system_functions.sql",
                           "information_schema.sql", "snowball_create.sql",
                           "system_views.sql",       "system_constraints.sql"};
  const fs::path folder = "/usr/share/postgresql/15";
  int number = 0;
  for (const char* name : scripts) {
    const fs::path script = folder / name;
    ASSERT_TRUE(fs::exists(script)) << script;
    const std::string theirs = "theirs_" + std::to_string(++number);
    const std::string ours = "ours_" + std::to_string(number);
    fresh_database(theirs, script);
    fresh_database(ours, script);
    Outcome expected;
    const auto ran = psql(theirs, {"-f", script.string()}, theirs);
    expected.failed = !ran.status.success();
    expected.sent = logged(theirs);
    expected.objects = objects_in(theirs);

    Outcome got = window_outcome(run(conn, file_text(script), R"("db":)" + json_quoted(ours)));
    got.objects = objects_in(ours);
    EXPECT_EQ(got.sent, expected.sent) << name;
    EXPECT_EQ(got.failed, expected.failed) << name;
    EXPECT_EQ(only_in(got.objects, expected.objects), std::vector<std::string>{}) << name;
    EXPECT_EQ(only_in(expected.objects, got.objects), std::vector<std::string>{}) << name;
  }
}

} // namespace
} // namespace lanternix::core::test
