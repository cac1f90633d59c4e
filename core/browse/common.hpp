// What the key browser of Redis, the index browser of Elasticsearch and the collection browser
// of MongoDB share: the pooled read handle they work on, the refusal of a handle of another
// engine kind, and the counts they run beside the page.
//
// The Redis and Elasticsearch browsers take the handle without a database: a Redis operation
// selects its database on the connection it checks out, and a search server has none.
#pragma once

#include "core/connections/pool.hpp"
#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "engines/error.hpp"
#include "engines/kind.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

// The connection's pooled read handle once the member's read access is checked; the errors of
// the check and of `get_pooled` as they are.
boost::asio::awaitable<Rpc<PooledEngine>>
browse_read_handle(std::shared_ptr<Core> core, RequestScope scope, std::string conn_id);

// Unsupported "{operation} is not available for {kind}".
engines::EngineError not_available_for(std::string_view operation, engines::EngineKind kind);

// A count the browser runs for itself beside the page the person asked for: read-only, one
// row, no automatic limit, within `timeout_ms`, past neither the write gate nor the history.
boost::asio::awaitable<engines::EngineResult<std::vector<engines::StatementResult>>>
run_browser_count(EngineHandle engine, std::string database, std::string statement,
                  std::uint64_t timeout_ms);

} // namespace lanternix::core
