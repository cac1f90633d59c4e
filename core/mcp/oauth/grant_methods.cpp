/*
 * Serves the window's calls on consent requests and on the stored grants that authorize_oauth
 * consults. Answering a request turns it into an mcp_grants row and wakes the held connections;
 * the other methods list, change or remove such rows. Changes are stored first and announced as
 * "mcp.grants" afterwards, so a listener that reads back on the event sees the new state.
 */
#include "core/mcp/oauth/grant_methods.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/mcp/oauth/consent.hpp"
#include "core/mcp/oauth/grants.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/params.hpp"
#include "core/store/records.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

RpcError no_such_app() {
  return bilingual_error("not_found", "没有这个应用", "No such app");
}

// Shared by answering, updating and revoking; for answering, the id is that of the consent
// request, not of a grant.
Rpc<std::string> grant_id_param(const json::value& params) {
  const auto& id = param(params, "id");
  if (!id.is_string()) {
    return std::unexpected(rpc_error("bad_request", "missing id"));
  }
  return std::string(id.get_string());
}

// Carries only the workspace id, not the changed grant.
void grants_changed(Core& core, const json::value& grant) {
  core.events->send_event("mcp.grants", json::object{{"workspaceId", grant_text(grant, "workspaceId")}},
                          std::nullopt);
}

// The order is take, store, wake, announce. The grant must be stored before the waiters wake,
// because authorize_oauth looks it up as soon as it resumes.
RpcResult answer_consent(Call& call) {
  auto id = grant_id_param(call.params);
  if (!id) {
    return std::unexpected(id.error());
  }
  // Removes the request from the pending map, so of two answers to the same id the second gets
  // not_found.
  auto entry = take_consent(*call.core, *id);
  if (!entry) {
    return std::unexpected(
        bilingual_error("not_found", "这个请求已经不在了", "This request is no longer there"));
  }
  // Only the JSON value true allows; a missing member, 1 or "true" is recorded as a denial.
  const bool allow = param(call.params, "allow") == json::value(true);
  const std::string now = base::rfc3339_now();
  const json::value* email = entry->request.if_contains("email");
  const json::value* client_name = entry->request.if_contains("clientName");
  // A denial is stored as a grant too, which is why the client's next connection is refused
  // without a new question. The grant's id is new and differs from the request's id.
  json::object grant{
      {"id", new_id()},
      {"clientId", entry->client_id},
      {"clientName", client_name ? *client_name : json::value(entry->client_id)},
      {"workspaceId", entry->workspace_id},
      {"state", allow ? "allowed" : "denied"},
      {"envIds", nullptr},
      {"readOnly", false},
      {"autoApproveWrites", false},
      {"createdAt", now},
      {"decidedAt", now},
      {"lastUsedAt", nullptr},
      {"grantIds", json::array{}},
      {"email", email ? *email : json::value(nullptr)},
  };
  // On failure the entry goes out of scope here, which refuses its waiters.
  if (auto stored = upsert_grant(call.core->store, grant); !stored) {
    return std::unexpected(stored.error());
  }
  // Reaches every connection that joined the request, not just the one that raised it.
  answer_waiters(*entry, allow);
  call.core->events->send_event("mcp.consent.resolved",
                                json::object{{"id", *id}, {"allowed", allow}}, std::nullopt);
  grants_changed(*call.core, grant);
  return grant_view(*call.core, grant);
}

RpcResult pending_consents(Call& call) {
  json::array requests;
  for (auto& request : pending_consent_requests(*call.core)) {
    requests.push_back(std::move(request));
  }
  return requests;
}

// Row order keeps the list stable. Without a workspaceId the grants of every workspace that pass
// grant_is_local are listed.
RpcResult list_grants(Call& call) {
  auto docs = query_docs(call.core->store, "SELECT data FROM mcp_grants ORDER BY rowid", {});
  if (!docs) {
    return std::unexpected(docs.error());
  }
  const auto workspace = param_text_opt(call.params, "workspaceId");
  json::array views;
  for (const auto& grant : *docs) {
    if (workspace && grant_text(grant, "workspaceId") != *workspace) {
      continue;
    }
    if (grant_is_local(*call.core, grant)) {
      views.push_back(grant_view(*call.core, grant));
    }
  }
  return views;
}

