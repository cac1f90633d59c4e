// Real PostgreSQL and MariaDB servers for the connection tests, one of each kind per test binary,
// and a core fixture that saves connections to them and watches the pool's opens and events.
#pragma once

#include "core/connections/pool.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"
#include "testing/harness/required.hpp"

#include <atomic>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core::test {

// Plain-text servers, and a PostgreSQL whose certificate no authority vouches for; null when the
// server cannot run here.
lanternix::testing::PostgresServer* postgres();
lanternix::testing::MariaDbServer* mariadb();
lanternix::testing::PostgresServer* self_signed_postgres();

struct ConnFixture : CoreFixture {
  ConnFixture();
  // Engine handles belong to the fixture's workers, which go before the core does.
  ~ConnFixture() override;

  boost::json::value ok(const std::string& method, const std::string& params);
  RpcError failure(const std::string& method, const std::string& params);

  // Saves a connection in a fresh environment; `fields` and `secrets` are JSON object members.
  std::string save_conn(const std::string& fields, const std::string& secrets);
  // With `writer` the server's user is the connection's one read-write account, else its read
  // account; the MariaDB connection always has the one read-write account.
  std::string save_postgres(const lanternix::testing::PostgresServer& server, bool writer = false);
  std::string save_mariadb(const lanternix::testing::MariaDbServer& server);

  // Counts the pool's engine opens from now on; each waits a moment first, so that concurrent
  // requests really meet at the open lock.
  void count_opens();
  Rpc<PooledEngine> pooled(const std::string& id, std::optional<std::string> database, bool write);
  // Runs statements on the read-write handle of the connection.
  void run_sql(const std::string& id, const std::string& database, const std::string& sql);

  // The "conn" events seen so far, as "conn {payload}".
  std::vector<std::string> conn_events() const;

  std::atomic<int> opens{0};
  std::string env_id;
};

} // namespace lanternix::core::test

#define CONN_SERVER_OR_SKIP(server)                                                                \
  LANTERNIX_REQUIRE_PROGRAM((server) != nullptr, "the database server cannot run here")
