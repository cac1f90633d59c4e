// `CoreMcpHost`: the core behind each MCP server. Its `authenticate` is the request gate that
// decides from the bearer token and the address who the caller is; its `resource_metadata`
// builds the protected-resource documents OAuth clients are pointed to.
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/mcp/lifecycle.hpp"
#include "core/mcp/oauth/authorize.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/mcp/routes.hpp"
#include "core/mcp/tokens.hpp"
#include "core/mcp/tool_source.hpp"
#include "core/mcp/tools/tool_call.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <variant>

namespace lanternix::core {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

mcp::McpAuthError refusal(std::string message, std::uint16_t status,
                          std::optional<std::string> error = std::nullopt,
                          bool with_metadata = false) {
  return mcp::McpAuthError{std::move(message), std::move(error), status, with_metadata};
}

mcp::McpAuthError forbidden(std::string message) {
  return refusal(std::move(message), 403);
}

mcp::McpAuthError invalid_token(std::string message, bool with_metadata) {
  return refusal(std::move(message), 401, "invalid_token", with_metadata);
}

std::string wrong_address() {
  return std::string(pick_text(
      "这个 token 不是这个地址的：在 设置 → MCP 里看每个工作区的地址",
      "This token isn't for this address: see each workspace's address in Settings → MCP"));
}

// Uses bilingual_error for the choice of language and the filling in of args, then keeps just the
// message. The "forbidden" code is dropped, so callers pick their own status, 403 or 404.
std::string pair_text(std::string_view zh, std::string_view en,
                      std::initializer_list<std::string_view> args) {
  return bilingual_error("forbidden", zh, en, args).message;
}

// Matches "personal" itself and ids such as "personal:x"; "personalx" and an empty id do not
// count.
bool personal_id(std::string_view id) {
  return id == "personal" || id.starts_with("personal:");
}

// Reaches the core through a weak reference that is locked before use; when the lock fails the
// core is gone and the answer is empty or a refusal. agent_server_ splits the class into two kinds
// of server: one takes agent tokens at /mcp, the other personal and OAuth tokens at the routes
// parse_mcp_route knows. authenticate runs gate first and goes on to the OAuth check when gate
// hands back a route.
class CoreMcpHost : public mcp::McpHost {
public:
  CoreMcpHost(std::weak_ptr<Core> core, bool agent_server)
      : core_(std::move(core)), agent_server_(agent_server) {}

  std::vector<mcp::ToolDef> list_tools(const mcp::McpCaller& caller) override {
    auto core = core_.lock();
    if (!core) {
      return {};
    }
    auto source = tool_source(*core);
    return source ? source->list_tools(*core, caller) : std::vector<mcp::ToolDef>{};
  }

  bool offers_tool(const mcp::McpCaller& caller, std::string_view name) override {
    auto core = core_.lock();
    if (!core) {
      return false;
    }
    auto source = tool_source(*core);
    return source && source->offers_tool(*core, caller, name);
  }

  // Arguments come by value because the coroutine may suspend while they are still needed; pieces
  // is a bare pointer and has to outlive the call. The locked core is handed on, which keeps it
  // alive meanwhile.
  asio::awaitable<mcp::ToolOutcome> invoke_tool(mcp::McpCaller caller, std::string name,
                                                json::value arguments,
                                                mcp::AnswerPieces* pieces) override {
    auto core = core_.lock();
    if (!core) {
      co_return std::unexpected(mcp::ToolError{"unavailable", "Lanternix is shutting down"});
    }
    auto source = tool_source(*core);
    if (!source) {
      co_return std::unexpected(mcp::ToolError{"not_found", fmt::format("no tool {}", name)});
    }
    co_return co_await source->invoke_tool(std::move(core), std::move(caller), std::move(name),
                                           std::move(arguments), pieces);
  }

  std::optional<mcp::McpCaller> token_caller(std::string_view token) override {
    auto core = core_.lock();
    if (!core) {
      return std::nullopt;
    }
    // On both kinds of server the prefix is checked before the lookup, so a token of another form
    // is turned down without one.
    if (!agent_server_) {
      if (!token.starts_with(personal_token_prefix)) {
        return std::nullopt;
      }
      auto presented = lookup_token(*core, token);
      return presented ? std::optional(std::move(presented->caller)) : std::nullopt;
    }
    if (!token.starts_with(agent_token_prefix)) {
      return std::nullopt;
    }
    std::string hash = token_hash(token);
    auto origin = agent_token_origin(*core, hash);
    if (!origin) {
      return std::nullopt;
    }
    // The hash serves as the key, so the caller record does not carry the token itself; the tab
    // comes from the origin found under that hash.
    mcp::McpCaller caller;
    caller.key = std::move(hash);
    caller.label = "Agent";
    caller.tab = origin->tab_id;
    caller.source = mcp::CallerSource::agent;
    return caller;
  }