// An unknown workspace gives an empty list, not an error.
std::vector<std::string> environment_ids(Core& core, const std::string& workspace_id) {
  std::vector<std::string> ids;
  if (auto record = core.workspaces.record(workspace_id)) {
    for (const auto& env : record->envs) {
      ids.push_back(env.id);
    }
  }
  return ids;
}

// Changes only the members that were sent and have a usable type, and ignores the rest without an
// error. A call with nothing usable still stores the grant as it was and sends the event.
RpcResult update_grants(Call& call) {
  auto id = grant_id_param(call.params);
  if (!id) {
    return std::unexpected(id.error());
  }
  auto grant = load_grant(*call.core, *id);
  if (!grant || !grant->is_object() || !grant_is_local(*call.core, *grant)) {
    return std::unexpected(no_such_app());
  }
  // A reference into grant, so the edits below also show in the event and in the returned view.
  json::object& object = grant->get_object();
  // Static because params may point to it; it stands in when the call's parameters are not an
  // object.
  static const json::object no_params;
  const json::object* params = call.params.if_object() ? call.params.if_object() : &no_params;
  // Three cases: an array is reduced to the ids known in the grant's workspace, any other value
  // sets null, and an absent member leaves the stored choice alone.
  if (const auto* env_ids = params->if_contains("envIds")) {
    if (env_ids->is_array()) {
      json::array kept;
      for (auto& env :
           keep_known_env_ids(env_ids->get_array(),
                              environment_ids(*call.core, grant_text(*grant, "workspaceId")))) {
        kept.push_back(json::value(env));
      }
      object["envIds"] = std::move(kept);
    } else {
      object["envIds"] = nullptr;
    }
  }
  // Only booleans are taken: {"readOnly": 1} leaves the flag unchanged.
  for (std::string_view flag : {"readOnly", "autoApproveWrites"}) {
    if (const auto* value = params->if_contains(flag); value && value->is_bool()) {
      object[flag] = *value;
    }
  }
  // Another state such as "paused" is ignored, and decidedAt then keeps its old time.
  if (const auto* state = params->if_contains("state");
      state && (*state == "allowed" || *state == "denied")) {
    object["state"] = *state;
    object["decidedAt"] = base::rfc3339_now();
  }
  if (auto stored = upsert_grant(call.core->store, object); !stored) {
    return std::unexpected(stored.error());
  }
  grants_changed(*call.core, *grant);
  return grant_view(*call.core, *grant);
}

// The local row goes first, so new connections lose the grant before the site is contacted. The
// loaded copy then supplies the cloud ids and the workspace id for the event.
asio::awaitable<RpcResult> revoke_grant(Call& call) {
  auto id = grant_id_param(call.params);
  if (!id) {
    co_return std::unexpected(id.error());
  }
  auto grant = load_grant(*call.core, *id);
  if (!grant) {
    co_return std::unexpected(no_such_app());
  }
  if (auto removed = call.core->store.execute("DELETE FROM mcp_grants WHERE id = ?", *id);
      !removed) {
    co_return std::unexpected(removed.error());
  }
  std::vector<std::string> cloud_ids;
  if (const auto* object = grant->if_object()) {
    if (const auto* ids = object->if_contains("grantIds"); ids && ids->is_array()) {
      for (const auto& each : ids->get_array()) {
        if (each.is_string()) {
          cloud_ids.emplace_back(each.get_string());
        }
      }
    }
  }
  auto site = oauth_site(*call.core);
  // The deletions run one after another. A failed one is logged and the loop goes on; the call
  // still succeeds, since the local grant is already gone.
  for (const auto& cloud_id : cloud_ids) {
    // The id came from a token claim, so it is encoded before it becomes part of the path.
    auto path = fmt::format("/api/oauth/grants/{}", base::url_encode(cloud_id));
    auto deleted = co_await site->api("DELETE", std::move(path), 10s);
    if (!deleted) {
      spdlog::info("{} grant {}: {}", site_display_name(), cloud_id, deleted.error());
    }
  }
  grants_changed(*call.core, *grant);
  co_return json::value(json::object{});
}

} // namespace

// revoke_grant is registered through add because it is a coroutine that awaits the site; the other
// four return their result directly.
void add_oauth_methods(MethodTable& table) {
  table.add_plain("mcp.consent.answer", answer_consent);
  table.add_plain("mcp.consent.pending", pending_consents);
  table.add_plain("mcp.grants", list_grants);
  table.add_plain("mcp.grants.update", update_grants);
  table.add("mcp.grants.revoke", revoke_grant);
}

} // namespace lanternix::core
