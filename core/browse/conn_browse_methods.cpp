#include "core/browse/conn_browse_methods.hpp"

#include "core/browse/conn_browse.hpp"
#include "core/dispatch.hpp"
#include "core/params.hpp"

namespace lanternix::core {

namespace {

using boost::asio::awaitable;

// An arm for a browsing handler of (core, scope, connId, db).
template <typename Handler> MethodArm with_conn_and_db(Handler handler) {
  return [handler](Call& call) -> awaitable<RpcResult> {
    auto conn_id = param_text(call.params, "connId");
    if (!conn_id) {
      co_return std::unexpected(conn_id.error());
    }
    auto database = param_non_empty(call.params, "db");
    co_return co_await handler(call.core, call.scope, std::move(*conn_id), std::move(database));
  };
}

awaitable<RpcResult> open_arm(Call& call) {
  auto conn_id = param_text(call.params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  co_return co_await conn_open(call.core, call.scope, std::move(*conn_id));
}

awaitable<RpcResult> structure_arm(Call& call) {
  auto conn_id = param_text(call.params, "connId");
  if (!conn_id) {
    co_return std::unexpected(conn_id.error());
  }
  auto object = param_text(call.params, "object");
  if (!object) {
    co_return std::unexpected(object.error());
  }
  auto database = param_non_empty(call.params, "db");
  co_return co_await conn_structure(call.core, call.scope, std::move(*conn_id), std::move(database),
                                    std::move(*object));
}

} // namespace

void add_conn_browse_methods(MethodTable& table) {
  table.add("conn.open", open_arm);
  table.add("conn.objects", with_conn_and_db(conn_objects));
  table.add("conn.structure", structure_arm);
  table.add("conn.completions", with_conn_and_db(conn_completions));
}

} // namespace lanternix::core
