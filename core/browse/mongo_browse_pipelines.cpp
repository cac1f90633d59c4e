/*
 * Lists, saves and checks aggregation pipelines kept as workspace objects. The listing walks the
 * current workspace and picks the bodies that match connection, database and collection; saving
 * writes one object and then reloads the workspace the listing reads from. Both check read access
 * to the connection first. The same relaxed parser serves the listing, the check on saving and the
 * parse request, so they agree on what text is readable.
 */
#include "core/browse/mongo_browse_pipelines.hpp"

#include "core/connections/read_access.hpp"
#include "core/params.hpp"
#include "core/store/pipeline.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/text.hpp"
#include "engines/mongo/ext_json.hpp"
#include "engines/mongo/shell_values.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

RpcError not_a_pipeline() {
  return bilingual_error("bad_request", "聚合管道必须是一个数组：[ { $match: … }, … ]",
                         "A pipeline must be an array: [ { $match: … }, … ]");
}

RpcError unnamed_pipeline() {
  return bilingual_error("bad_request", "请给管道起个名字", "Give the pipeline a name");
}

// A body that does not decode has empty fields, so it matches no request for a collection.
PipelineBody body_or_empty(const json::value& read) {
  auto body = pipeline_body_from_json(read);
  return body ? std::move(*body) : PipelineBody{};
}

} // namespace

// Text that does not parse gives an empty list instead of an error, so one unreadable pipeline
// does not keep the others from being listed.
json::value stages_json(std::string_view text) {
  auto parsed = engines::parse_relaxed(text);
  if (!parsed) {
    return json::array{};
  }
  return engines::relaxed_writer(*parsed);
}

RpcResult mongo_pipelines(Core& core, const RequestScope& scope, std::string_view conn_id,
                          std::string_view db, std::string_view coll) {
  if (auto access = check_read_access(core, scope, conn_id); !access) {
    return std::unexpected(access.error());
  }
  auto workspace = current_workspace(core, scope);
  json::array items;
  for (const WsObject& object : workspace->objects) {
    // An object without a `read` value has no body to compare, so it is passed over.
    if (object.type != "pipeline" || !object.read) {
      continue;
    }
    PipelineBody body = body_or_empty(*object.read);
    // The three names must match exactly. A pipeline saved without a database has an empty one and
    // is found by a request with an empty `db`.
    if (body.conn_id != conn_id || body.db != db || body.coll != coll) {
      continue;
    }
    items.push_back(pipeline_item(object.id, body, stages_json(body.stages), object.updated_at));
  }
  sort_pipeline_items(items);
  return items;
}

awaitable<RpcResult> mongo_pipelines_save(std::shared_ptr<Core> core, RequestScope scope,
                                          json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  if (auto access = check_read_access(*core, scope, *conn_id); !access) {
    co_return std::unexpected(access.error());
  }
  auto stages = param_text(params, "stages");
  if (!stages) {
    co_return std::unexpected(stages.error());
  }
  // Parsed for the check alone; the typed text is what gets saved. Blank text and `{}` both parse,
  // but as a document, so they are refused here.
  if (auto parsed = engines::parse_relaxed(*stages); !parsed || !parsed->is<engines::BsonArray>()) {
    co_return std::unexpected(not_a_pipeline());
  }
  auto name = trimmed_text(param(params, "name"));
  if (!name) {
    co_return std::unexpected(unnamed_pipeline());
  }
  auto workspace = current_workspace(*core, scope);
  auto given_id = param_text_opt(params, "id");
  // A given id is used as it stands, which is how an existing pipeline gets updated; without one
  // the workspace supplies a new id.
  std::string id = given_id ? std::move(*given_id) : new_object_id(*workspace);

  // The access check gives no object back, and the save needs the connection's env_id, so the
  // connection is looked up here.
  const WsObject* connection = find_object(*workspace, *conn_id);
  if (connection == nullptr) {
    co_return std::unexpected(bilingual_error("not_found", "没有这个连接", "Connection not found"));
  }
  PipelineBody body;
  body.conn_id = *conn_id;
  body.db = param_text_opt(params, "db").value_or(std::string());
  body.coll = param_text_opt(params, "coll").value_or(std::string());
  body.name = std::move(*name);
  body.stages = std::move(*stages);
  // Without a user id in the workspace, updated_by keeps its default instead of being set to empty
  // text.
  if (!workspace->me.user_id.empty()) {
    body.updated_by = workspace->me.user_id;
  }
  // Kept in the connection's environment, so that removing the environment takes its
  // pipelines along; the body's connId makes the connection its parent.
  ObjectSave save{id, connection->env_id, "pipeline", pipeline_body_json(body), std::nullopt};
  // Lets go of the workspace before the wait below. `connection` points into it, so the save has
  // to be built first and neither may be used from here on.
  workspace.reset();
  if (auto saved = co_await save_object(core, scope, std::move(save)); !saved) {
    co_return std::unexpected(saved.error());
  }
  // Has to follow the save to pick up the new object for later listings. If it fails the request
  // answers an error, although the object is already saved.
  if (auto reloaded = reload_current_workspace(*core, scope); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  co_return json::object{{"id", id}};
}

json::value mongo_parse(std::string_view text) {
  auto parsed = engines::parse_relaxed(text);
  if (!parsed) {
    // A text that does not parse is a normal answer here, not a request error, so the caller gets
    // the parser's message as data.
    return json::object{{"ok", false}, {"error", engines::engine_error_text(parsed.error())}};
  }
  return json::object{{"ok", true}, {"json", engines::relaxed_writer(*parsed)}};
}

} // namespace lanternix::core
