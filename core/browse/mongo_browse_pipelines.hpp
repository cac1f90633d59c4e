// The MongoDB browser's saved aggregation pipelines ("mongo.pipelines", "mongo.pipelines.save")
// and its check of a text typed into the filter or pipeline box ("mongo.parse").
//
// A pipeline is a workspace object of kind "pipeline" whose parent is its connection, so it is
// sealed, synchronised and shared with that connection; its stages stay the text the user typed,
// and the listing shows them parsed next to that text. Deleting one is the workspace family's
// "mongo.pipelines.delete".
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The shell text as relaxed Extended JSON; an empty list when it does not read.
boost::json::value stages_json(std::string_view text);

// The pipelines saved for (connection, database, collection), each {id, name, stages, source,
// updatedBy, updatedAt}, sorted by name in byte order.
RpcResult mongo_pipelines(Core& core, const RequestScope& scope, std::string_view conn_id,
                          std::string_view db, std::string_view coll);

// params {connId, stages, name, id?, db?, coll?}; saves (or, for a known id, updates) the
// pipeline, reloads the workspace and answers {id}.
boost::asio::awaitable<RpcResult>
mongo_pipelines_save(std::shared_ptr<Core> core, RequestScope scope, boost::json::value params);

// {ok: true, json} for a text that reads (a blank one reads as {}), else {ok: false, error}.
boost::json::value mongo_parse(std::string_view text);

} // namespace lanternix::core
