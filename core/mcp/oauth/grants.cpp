/*
 * Looks up grants in `mcp_grants` as JSON documents and turns them into what callers show or
 * decide on. Both lookups go through `first_doc`, and the other helpers take the parsed document,
 * reading its members by way of `grant_text` so that a malformed one yields empty text. Ended
 * cloud grants are kept apart from the rows, in a key-value set that `grant_ended` consults. The
 * last two functions handle lists received as JSON: the grants in a site reply and the environment
 * ids to keep.
 */
#include "core/mcp/oauth/grants.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// The values in `params` fill the `?` marks of `sql` in order. A failed query and an empty result
// look the same to the caller, and rows after the first are ignored.
std::optional<json::value> first_doc(Core& core, std::string_view sql,
                                     const std::vector<std::string>& params) {
  auto docs = query_docs(core.store, sql, params);
  if (!docs || docs->empty()) {
    return std::nullopt;
  }
  return std::move(docs->front());
}

std::string workspace_name(Core& core, const std::string& id) {
  auto record = core.workspaces.record(id);
  // A workspace without a record still gets a name to show, its id.
  return record ? workspace_display_name(*record) : id;
}

} // namespace

std::optional<json::value> load_grant(Core& core, std::string_view id) {
  return first_doc(core, "SELECT data FROM mcp_grants WHERE id = ?", {std::string(id)});
}

std::optional<json::value> grant_for_client(Core& core, std::string_view client_id,
                                            std::string_view workspace_id) {
  return first_doc(core, "SELECT data FROM mcp_grants WHERE client_id = ? AND ws_id = ?",
                   {std::string(client_id), std::string(workspace_id)});
}

bool grant_ended(Core& core, const std::optional<std::string>& grant_id) {
  // A grant without a cloud id has nothing the site could have ended.
  if (!grant_id) {
    return false;
  }
  auto ended = kv_string_set(core.store, "oauth_ended");
  return ended && ended->contains(*grant_id);
}

std::string client_display_name(std::string_view client_id) {
  constexpr std::string_view secure = "https://";
  if (!client_id.starts_with(secure)) {
    return std::string(client_id);
  }
  auto rest = client_id.substr(secure.size());
  return std::string(rest.substr(0, rest.find('/')));
}

std::string grant_text(const json::value& grant, std::string_view name) {
  const auto* object = grant.if_object();
  const auto* member = object ? object->if_contains(name) : nullptr;
  // A missing member, one of another type and a grant that isn't an object all give empty text, so
  // callers can't tell these from a text that is really empty.
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

bool grant_is_local(Core& core, const json::value& grant) {
  return workspace_is_local(core, grant_text(grant, "workspaceId"));
}

json::value grant_view(Core& core, const json::value& grant) {
  const std::string ws = grant_text(grant, "workspaceId");
  // The changes go to a copy, so the caller's grant keeps its `grantIds`. A grant that isn't an
  // object comes back unchanged.
  json::value view = grant;
  if (auto* object = view.if_object()) {
    // Boost.JSON's erase moves the last member into the removed one's place.
    object->erase("grantIds");
    (*object)["workspace"] = json::object{{"id", ws}, {"name", workspace_name(core, ws)}};
  }
  return view;
}

const json::array* cloud_grant_list(const json::value& reply) {
  if (const auto* object = reply.if_object()) {
    const auto* member = object->if_contains("grants");
    // The pointer leads into `reply`, so it is valid only as long as that value lives and stays
    // unmodified.
    return member ? member->if_array() : nullptr;
  }
  return reply.if_array();
}

std::vector<std::string> keep_known_env_ids(const json::array& ids,
                                            const std::vector<std::string>& known) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (id.is_string() &&
        std::find(known.begin(), known.end(), std::string_view(id.get_string())) != known.end()) {
      kept.emplace_back(id.get_string());
    }
  }
  return kept;
}

} // namespace lanternix::core