  asio::awaitable<mcp::AuthOutcome> authenticate(std::optional<std::string> token,
                                                 mcp::RequestContext context) override {
    // gate does the part that needs no waiting. A route in its result implies a token, since gate
    // refuses a missing one earlier, so *token below is valid. The core is locked again because
    // gate's own hold ended when it returned.
    GateStep step = gate(token, context);
    if (auto* route = std::get_if<McpRoute>(&step)) {
      auto core = core_.lock();
      if (!core) {
        co_return std::unexpected(forbidden("Lanternix is shutting down"));
      }
      co_return co_await authorize_oauth(*token, *core, std::move(context), *route);
    }
    co_return std::get<mcp::AuthOutcome>(std::move(step));
  }

  std::optional<json::value> resource_metadata(const mcp::RequestContext& context) override;

private:
  // The installed source, else the database tools.
  static std::shared_ptr<McpToolSource> tool_source(Core& core) {
    // The default source is created at first use and stored for later calls. Callers receive their
    // own shared_ptr and use it after the lock ends, so replacing the source does not destroy it
    // under a running call.
    std::lock_guard lock(core.mcp.mutex);
    if (!core.mcp.tools) {
      core.mcp.tools = database_tool_source();
    }
    return core.mcp.tools;
  }

  // The answer, or the address at which the token is to be checked as an OAuth access token.
  using GateStep = std::variant<mcp::AuthOutcome, McpRoute>;
  GateStep gate(const std::optional<std::string>& token, const mcp::RequestContext& context);

