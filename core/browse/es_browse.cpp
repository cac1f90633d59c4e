#include "core/browse/es_browse.hpp"

#include "base/time.hpp"
#include "core/browse/common.hpp"
#include "core/browse/es_browse_form.hpp"
#include "core/connections/pool.hpp"
#include "core/core.hpp"
#include "core/gate/access.hpp"
#include "core/gate/history.hpp"
#include "core/gate/origin.hpp"
#include "core/params.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/elastic/ops.hpp"
#include "engines/engine.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

// The search as the engine answers it, or the refusal of a handle of another kind.
awaitable<engines::EngineResult<json::object>> run_search(EngineHandle engine,
                                                          engines::EsSearchRequest request) {
  const auto* client = std::get_if<engines::EsClient>(&engine->client);
  if (client == nullptr) {
    co_return std::unexpected(not_available_for("es_search", engine->kind));
  }
  co_return co_await engines::es_build_search(*client, std::move(request));
}

HistoryEntry search_entry(const ConnTarget& target, std::string conn_id, std::string statement) {
  HistoryEntry entry;
  entry.env = target.env;
  entry.conn_id = std::move(conn_id);
  entry.conn_name = target.conn_name;
  entry.statement = std::move(statement);
  entry.kind = "read";
  return entry;
}

std::optional<std::uint64_t> hit_count(const json::object& answer) {
  const json::value* hits = answer.if_contains("hits");
  if (hits == nullptr || !hits->is_array()) {
    return std::nullopt;
  }
  return hits->get_array().size();
}

RpcError unrecorded_search(const RpcError& store_failure) {
  return bilingual_error("internal", "搜索已执行，但历史记录没能写入：{}",
                         "The search ran, but its history record could not be saved: {}",
                         {store_failure.message});
}

} // namespace

awaitable<RpcResult> es_indices_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                    json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto pooled = co_await browse_read_handle(core, scope, std::move(*conn_id));
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  const engines::Engine& engine = *pooled->engine;
  const auto* client = std::get_if<engines::EsClient>(&engine.client);
  if (client == nullptr) {
    co_return std::unexpected(engine_error_to_rpc(not_available_for("es_indices", engine.kind)));
  }
  std::string pattern = param_non_empty(params, "pattern").value_or("*");
  auto indices = co_await engines::es_index_stats(*client, std::move(pattern));
  if (!indices) {
    co_return std::unexpected(engine_error_to_rpc(indices.error()));
  }
  co_return std::move(*indices);
}

awaitable<RpcResult> es_search_rpc(std::shared_ptr<Core> core, RequestScope scope,
                                   json::value params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  const RunOrigin origin = ui_run_origin(scope, param_non_empty(params, "tabId"));
  auto target = resolve_tool_connection(*core, scope, origin, *conn_id, Access::read);
  if (!target) {
    co_return std::unexpected(target.error());
  }
  std::optional<std::string> no_database;
  auto pooled = co_await get_pooled(core, scope, *conn_id, std::move(no_database), false);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  const std::uint64_t max_rows = current_workspace(*core, scope)->settings.max_rows;
  engines::EsSearchRequest request = es_search_form(params, max_rows);

  const auto started = std::chrono::steady_clock::now();
  std::string summary = es_search_summary(request);
  auto answer = co_await run_search(pooled->engine, std::move(request));
  HistoryEntry entry = search_entry(*target, std::move(*conn_id), summary);
  if (!answer) {
    RpcError mapped = engine_error_to_rpc(answer.error());
    entry.result = "error";
    entry.reason = mapped.message;
    entry.error = mapped.message;
    if (auto recorded = record_history(*core, scope, origin, entry); !recorded) {
      co_return std::unexpected(recorded.error());
    }
    co_return std::unexpected(std::move(mapped));
  }
  entry.result = "ok";
  entry.rows = hit_count(*answer);
  entry.elapsed_ms = base::elapsed_ms(started);
  if (auto recorded = record_history(*core, scope, origin, entry); !recorded) {
    co_return std::unexpected(unrecorded_search(recorded.error()));
  }
  (*answer)["statement"] = std::move(summary);
  co_return std::move(*answer);
}

} // namespace lanternix::core
