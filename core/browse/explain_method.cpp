/*
 * Checks read access before asking the pool for a handle, so a member without it causes no handle
 * to be fetched. A failed check, lookup or explain ends the request with that step's error.
 */
#include "core/browse/explain_method.hpp"

#include "core/connections/pool.hpp"
#include "core/connections/read_access.hpp"
#include "core/gate/result_json.hpp"
#include "engines/explain.hpp"

namespace lanternix::core {

boost::asio::awaitable<RpcResult> explain_stmt(std::shared_ptr<Core> core, RequestScope scope,
                                               std::string conn_id,
                                               std::optional<std::string> database,
                                               std::string statement) {
  if (auto access = check_read_access(*core, scope, conn_id); !access) {
    co_return std::unexpected(access.error());
  }
  // Copied before the next line moves `database` away, since both the pool lookup and the engine
  // need the name. An absent database reaches the engine as empty text.
  std::string name = database.value_or(std::string());
  auto pooled = co_await get_pooled(core, scope, std::move(conn_id), std::move(database), false);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  auto plan =
      co_await engines::explain_statement(pooled->engine, std::move(name), std::move(statement));
  if (!plan) {
    co_return std::unexpected(engine_error_to_rpc(plan.error()));
  }
  co_return result_json(*plan);
}

} // namespace lanternix::core
