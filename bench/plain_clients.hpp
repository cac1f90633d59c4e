// The plain sides of the comparisons, set up for the servers the harness started on loopback:
// the engines' own clients of them (to make the benchmarks' tables and to play a plain RESP
// client), and each server's command-line client as a program to run, the binary itself with the
// server's password in its environment and nothing else there. Every failure of the set-up ends
// the program with a message.
#pragma once

#include "bench/bench_support.hpp"
#include "bench/child_run.hpp"
#include "engines/redis/connect.hpp"
#include "engines/sql/pool.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/redis_server.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lanternix::bench {

// The engines' clients

engines::PgClient pg_client(const testing::PostgresServer& server);
// Without a saved database: each run names its own.
engines::MysqlClient mysql_client(const testing::MariaDbServer& server);
engines::RedisSettings redis_settings(const testing::RedisServer& server);

// A redis-server that lets `populated_redis` fill it.
inline const testing::RedisOptions populatable_redis{.config = {"enable-debug-command yes"}};

// One RESP connection, opened on `runner` (where it then runs), after the server was filled with
// `keys` keys "key:0" onwards by DEBUG POPULATE.
template <typename Runner>
std::unique_ptr<engines::RespConn>
populated_redis(Runner& runner, const testing::RedisServer& server, std::uint64_t keys) {
  auto conn = run_on(runner, engines::redis_connect(redis_settings(server)));
  if (!conn) {
    exit_with("redis connect", engines::engine_error_text(conn.error()));
  }
  auto filled = run_on(
      runner, engines::redis_roundtrip(**conn, {"DEBUG", "POPULATE", std::to_string(keys), "key"}));
  if (!filled || filled->kind == engines::RespKind::Error) {
    exit_with("redis", "could not fill the database");
  }
  return std::move(*conn);
}

// A libpq connection kept open: the plain side of one small statement at a time.
class LibpqSession {
public:
  explicit LibpqSession(const std::string& conninfo);
  ~LibpqSession();
  LibpqSession(const LibpqSession&) = delete;
  LibpqSession& operator=(const LibpqSession&) = delete;
  // The statement's rows, read and dropped; false when it failed.
  bool query(const std::string& text);

private:
  struct pg_conn* conn_;
};

// The command-line clients

// `psql -X {options} -h … -p … -U … -d postgres -c {statement}`.
ChildCommand psql_command(const testing::PostgresServer& server, std::vector<std::string> options,
                          const std::string& statement);
// `mariadb -B -h … -P … -u … {database} -e {statement}`.
ChildCommand mariadb_command(const testing::MariaDbServer& server, const std::string& database,
                             const std::string& statement);
// `redis-cli -h … -p …` with its commands read from the file `input`.
ChildCommand redis_cli_command(const testing::RedisServer& server, std::string input);

} // namespace lanternix::bench
