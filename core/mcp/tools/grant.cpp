// `agent_grant_check`: the caller's token or agent session as a run origin.
#include "core/core.hpp"
#include "core/mcp/oauth/access_token.hpp"
#include "core/mcp/oauth/grants.hpp"
#include "core/mcp/tokens.hpp"
#include "core/mcp/tools/tool_call.hpp"
#include "core/workspaces/registry.hpp"

#include <string_view>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Marks a caller key that names an OAuth grant. agent_grant_check cuts it off to get the grant's
// id and grant_origin puts it back for token_id, so "grant:abc" loads grant "abc" and is again
// "grant:abc" on the origin.
constexpr std::string_view grant_prefix = "grant:";

// A missing member, or one that isn't a JSON boolean, reads as false; the string "true" does too.
bool doc_flag(const json::object& doc, std::string_view key) {
  const auto* member = doc.if_contains(key);
  return member != nullptr && member->is_bool() && member->get_bool();
}

// The fallback stands in only for a missing or non-string member: a stored empty string comes back
// as it is.
std::string doc_text(const json::object& doc, std::string_view key,
                     std::string_view fallback = "") {
  const auto* member = doc.if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->get_string())
                                                  : std::string(fallback);
}

// The string entries of `envIds`; none (every environment) when it is not an array.
std::optional<std::vector<std::string>> env_ids(const json::object& doc) {
  const auto* member = doc.if_contains("envIds");
  if (member == nullptr || !member->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& each : member->get_array()) {
    // Other entries are dropped without an error, so an array holding only numbers gives an empty
    // list. That differs from the nullopt above: one names no environment, the other sets no
    // limit.
    if (each.is_string()) {
      ids.emplace_back(each.get_string());
    }
  }
  return ids;
}

// An agent caller's key is its token's hash.
Rpc<RunOrigin> agent_session_origin(Core& core, const std::string& key) {
  auto origin = agent_token_origin(core, key);
  if (!origin) {
    return std::unexpected(rpc_error("forbidden", "agent session expired"));
  }
  return std::move(*origin);
}

// A workspace with no record counts as not a team.
bool is_team_workspace(Core& core, const std::string& workspace) {
  auto record = core.workspaces.record(workspace);
  return record && record->team;
}

// The fields a token and a grant give alike.
RunOrigin stored_origin(const json::object& doc, std::string workspace, std::string label,
                        bool team) {
  // token_id stays unset here, because the two callers fill it differently: a token's own key, or
  // the grant's id behind its prefix.
  RunOrigin origin;
  origin.workspace = std::move(workspace);
  origin.label = std::move(label);
  origin.env_ids = env_ids(doc);
  origin.restricted = team;
  origin.read_only = doc_flag(doc, "readOnly");
  origin.auto_approve_writes = doc_flag(doc, "autoApproveWrites");
  origin.source = RunSource::mcp;
  return origin;
}

Rpc<RunOrigin> token_origin(Core& core, const mcp::McpCaller& caller) {
  const std::string& token_id = caller.key;
  // The request's gate read the stored document to admit the caller; only a caller admitted
  // another way has it read here.
  std::optional<json::object> loaded;
  const json::object* doc = caller.record.get();
  if (doc == nullptr) {
    loaded = load_token(core, token_id);
    // `doc` may point into `loaded`, which is why `loaded` is declared outside this block and must
    // live as long as `doc` is read.
    doc = loaded ? &*loaded : nullptr;
  }
  if (doc == nullptr) {
    return std::unexpected(rpc_error("forbidden", "token revoked"));
  }
  const std::string workspace = doc_text(*doc, "workspaceId");
  if (!workspace_is_local(core, workspace)) {
    return std::unexpected(bilingual_error(
        "forbidden", "这个 token 的工作区不在这台电脑当前登录的账号下",
        "This token's workspace isn't one of the account signed in to Lanternix here"));
  }
  const bool team = is_team_workspace(core, workspace);
  // In a team workspace only a token of kind "cli" gets through; one without a kind reads as empty
  // text and is refused too.
  if (team && doc_text(*doc, "kind") != "cli") {
    return std::unexpected(bilingual_error(
        "forbidden", "团队不再用个人 token：在 设置 → MCP 里用这个团队的 OAuth 地址",
        "Teams no longer use personal tokens: use this team's OAuth address from Settings → MCP"));
  }
  RunOrigin origin = stored_origin(*doc, workspace, doc_text(*doc, "name", "MCP"), team);
  origin.token_id = token_id;
  return origin;
}

// One answer for a grant that is missing, not in state "allowed" or tied to a workspace that isn't
// local, so the client can't tell these cases apart.
RpcError grant_revoked() {
  return bilingual_error("forbidden", "这个应用在这台电脑上的授权已撤销",
                         "This app's access on this computer was revoked");
}

// An OAuth client's origin: its grant as the user last set it, read-only unless the access token
// also carries the write scope.
Rpc<RunOrigin> grant_origin(Core& core, std::string_view grant_id,
                            const std::optional<std::string>& scope) {
  auto grant = load_grant(core, grant_id);
  if (!grant || !grant->is_object() || grant_text(*grant, "state") != "allowed") {
    return std::unexpected(grant_revoked());
  }
  const auto& doc = grant->get_object();
  const std::string workspace = doc_text(doc, "workspaceId");
  if (!workspace_is_local(core, workspace)) {
    return std::unexpected(grant_revoked());
  }
  RunOrigin origin = stored_origin(doc, workspace, doc_text(doc, "clientName", "MCP"),
                                   is_team_workspace(core, workspace));
  origin.token_id = std::string(grant_prefix) + std::string(grant_id);
  // The scope can only narrow the grant: a read-only grant stays read-only whatever the token
  // carries, and an absent scope is checked as empty text.
  origin.read_only = origin.read_only || !carries_write_scope(scope.value_or(""));
  return origin;
}

} // namespace

// The source is tested before the key's prefix, so an agent's key is looked up as a session
// whatever its text. Any other caller is a grant or a token by the prefix alone.
Rpc<RunOrigin> agent_grant_check(Core& core, const mcp::McpCaller& caller) {
  if (caller.source == mcp::CallerSource::agent) {
    return agent_session_origin(core, caller.key);
  }
  if (caller.key.starts_with(grant_prefix)) {
    return grant_origin(core, std::string_view(caller.key).substr(grant_prefix.size()),
                        caller.scope);
  }
  return token_origin(core, caller);
}

} // namespace lanternix::core
