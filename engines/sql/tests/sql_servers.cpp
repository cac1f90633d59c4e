/*
 * Gives SQL tests one lazily made server of each kind and clients that reach it over loopback. A
 * test takes a server from postgres() or mariadb(), checks it for null, builds a client from its
 * port and credentials, and wraps that client in a const Engine.
 */
#include "engines/sql/tests/sql_servers.hpp"

#include "testing/harness/test_server.hpp"

namespace lanternix::engines::test {
namespace {

// Client type and kind must agree; the engine_over overloads ensure this by fixing the kind for
// each client type.
template <typename Client>
std::shared_ptr<const Engine> handle_over(Client client, EngineKind kind) {
  Engine engine;
  engine.client = std::move(client);
  engine.kind = kind;
  return std::make_shared<const Engine>(std::move(engine));
}
} // namespace

testing::PostgresServer* postgres() {
  // A function-local static is built on the first call and then reused by later tests.
  static testing::SharedServer<testing::PostgresServer> server(
      testing::PostgresOptions{.settings = {"log_statement=all"}});
  return testing::server_for_test(server);
}

testing::MariaDbServer* mariadb() {
  static testing::SharedServer<testing::MariaDbServer> server(
      testing::MariaDbOptions{.server_args = {"--general-log=1", "--log-output=TABLE"}});
  return testing::server_for_test(server);
}

PgClient pg_client(const testing::PostgresServer& server) {
  PgClient client;
  client.options = {{"host", "127.0.0.1"},   {"port", std::to_string(server.port())},
                    {"user", server.user()}, {"password", server.password()},
                    {"sslmode", "disable"},  {"application_name", "Lanternix"}};
  return client;
}

MysqlClient mysql_client(const testing::MariaDbServer& server) {
  MysqlConnectOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.user = server.user();
  options.password = server.password();
  MysqlClient client;
  // Both pools share the same options; only the last argument separates the read-only one.
  client.pool = mysql_pool(options, PoolSettings{}, false);
  client.read_only_pool = mysql_pool(options, PoolSettings{}, true);
  return client;
}

std::shared_ptr<const Engine> engine_over(PgClient client) {
  return handle_over(std::move(client), EngineKind::Postgres);
}

std::shared_ptr<const Engine> engine_over(MysqlClient client) {
  return handle_over(std::move(client), EngineKind::Mysql);
}

} // namespace lanternix::engines::test
