#include "core/browse/common.hpp"

#include "core/connections/read_access.hpp"
#include "engines/run.hpp"

namespace lanternix::core {

boost::asio::awaitable<Rpc<PooledEngine>>
browse_read_handle(std::shared_ptr<Core> core, RequestScope scope, std::string conn_id) {
  if (auto access = check_read_access(*core, scope, conn_id); !access) {
    co_return std::unexpected(access.error());
  }
  std::optional<std::string> no_database;
  co_return co_await get_pooled(std::move(core), std::move(scope), std::move(conn_id),
                                std::move(no_database), false);
}

engines::EngineError not_available_for(std::string_view operation, engines::EngineKind kind) {
  return engines::unsupported_error(std::string(operation) + " is not available for " +
                                    std::string(engines::engine_kind_text(kind)));
}

boost::asio::awaitable<engines::EngineResult<std::vector<engines::StatementResult>>>
run_browser_count(EngineHandle engine, std::string database, std::string statement,
                  std::uint64_t timeout_ms) {
  engines::RunOptions options;
  options.max_rows = 1;
  options.timeout_ms = timeout_ms;
  options.read_only = true;
  engines::AutoLimit no_limit;
  co_return co_await engines::run_statements(std::move(engine), std::move(database),
                                             std::move(statement), options, no_limit);
}

} // namespace lanternix::core
