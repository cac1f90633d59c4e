#include "core/tests/gate_fixture.hpp"

#include "core/gate/history.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/text.hpp"

#include <shared_mutex>

namespace lanternix::core::test {

namespace json = boost::json;

namespace {

std::string opt_text(const sqlite::Statement& row, int column) {
  auto text = row.column_opt_text(column);
  return text && *text ? **text : "NULL";
}

std::string opt_number(const sqlite::Statement& row, int column) {
  auto number = row.column_opt_int(column);
  return number && *number ? std::to_string(**number) : "NULL";
}

} // namespace

std::string error_text(const RpcResult& result) {
  if (result) {
    return "ok " + base::to_json_text(*result);
  }
  return result.error().code + ": " + result.error().message;
}

std::string GateFixture::new_env(const std::string& name, bool is_protected,
                                 const std::string& ai_policy) {
  json::value saved = ok("env.save", R"({"env":{"name":)" + json_quoted(name) + R"(,"protected":)" +
                                         (is_protected ? "true" : "false") + R"(,"aiPolicy":)" +
                                         json_quoted(ai_policy) + "}}");
  env_id = saved.is_object() ? std::string(saved.at("id").as_string()) : std::string();
  return env_id;
}

std::string GateFixture::postgres_conn(const lanternix::testing::PostgresServer& server) {
  return save_postgres(server, true);
}

void GateFixture::set_confirm_writes_in_test(bool on) {
  std::unique_lock lock(core->prefs_mutex);
  core->prefs.confirm_writes_in_test = on;
}

RpcResult GateFixture::run(const std::string& conn_id, const std::string& stmt,
                           const std::string& extra) {
  return call_raw("run", R"({"tabId":"t1","connId":)" + json_quoted(conn_id) + R"(,"stmt":)" +
                             json_quoted(stmt) + (extra.empty() ? "" : "," + extra) + "}");
}

RpcResult GateFixture::run_as(const RunOrigin& origin, const std::string& conn_id,
                              const std::string& stmt, std::optional<std::uint64_t> limit,
                              bool auto_limit) {
  StatementRequest request;
  request.scope.workspace = "personal";
  request.origin = origin;
  request.conn_id = conn_id;
  request.statement = stmt;
  request.limit = limit;
  request.auto_limit = auto_limit;
  return boost::asio::co_spawn(pool, run_statement(core, std::move(request)),
                               boost::asio::use_future)
      .get();
}

std::vector<std::string> GateFixture::history_of(const std::string& statement) {
  write_store_backlog(*core);
  return core->store
      .query(
          "SELECT ws, source, ok, rows, error, approved_on FROM history WHERE statement = ? "
          "ORDER BY at, rowid",
          [](const sqlite::Statement& row) -> sqlite::Result<std::string> {
            return opt_text(row, 0) + " " + opt_text(row, 1) + " " + row.column_as_text(2) + " " +
                   opt_number(row, 3) + " " + opt_text(row, 4) + " " + opt_text(row, 5);
          },
          statement)
      .value();
}

void GateFixture::add_team() {
  ASSERT_TRUE(secret_write(core->store, core->vault_key.bytes(), "account",
                           R"({"token":"t","name":"Ann","email":"ann@x","user_id":"u1"})"));
  const std::string document =
      R"({"name":"Ops","me":{"memberId":"m1","roleId":"dev","isAdmin":false,"email":"ann@x",)"
      R"("userId":"u1"},"roles":[{"id":"dev","name":"Developer","access":{"prod":"write"}}],)"
      R"("members":[{"id":"m1","email":"ann@x","roleId":"dev","status":"active"},)"
      R"({"id":"m2","email":"bob@x","roleId":"dev","status":"active"}],)"
      R"("settings":{"audit":true,"retentionDays":90,"maxRows":10000,"maxExport":100000}})";
  ASSERT_TRUE(core->store.execute(
      "INSERT INTO workspaces (id, team, data, version) VALUES ('team1', 1, ?, 4)", document));
  EnvRec prod{"prod", "prod", false, false, "full", 1, 1};
  ASSERT_TRUE(upsert_env(core->store, "team1", prod));
  ASSERT_TRUE(store_key(*core, "team1", "", "team", 2, seal::SecretKey::random()));
  ASSERT_TRUE(set_active_workspace(*core, std::nullopt, "team1"));
}

std::string GateFixture::team_postgres_conn(const lanternix::testing::PostgresServer& server,
                                            const std::string& share) {
  ConnBody body;
  body.name = "orders";
  body.kind = "postgres";
  body.host = "127.0.0.1";
  body.port = server.port();
  body.read_user = server.user();
  body.read_password = server.password();
  body.soft_read_only = true;
  body.write_user = server.user();
  body.has_write_password = true;
  return team_object("connection", conn_body_json(body), share);
}

std::string GateFixture::team_tunnel(const std::string& share) {
  TunnelBody body;
  body.name = "jump";
  body.host = "127.0.0.1";
  body.port = 1;
  body.user = "u";
  body.auth = "password";
  return team_object("tunnel", tunnel_body_json(body), share);
}

std::string GateFixture::team_object(const std::string& type, const boost::json::object& body,
                                     const std::string& share) {
  const std::string id = new_id();
  auto epoch = create_object_keys(*core, "team1", id);
  EXPECT_TRUE(epoch.has_value());
  auto sealed =
      seal_object_bodies(*core, "team1", id, type, id, epoch.value_or(1), body, std::nullopt);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().message);
  EXPECT_TRUE(
      core->store.execute("INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, meta) "
                          "VALUES ('team1', ?, 'prod', ?, ?, ?, ?)",
                          id, type, epoch.value_or(1), sealed ? sealed->read : std::string(),
                          R"({"owner":"m2","share":")" + share + R"("})"));
  core->workspaces.evict("team1");
  return id;
}

} // namespace lanternix::core::test
