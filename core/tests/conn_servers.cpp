/*
 * Gives connection tests their database servers and the fixture steps to save, open and query
 * connections. A test takes a server, saves it through the core's own calls, which yields a
 * connection id, and passes that id to the pool helpers. Those run coroutines on the fixture's
 * thread pool and block the test's thread until the answer is there. Saved connections share one
 * environment, made on first need.
 */
#include "core/tests/conn_servers.hpp"

#include "engines/engine.hpp"
#include "engines/run.hpp"
#include "testing/harness/test_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace lanternix::core::test {

namespace harness = lanternix::testing;
namespace json = boost::json;

// The function's static is built at the first call and kept for the whole test process, so tests
// share one server and must not count on an empty database.
harness::PostgresServer* postgres() {
  static harness::SharedServer<harness::PostgresServer> server;
  return harness::server_for_test(server);
}

harness::MariaDbServer* mariadb() {
  static harness::SharedServer<harness::MariaDbServer> server;
  return harness::server_for_test(server);
}

// Has its own static, apart from the plain server's, because the TLS mode is fixed when the server
// is set up.
harness::PostgresServer* self_signed_postgres() {
  static harness::SharedServer<harness::PostgresServer> server(
      harness::PostgresOptions{.tls = harness::TlsMode::self_signed});
  return harness::server_for_test(server);
}

ConnFixture::ConnFixture() {
  set_language_english(true);
}

// A test may already have ended the core, so the pool is closed only if the core is still there.
ConnFixture::~ConnFixture() {
  if (core) {
    close_all_conns(core->pool);
  }
}

// An error is recorded as a test failure without stopping the test; the caller then gets a null
// value and must check before reading members from it.
json::value ConnFixture::ok(const std::string& method, const std::string& params) {
  auto answer = call_raw(method, params);
  if (!answer) {
    ADD_FAILURE() << method << ": " << answer.error().code << " " << answer.error().message;
    return nullptr;
  }
  return *answer;
}

RpcError ConnFixture::failure(const std::string& method, const std::string& params) {
  auto answer = call_raw(method, params);
  if (answer) {
    ADD_FAILURE() << method << " answered " << base::to_json_text(*answer);
    return RpcError{};
  }
  return answer.error();
}

// `fields` and `secrets` are JSON members without their braces. `fields` can't be empty, since a
// comma always precedes it; `secrets` can. Answers an empty id when the save failed.
std::string ConnFixture::save_conn(const std::string& fields, const std::string& secrets) {
  if (env_id.empty()) {
    env_id = std::string(ok("env.save", R"({"env":{"name":"dev"}})").at("id").as_string());
  }
  json::value saved = ok("conn.save", R"({"conn":{"envId":)" + json_quoted(env_id) + "," + fields +
                                          R"(},"secrets":{)" + secrets + "}}");
  return saved.is_object() ? std::string(saved.at("id").as_string()) : std::string();
}

// `writer` picks which account is stored: true gives "writeUser" and "writePassword", false
// "readUser" and "readPassword". The password travels among the secrets, apart from the fields.
std::string ConnFixture::save_postgres(const harness::PostgresServer& server, bool writer) {
  const std::string account = writer ? "write" : "read";
  return save_conn(R"("name":"pg","kind":"postgres","host":"127.0.0.1","port":)" +
                       std::to_string(server.port()) + ",\"" + account +
                       "User\":" + json_quoted(server.user()),
                   "\"" + account + "Password\":" + json_quoted(server.password()));
}

std::string ConnFixture::save_mariadb(const harness::MariaDbServer& server) {
  return save_conn(R"("name":"maria","kind":"mysql","host":"127.0.0.1","port":)" +
                       std::to_string(server.port()) + R"(,"writeUser":)" +
                       json_quoted(server.user()),
                   R"("writePassword":)" + json_quoted(server.password()));
}

// Replaces the pool's way of opening engines, so call it before the opens to be counted. The hook
// keeps a pointer to this fixture.
void ConnFixture::count_opens() {
  core->pool.open_engine = [this](const engines::ConnParams& params)
      -> boost::asio::awaitable<engines::EngineResult<EngineHandle>> {
    // Counted before the pause and the connect, so failed attempts count too. The 100 ms keep an
    // open in progress long enough for other requests to overlap it.
    ++opens;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(100));
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return co_await engines::connect(params);
  };
}

Rpc<PooledEngine> ConnFixture::pooled(const std::string& id, std::optional<std::string> database,
                                      bool write) {
  return boost::asio::co_spawn(pool,
                               get_pooled(core, RequestScope{}, id, std::move(database), write),
                               boost::asio::use_future)
      .get();
}

void ConnFixture::run_sql(const std::string& id, const std::string& database,
                          const std::string& sql) {
  auto handle = pooled(id, database, true);
  // An assertion here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  auto results =
      boost::asio::co_spawn(pool,
                            engines::run_statements(handle->engine, database, sql,
                                                    engines::RunOptions{}, engines::AutoLimit{}),
                            boost::asio::use_future)
          .get();
  ASSERT_TRUE(results.has_value()) << engines::engine_error_text(results.error());
}

std::vector<std::string> ConnFixture::conn_events() const {
  std::vector<std::string> events;
  for (const std::string& line : sink->seen()) {
    // The space ends the event's name, so longer names that merely begin with "conn" don't match.
    if (line.starts_with("conn ")) {
      events.push_back(line);
    }
  }
  return events;
}

} // namespace lanternix::core::test
