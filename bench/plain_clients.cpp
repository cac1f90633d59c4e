/*
 * Turns a running test server into something that can query it: a libpq session, the settings or
 * pools of an engine client, or the command line of the server's own client. The functions only
 * read the server's port and credentials, so the server must have been started first.
 */
#include "bench/plain_clients.hpp"

#include <libpq-fe.h>

namespace lanternix::bench {

// PQconnectdb blocks and hands back an object even when connecting fails, so a failure first shows
// as a false from `query`, and the destructor's PQfinish is due either way.
LibpqSession::LibpqSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}

LibpqSession::~LibpqSession() { PQfinish(conn_); }

bool LibpqSession::query(const std::string& text) {
  PGresult* result = PQexec(conn_, text.c_str());
  // Only a statement that returns rows gives this status, even if it returns none; a plain INSERT
  // would count as failed.
  const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
  PQclear(result);
  return ok;
}

engines::PgClient pg_client(const testing::PostgresServer& server) {
  engines::PgClient client;
  client.options = {{"host", "127.0.0.1"},
                    {"port", std::to_string(server.port())},
                    {"user", server.user()},
                    {"password", server.password()},
                    {"sslmode", "disable"}};
  return client;
}

engines::MysqlClient mysql_client(const testing::MariaDbServer& server) {
  engines::MysqlConnectOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.user = server.user();
  options.password = server.password();
  engines::MysqlClient client;
  client.pool = engines::mysql_pool(options, {}, false);
  client.read_only_pool = engines::mysql_pool(options, {}, true);
  return client;
}

engines::RedisSettings redis_settings(const testing::RedisServer& server) {
  engines::RedisSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  return settings;
}

ChildCommand psql_command(const testing::PostgresServer& server, std::vector<std::string> options,
                          const std::string& statement) {
  // -X keeps psql from reading a start-up file, which could change its output or timing.
  std::vector<std::string> args{"-X"};
  args.insert(args.end(), options.begin(), options.end());
  const std::vector<std::string> target{"-h", "127.0.0.1",   "-p", std::to_string(server.port()),
                                        "-U", server.user(), "-d", "postgres",
                                        "-c", statement};
  args.insert(args.end(), target.begin(), target.end());
  return {psql_program, std::move(args), {"PGPASSWORD=" + server.password()}, std::nullopt};
}

ChildCommand mariadb_command(const testing::MariaDbServer& server, const std::string& database,
                             const std::string& statement) {
  // The numeric address matters: for "localhost" the client would choose a Unix socket and pass
  // over the port.
  return {mariadb_program,
          {"-B", "-h", "127.0.0.1", "-P", std::to_string(server.port()), "-u", server.user(),
           database, "-e", statement},
          {"MYSQL_PWD=" + server.password()},
          std::nullopt};
}

ChildCommand redis_cli_command(const testing::RedisServer& server, std::string input) {
  // Given no command among its arguments, redis-cli takes its commands from standard input.
  return {redis_cli_program,
          {"-h", "127.0.0.1", "-p", std::to_string(server.port())},
          {},
          std::move(input)};
}

} // namespace lanternix::bench
