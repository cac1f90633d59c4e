// What asking the server what a read calls costs a read path: a table page's query (100 rows
// of bench_rows, filtered and sorted) and `SELECT 1`, judged and run as the gate and MCP query
// now do (`classify_read_path`, then the engine's run), against the engine's run after the text
// classifier alone (the read path before the check) and a plain client on one kept connection
// (libpq's PQexec, the MariaDB client's mysql_query with its rows read), on local PostgreSQL and
// MariaDB started by the harness.
//
// The sides alternate within each iteration (bench/alternate.hpp) for at least five seconds of
// wall time; the figures are medians of wall milliseconds. The bridge or MCP server in front add
// the same to both engine sides: core_run_bench and mcp_query_bench measure those.
#include "bench/alternate.hpp"
#include "bench/bench_support.hpp"
#include "bench/bench_tables.hpp"
#include "bench/plain_clients.hpp"
#include "engines/classify.hpp"
#include "engines/read_check.hpp"
#include "engines/run.hpp"
#include "engines/sql/pool.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <mysql.h>
#include <string>

namespace lanternix::bench {
namespace {

constexpr auto page_query = "SELECT * FROM bench_rows WHERE id > 500 ORDER BY id LIMIT 100";
constexpr std::uint64_t page_rows = 1000;

template <typename Client>
std::shared_ptr<const engines::Engine> handle_of(Client client, engines::EngineKind kind) {
  engines::Engine engine;
  engine.client = std::move(client);
  engine.kind = kind;
  return std::make_shared<const engines::Engine>(std::move(engine));
}

// The read path's judgement, with or without the server's word on calls, then the run.
Sample judged_run(boost::asio::io_context& io, const std::shared_ptr<const engines::Engine>& engine,
                  const std::string& text, bool ask_calls) {
  const auto started = std::chrono::steady_clock::now();
  auto judge = [&]() -> boost::asio::awaitable<bool> {
    // Each awaited on its own line: g++ 12 destroys a conditional's awaited result twice.
    engines::EngineResult<engines::StatementBatch> batch;
    if (ask_calls) {
      batch = co_await engines::classify_read_path(engine, "", text);
    } else {
      batch = co_await engines::classify_statements(engine, text);
    }
    if (!batch || batch->write) {
      co_return false;
    }
    const engines::RunOptions options{.max_rows = page_rows, .timeout_ms = 30000, .read_only = true};
    const engines::AutoLimit no_limit;
    auto results = co_await engines::run_statements(engine, "", text, options, no_limit);
    co_return results && !results->empty();
  };
  const bool ok = run_on(io, judge());
  return {.seconds = seconds_since(started), .ok = ok};
}

// One call of a plain client, timed.
template <typename Call> Sample timed(Call call) {
  const auto started = std::chrono::steady_clock::now();
  const bool ok = call();
  return {.seconds = seconds_since(started), .ok = ok};
}

// The MariaDB client library's connection kept open, its rows read whole.
class PlainMaria {
public:
  explicit PlainMaria(const testing::MariaDbServer& server) : conn_(mysql_init(nullptr)) {
    mysql_real_connect(conn_, "127.0.0.1", server.user().c_str(), server.password().c_str(),
                       "lx", server.port(), nullptr, 0);
  }
  PlainMaria(const PlainMaria&) = delete;
  PlainMaria& operator=(const PlainMaria&) = delete;
  ~PlainMaria() { mysql_close(conn_); }
  bool query(const std::string& text) {
    if (mysql_query(conn_, text.c_str()) != 0) {
      return false;
    }
    MYSQL_RES* result = mysql_store_result(conn_);
    mysql_free_result(result);
    return result != nullptr;
  }

private:
  MYSQL* conn_;
};

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  boost::asio::io_context io;

  lanternix::testing::PostgresServer postgres;
  start_or_exit(postgres, "PostgreSQL");
  lanternix::testing::MariaDbServer mariadb;
  start_or_exit(mariadb, "MariaDB");
  run_on_postgres(io, postgres, pg_table_sql("bench_rows", 10000));
  run_on_mariadb(io, mariadb, mysql_table_sql("bench_rows", 10000));
  const auto pg = handle_of(pg_client(postgres), engines::EngineKind::Postgres);
  engines::MysqlClient maria_client = mysql_client(mariadb);
  maria_client.database = "lx";
  const auto maria = handle_of(std::move(maria_client), engines::EngineKind::Mysql);
  LibpqSession plain_pg(postgres.conninfo());
  PlainMaria plain_maria(mariadb);

  for (const std::string& text : {std::string(page_query), std::string("SELECT 1")}) {
    register_alternating("postgres read path, " + text,
                         {{"checked", [&, text] { return judged_run(io, pg, text, true); }},
                          {"unchecked", [&, text] { return judged_run(io, pg, text, false); }},
                          {"libpq", [&, text] { return timed([&] { return plain_pg.query(text); }); }}},
                         5.0);
    register_alternating("mariadb read path, " + text,
                         {{"checked", [&, text] { return judged_run(io, maria, text, true); }},
                          {"unchecked", [&, text] { return judged_run(io, maria, text, false); }},
                          {"client", [&, text] { return timed([&] { return plain_maria.query(text); }); }}},
                         5.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
