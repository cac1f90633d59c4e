#include "core/workspaces/sealed_target.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"

#include <boost/json/object.hpp>
#include <string>

namespace lanternix::core {

namespace json = boost::json;

namespace {

RpcError target_changed(const ConnBody& body) {
  return bilingual_error(
      "target_changed",
      "连接“{}”现在指向 {}:{}，但这不是能修改它的人设的：Lanternix 不会连过去，也不会把它保存的"
      "密码发过去。请它的所有者重新保存这个连接",
      "The connection “{}” now points at {}:{}, which nobody who may change it set: Lanternix "
      "won't connect there or send it the stored passwords. Ask its owner to save the connection "
      "again",
      {body.name, body.host, std::to_string(body.port)});
}

} // namespace

Rpc<void> check_sealed_target(Core& core, std::string_view workspace_id, std::string_view conn_id,
                              const ConnBody& body, const ConnWrite& write) {
  const json::value target = conn_target_json(body);
  if (!write.target.is_null()) {
    if (write.target != target) {
      return std::unexpected(target_changed(body));
    }
    return {};
  }
  const std::string key = "conntargets:" + std::string(workspace_id);
  auto stored = kv_value(core.store, key);
  json::object first = stored && stored->is_object() ? stored->get_object() : json::object{};
  if (const json::value* seen = first.if_contains(conn_id)) {
    if (*seen != target) {
      return std::unexpected(target_changed(body));
    }
    return {};
  }
  first[conn_id] = target;
  return kv_set_value(core.store, key, first);
}

} // namespace lanternix::core