  std::weak_ptr<Core> core_;
  bool agent_server_;
};

// Checks in order that the core is alive, the server kind, the address, the team and the form of
// the token. For example, a token bound to "personal" passes at the root and personal addresses
// but gets a 403 at a team's.
CoreMcpHost::GateStep CoreMcpHost::gate(const std::optional<std::string>& token,
                                        const mcp::RequestContext& context) {
  auto core = core_.lock();
  if (!core) {
    return std::unexpected(forbidden("Lanternix is shutting down"));
  }
  if (agent_server_) {
    if (context.path != "/mcp" || !token) {
      return std::unexpected(mcp::mcp_unauthorized_error(false));
    }
    if (auto caller = token_caller(*token)) {
      return *caller;
    }
    return std::unexpected(mcp::mcp_unauthorized_error(false));
  }
  auto route = parse_mcp_route(context.path);
  if (!route) {
    return std::unexpected(forbidden("not found"));
  }
  // resource_metadata has no document for the root route, so refusals there are made without the
  // metadata flag.
  const bool metadata = route->kind != McpRoute::Kind::root;
  std::optional<std::string> team_workspace;
  bool skip_to_tokens = false;
  if (route->kind == McpRoute::Kind::team) {
    team_workspace = route_workspace(*core, *route);
    if (!team_workspace) {
      // When no local team matches, a token with the program's stem goes on to the checks below,
      // and so does any request while nobody is signed in. Otherwise the answer is 404, even for a
      // request without a token.
      if (token && token->starts_with(token_stem)) {
        skip_to_tokens = true;
      } else if (signed_in_user_id(*core)) {
        return std::unexpected(
            refusal(pair_text("这台电脑的 Lanternix 里没有这个团队",
                              "This team isn't in Lanternix on this computer", {}),
                    404));
      }
    }
  }
  (void)skip_to_tokens; // a token of this program is looked up even where no team matches
  if (!token) {
    return std::unexpected(mcp::mcp_unauthorized_error(metadata));
  }
  if (token->starts_with(personal_token_prefix)) {
    auto presented = lookup_token(*core, *token);
    if (!presented) {
      return std::unexpected(invalid_token(std::string(mcp::unauthorized_text), metadata));
    }
    const mcp::McpCaller* caller = &presented->caller;
    const json::object* doc = &presented->doc();
    // A missing or non-string workspaceId becomes an empty id, which is not personal, and a
    // missing kind counts as "mcp". A document with neither field therefore ends in the
    // teams_no_personal refusal.
    const auto* ws_member = doc->if_contains("workspaceId");
    const std::string ws =
        ws_member && ws_member->is_string() ? std::string(ws_member->get_string()) : std::string();
    const auto* kind_member = doc->if_contains("kind");
    const std::string kind = kind_member && kind_member->is_string()
                                 ? std::string(kind_member->get_string())
                                 : std::string("mcp");
    const bool personal = personal_id(ws);
    // Tells the user where to connect instead. The address uses the record's team id when there is
    // one, else the workspace id, and the two placeholders are filled in order: address, then
    // name.
    auto teams_no_personal = [&] {
      auto record = core->workspaces.record(ws);
      std::string team = record && record->team_id ? *record->team_id : ws;
      std::string name = record ? workspace_display_name(*record) : ws;
      std::string address = fmt::format("{}/mcp/t/{}", context.base_url, team);
      return forbidden(pair_text(
          "团队不再用个人 token：在 Claude Code 里连接 {}（经 " + std::string(site_display_name()) +
              " 授权给 {}），再到 设置 → MCP 吊销这个 token",
          "Teams no longer use personal tokens: connect to {} (authorized for {} through " +
              std::string(site_display_name()) + "), then revoke this token in Settings → MCP",
          {address, name}));
    };
    if (route->kind != McpRoute::Kind::team) {
      if (personal) {
        return *caller;
      }
      if (kind == "cli") {
        return std::unexpected(forbidden(wrong_address()));
      }
      return std::unexpected(teams_no_personal());
    }
    if (personal) {
      return std::unexpected(forbidden(wrong_address()));
    }
    // A cli token of a team passes only at the address of the workspace it is bound to. Where no
    // team matched, team_workspace is empty and the token is refused.
    if (kind == "cli") {
      if (team_workspace && *team_workspace == ws) {
        return *caller;
      }
      return std::unexpected(forbidden(wrong_address()));
    }
    return std::unexpected(teams_no_personal());
  }
  // Any other token at a workspace's address is an OAuth access token; the root has none.
  if (route->kind == McpRoute::Kind::root || token->starts_with(token_stem)) {
    return std::unexpected(invalid_token(std::string(mcp::unauthorized_text), metadata));
  }
  // This is not yet a verdict: authenticate passes the route to authorize_oauth, which checks the
  // token.
  return *route;
}

// The base address and the path are joined without a separator, so resource_path has to be empty
// or bring its own leading slash.
json::object metadata_document(const mcp::RequestContext& context, std::string_view resource_path,
                               std::string_view name) {
  json::object doc;
  doc["resource"] = context.base_url + std::string(resource_path);
  doc["authorization_servers"] = json::array{json::value(oauth_issuer())};
  doc["scopes_supported"] = json::array{"lanternix:read", "lanternix:write"};
  doc["bearer_methods_supported"] = json::array{"header"};
  doc["resource_name"] = name;
  return doc;
}

std::optional<json::value> CoreMcpHost::resource_metadata(const mcp::RequestContext& context) {
  if (agent_server_) {
    return std::nullopt;
  }
  auto core = core_.lock();
  if (!core) {
    return std::nullopt;
  }
  if (context.path == "/") {
    // The listing at "/" names the personal address first, then each local team; one with team id
    // t1 appears as the base address followed by /mcp/t/t1.
    auto doc = metadata_document(context, "", "Lanternix (this computer)");
    json::array resources;
    resources.push_back(json::value(context.base_url + "/mcp/personal"));
    for (const auto& id : local_team_workspaces(*core)) {
      auto record = core->workspaces.record(id);
      std::string team = record && record->team_id ? *record->team_id : id;
      resources.push_back(json::value(fmt::format("{}/mcp/t/{}", context.base_url, team)));
    }
    doc["resources"] = std::move(resources);
    return doc;
  }
  auto route = parse_mcp_route(context.path);
  if (!route || route->kind == McpRoute::Kind::root) {
    return std::nullopt;
  }
  if (route->kind == McpRoute::Kind::personal) {
    return metadata_document(context, context.path, "Lanternix · Personal (this computer)");
  }
  // A team address with no workspace behind it gets no document.
  auto ws = route_workspace(*core, *route);
  if (!ws) {
    return std::nullopt;
  }
  auto record = core->workspaces.record(*ws);
  std::string name = record ? workspace_display_name(*record) : *ws;
  return metadata_document(context, context.path,
                           fmt::format("Lanternix · {} (this computer)", name));
}

} // namespace

std::shared_ptr<mcp::McpHost> mcp_server_new(Core& core, bool agent_server) {
  // Without a self reference weak stays empty, and the host then behaves as if the core had
  // already gone.
  std::weak_ptr<Core> weak;
  if (const auto* self = core.self_ref.get()) {
    weak = *self;
  }
  return std::make_shared<CoreMcpHost>(std::move(weak), agent_server);
}

void set_mcp_tool_source(Core& core, std::shared_ptr<McpToolSource> source) {
  // A null source is allowed: the next tool_source call puts the database tools in its place.
  std::lock_guard lock(core.mcp.mutex);
  core.mcp.tools = std::move(source);
}

} // namespace lanternix::core
