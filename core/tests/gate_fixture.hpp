// A core with connections to the shared PostgreSQL server for the write gate's tests: runs
// through the dispatcher or straight into the gate with an origin of the test's choice, the
// history rows they leave, and a team workspace that audits.
#pragma once

#include "core/gate/gate.hpp"
#include "core/tests/conn_servers.hpp"

#include <string>
#include <vector>

namespace lanternix::core::test {

struct GateFixture : ConnFixture {
  // A new environment of the Personal workspace; later connections are saved into it.
  std::string new_env(const std::string& name, bool is_protected,
                      const std::string& ai_policy = "full");
  // The server's superuser as the connection's one read-write account.
  std::string postgres_conn(const lanternix::testing::PostgresServer& server);
  void set_confirm_writes_in_test(bool on);

  // "run" through the dispatcher; `extra` are further JSON members of the parameters.
  RpcResult run(const std::string& conn_id, const std::string& stmt, const std::string& extra = "");
  // Straight into the gate, in the Personal workspace.
  RpcResult run_as(const RunOrigin& origin, const std::string& conn_id, const std::string& stmt,
                   std::optional<std::uint64_t> limit = std::nullopt, bool auto_limit = true);
  // The rows of one statement, oldest first: "ws source ok rows error approved_on".
  std::vector<std::string> history_of(const std::string& statement);

  // A team workspace of the signed-in member m1 (role "dev": write to "prod") with audit on and
  // a team key at epoch 2, shown in the desktop window.
  void add_team();
  // A connection of member m2 in the team's "prod" environment, shared with m1 as `share` says,
  // whose only account is the server's read-write one (soft read-only).
  std::string team_postgres_conn(const lanternix::testing::PostgresServer& server,
                                 const std::string& share = "read");
  // A password tunnel of member m2 in "prod", shared with m1 as `share` says.
  std::string team_tunnel(const std::string& share);
  // An object of member m2 in "prod", sealed under its own keys.
  std::string team_object(const std::string& type, const boost::json::object& body,
                          const std::string& share);
};

// "code: message".
std::string error_text(const RpcResult& result);

} // namespace lanternix::core::test
