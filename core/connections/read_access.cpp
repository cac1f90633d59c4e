/*
 * Decides whether a member may reach a saved connection or tunnel, and whether a fingerprint text
 * has the exact expected form. The access checks look the object up in the current workspace and
 * weigh the access to it and to its environment, where "none" on either side refuses. They differ
 * on an unknown id: check_object_reach lets it pass, check_tunnel_access refuses it, and
 * check_read_access leaves it to open_connection first.
 */
#include "core/connections/read_access.hpp"

#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>

namespace lanternix::core {

Rpc<void> check_read_access(Core& core, const RequestScope& scope, std::string_view conn_id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, conn_id);
  // Refused before the connection is resolved, so a member without access gets this answer and not
  // a detail of its setup.
  if (object && object->type == "connection" &&
      object_access(*workspace, *object) == Access::none) {
    return std::unexpected(bilingual_error("forbidden", "你没有这个连接的访问权限",
                                           "You have no access to this connection"));
  }
  // Called for its errors alone; the resolved setup is thrown away.
  if (auto resolved = open_connection(core, scope, conn_id); !resolved) {
    return std::unexpected(resolved.error());
  }
  // The record may have been reloaded in between; what counts is the one looked at above.
  if (!object || env_access(*workspace, object->env_id) == Access::none) {
    // A null object means the workspace read above lacked the id although open_connection resolved
    // it; that is refused too.
    return std::unexpected(bilingual_error("forbidden", "你没有这个环境的访问权限",
                                           "You have no access to this environment"));
  }
  return {};
}

namespace {

RpcError no_access(const WsObject& object) {
  // Every type other than "tunnel" gets the connection wording.
  if (object.type == "tunnel") {
    return bilingual_error("forbidden", "你没有这个隧道的访问权限",
                           "You have no access to this tunnel");
  }
  return bilingual_error("forbidden", "你没有这个连接的访问权限",
                         "You have no access to this connection");
}

} // namespace

Rpc<void> check_object_reach(Core& core, const RequestScope& scope, std::string_view id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, id);
  if (object && (object_access(*workspace, *object) == Access::none ||
                 env_access(*workspace, object->env_id) == Access::none)) {
    return std::unexpected(no_access(*object));
  }
  return {};
}

Rpc<void> check_tunnel_access(Core& core, const RequestScope& scope, std::string_view tunnel_id) {
  auto workspace = current_workspace(core, scope);
  const WsObject* object = find_object(*workspace, tunnel_id);
  // An unknown id, an object of another type and a forbidden tunnel get the same answer, so the
  // caller cannot tell them apart.
  if (!object || object->type != "tunnel" || object_access(*workspace, *object) == Access::none ||
      env_access(*workspace, object->env_id) == Access::none) {
    return std::unexpected(bilingual_error("forbidden", "你没有这个隧道的访问权限",
                                           "You have no access to this tunnel"));
  }
  return {};
}

bool cert_fingerprint_form(std::string_view text) {
  // SHA-256 is 32 bytes, two hex digits each, hence 64.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool host_key_fingerprint_form(std::string_view text) {
  constexpr std::string_view prefix = "SHA256:";
  // 32 bytes are 256 bits, which take 43 base64 characters at 6 bits each, so the text is 7 + 43 =
  // 50 long. Checking this first keeps the offset below inside the text.
  if (text.size() != prefix.size() + 43 || !text.starts_with(prefix)) {
    return false;
  }
  return std::all_of(text.begin() + prefix.size(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

} // namespace lanternix::core
