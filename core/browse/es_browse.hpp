// The requests of the Elasticsearch index browser: the indices of a pattern with their
// statistics ("es.indices") and a search built from the search form ("es.search").
//
// Both work on the pooled read handle once the member's read access is checked. A search is
// something the person asked of the data, so each one leaves a history row of kind "read",
// whether it answered or failed, with the form's summary line as its statement; a row that
// cannot be written makes the request fail rather than leave a search untraced.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>

namespace lanternix::core {

struct Core;

// [{name, docs, health, status, size, aliases}, ...] in index name order.
boost::asio::awaitable<RpcResult> es_indices_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                                 boost::json::value params);

// {total, took, hits, fields, statement} with the summary line as "statement".
boost::asio::awaitable<RpcResult> es_search_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                                boost::json::value params);

} // namespace lanternix::core
