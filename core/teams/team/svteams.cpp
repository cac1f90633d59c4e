/*
 * Lists the signed-in account's cloud teams and ties the current team workspace to one of them.
 * Requests about teams go through `svteams_request`, which adds the account token and turns
 * transport failures and non-2xx replies into RPC errors; the link itself is posted through the
 * workspace cloud call. Linking keeps a fixed order: admin check, pull, team picked or created,
 * role in that team confirmed, link posted, in-memory record changed, second pull, event. Two
 * permissions are needed: Admin in the workspace, and owner or admin in the cloud team.
 */
#include "core/teams/team/svteams.hpp"

#include "base/text.hpp"
#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/language.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/params.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "engines/sql/chars.hpp"
#include "seal/keys.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The pointer refers into `value` and lives no longer than it; null covers both a missing key and
// a value that is no object, so replies of an unexpected shape need no check first.
const json::value* member(const json::value& value, std::string_view key) {
  return value.is_object() ? value.get_object().if_contains(key) : nullptr;
}

json::value member_or_null(const json::value& value, std::string_view key) {
  const json::value* found = member(value, key);
  return found ? *found : json::value(nullptr);
}

// Copies the text out. A number, null or missing key gives none, so callers treat a wrong type
// like an absent field.
std::optional<std::string> text_member(const json::value& value, std::string_view key) {
  const json::value* found = member(value, key);
  return found && found->is_string() ? std::optional<std::string>(found->get_string()) : std::nullopt;
}

// "slug_taken" and "bad_slug" ask for another address.
bool wants_another_slug(const RpcError& error) {
  // These codes arrive in the error `svteams_request` builds from the site's reply;
  // `cloud_team_create` retries on them and gives up on others.
  return error.code == "slug_taken" || error.code == "bad_slug";
}

// `links` maps a cloud team id to the id of the workspace linked to it. A team without an entry
// gets a null `workspaceId`, and name, slug, role and members pass through as the site sent them,
// null when missing.
json::object team_summary(const json::value& team, const std::map<std::string, std::string>& links) {
  const std::string id = text_member(team, "id").value_or("");
  const json::value role = member_or_null(team, "role");
  auto linked = links.find(id);
  return json::object{{"id", id},
                      {"name", member_or_null(team, "name")},
                      {"slug", member_or_null(team, "slug")},
                      {"role", role},
                      {"members", member_or_null(team, "members")},
                      {"canManage", cloud_team_can_manage(role)},
                      {"workspaceId", linked == links.end() ? json::value(nullptr)
                                                            : json::value(linked->second)}};
}

asio::awaitable<RpcResult> sv_teams(Call& call) {
  // Being signed out is a normal answer here, `available` false with no teams, while a failed
  // request below is returned as an error.
  if (!cloud_signed_in(*call.core)) {
    co_return json::object{{"available", false}, {"teams", json::array{}}};
  }
  // Named values: g++ 12 destroys converted temporaries handed to a coroutine twice.
  std::string method = "GET";
  std::string path = "/api/teams";
  std::optional<json::value> no_body;
  RpcResult listed =
      co_await svteams_request(call.core, std::move(method), std::move(path), std::move(no_body));
  if (!listed) {
    co_return listed;
  }
  const auto links = team_workspace_ids(*call.core);
  json::array teams;
  // Points into `listed`, which must stay unmoved until the loop ends. A reply without a "teams"
  // array yields an empty list, still with `available` true.
  const json::value* found = member(*listed, "teams");
  if (found && found->is_array()) {
    for (const auto& team : found->as_array()) {
      teams.push_back(team_summary(team, links));
    }
  }
  co_return json::object{{"available", true}, {"teams", std::move(teams)}};
}

// The cloud team "team.link" puts the workspace in: the given id, else a new team's.
asio::awaitable<Rpc<std::string>> chosen_team(std::shared_ptr<Core> core, const json::value& params) {
  // An existing id wins when both `teamId` and `newTeam` are given, and nothing is created then.
  // The id is taken as it comes; `cloud_team_member_put` checks the caller's role in that team
  // afterwards.
  if (auto team_id = text_member(params, "teamId")) {
    co_return *team_id;
  }
  auto new_team = text_member(params, "newTeam");
  if (!new_team) {
    co_return std::unexpected(bilingual_error("bad_request", "选一个团队，或者新建一个",
                                              "Pick a team, or make a new one"));
  }
  RpcResult created = co_await cloud_team_create(std::move(core), std::move(*new_team));
  if (!created) {
    co_return std::unexpected(std::move(created.error()));
  }
  auto id = text_member(*created, "id");
  if (!id) {
    co_return std::unexpected(
        rpc_error("internal", std::string(site_display_name()) + " returned no team id"));
  }
  co_return *id;
}

// The in-memory record takes the link; the full pull that follows stores the cloud's document.
void link_loaded_workspace(Core& core, const std::string& workspace_id, const std::string& team_id,
                           std::optional<std::string> team_name) {
  // A workspace that is not loaded has no record to change, so this returns quietly.
  auto handle = core.workspaces.find(workspace_id);
  if (!handle) {
    return;
  }
  // The guard spans the copy, the change and the replacement, so another writer's change cannot
  // fall between them and be lost. No await happens while it is held.
  WorkspaceWriteGuard guard(handle);
  Workspace changed = *guard.record();
  changed.team_id = team_id;
  changed.team_name = std::move(team_name);
  guard.replace(std::move(changed));
}

asio::awaitable<RpcResult> team_link(Call& call) {
  if (auto admin = require_team_admin(*call.core, call.scope); !admin) {
    co_return std::unexpected(std::move(admin.error()));
  }
  (void)co_await team_sync(call.core, call.scope, true);
  std::string workspace_id;
  {
    // The record is looked up after the pull, so a link made on another computer is seen here if
    // the pull brought it. The block ends before the next await, and only the copied id is carried
    // across the requests.
    auto workspace = current_workspace(*call.core, call.scope);
    if (!workspace->team) {
      co_return std::unexpected(bilingual_error("bad_request", "个人工作区没有团队",
                                                "Personal workspaces have no team"));
    }
    if (workspace->team_id) {
      const std::string site(site_display_name());
      co_return std::unexpected(rpc_error(
          "already_linked", std::string(pick_text("这个工作区已经在 " + site + " 团队里了",
                                                  "This workspace is already in a " + site + " team"))));
    }
    workspace_id = workspace->id;
  }
  Rpc<std::string> team_id = co_await chosen_team(call.core, call.params);
  if (!team_id) {
    co_return std::unexpected(std::move(team_id.error()));
  }
  // Runs before the link is posted, also for a team just created: a caller who cannot manage the
  // team is stopped while the workspace is still unlinked. The reply is kept for the team's name.
  RpcResult team = co_await cloud_team_member_put(call.core, *team_id);
  if (!team) {
    co_return team;
  }
  CloudRequest post{"POST", "/v1/workspaces/" + base::url_encode(workspace_id) + "/team",
                    json::value(json::object{{"teamId", *team_id}})};
  RpcResult linked = co_await cloud_call_json(call.core, call.scope, std::move(post));
  if (!linked) {
    co_return linked;
  }
  const json::value team_record = member_or_null(*team, "team");
  auto team_name = text_member(team_record, "name");
  // Done before the pull, whose result is ignored: if that pull fails, the loaded record still
  // shows the link the cloud has accepted. The event then carries a summary of the record as it
  // stands after both steps.
  link_loaded_workspace(*call.core, workspace_id, *team_id, team_name);
  (void)co_await team_sync(call.core, call.scope, true);
  call.core->events->emit(call.scope, "workspace",
                          workspace_summary_json(*current_workspace(*call.core, call.scope)));
  co_return json::object{{"teamId", *team_id},
                         {"teamName", team_name ? json::value(*team_name) : json::value(nullptr)},
                         {"manageUrl", cloud_account_teams_url(*team_id)}};
}

} // namespace

// The development account counts as having no token, so for it `cloud_signed_in` is false and
// `svteams_request` answers "signed_out" without sending anything.
std::optional<std::string> cloud_account_token(Core& core) {
  auto account = load_account(core);
  if (!account || account->token == development_account_token) {
    return std::nullopt;
  }
  return account->token;
}

bool cloud_signed_in(Core& core) {
  return cloud_account_token(core).has_value();
}

// `path` is appended to the site's base URL as it is, so it must start with a slash and have its
// variable parts encoded already. The strings and the body are taken by value because the
// coroutine outlives its caller's temporaries while suspended.
asio::awaitable<RpcResult> svteams_request(std::shared_ptr<Core> core, std::string method,
                                           std::string path, std::optional<json::value> body) {
  auto token = cloud_account_token(*core);
  if (!token) {
    co_return std::unexpected(bilingual_error("signed_out", "请先登录 Solvance 账号",
                                              "Sign in to your Solvance account first"));
  }
  if (!cloud::valid_http_method(method)) {
    co_return std::unexpected(rpc_error("internal", "invalid HTTP method"));
  }
  cloud::HttpRequest request{std::move(method), cloud::site_base_url() + path, std::move(*token),
                             std::move(body)};
  cloud::HttpResult reply = co_await cloud::shared_cloud_client().send(std::move(request));
  if (!reply) {
    co_return std::unexpected(to_rpc(cloud::transport_error_to_rpc(reply.error())));
  }
  // Only 200 to 299 counts as success. For other statuses the reply's body goes into the error,
  // which is where the code that `wants_another_slug` compares comes from.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(
        to_rpc(cloud::site_error_to_rpc(reply->status, reply->body, site_display_name())));
  }
  co_return std::move(reply->body);
}

std::string cloud_account_teams_url(std::string_view team_id) {
  return fmt::format("{}/account/teams?team={}", cloud::site_base_url(), base::url_encode(team_id));
}

// A personal workspace is refused with the same "forbidden" error as a team member who is not an
// Admin.
Rpc<void> require_team_admin(Core& core, const RequestScope& scope) {
  auto workspace = current_workspace(core, scope);
  if (workspace->team && workspace->me.is_admin) {
    return {};
  }
  return std::unexpected(bilingual_error("forbidden", "只有 Admin 可以做这件事", "Only Admins can do this"));
}

// The comparison is exact and case-sensitive; null, as `member_or_null` gives for a missing role,
// means no.
bool cloud_team_can_manage(const json::value& role) {
  return role.is_string() && (role.get_string() == "owner" || role.get_string() == "admin");
}

std::string fresh_team_slug(std::string_view name) {
  std::string base;
  // Bytes other than a-z and 0-9 become a dash, a run of them just one, and none at the start: "
  // My  Team!" gives "my-team-". Each byte of a non-ASCII letter falls under this too, so a wholly
  // Chinese name leaves `base` empty.
  for (const char c : engines::to_lower_full(engines::trim_white_space(name))) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (kept) {
      base += c;
    } else if (!base.empty() && base.back() != '-') {
      base += '-';
    }
  }
  // Cut first, then strip dashes, since the cut itself can leave one at the end. With the dash and
  // six hex digits added below, the slug is at most 22 + 1 + 6 = 29 characters.
  base.resize(std::min<std::size_t>(base.size(), 22));
  while (base.ends_with('-')) {
    base.pop_back();
  }
  // Names that leave nothing or a single character, such as "X", use "team" instead.
  if (base.size() < 2) {
    base = "team";
  }
  // The key serves only as a source of random bytes. Six hex digits allow 16,777,216 endings, so a
  // retry with the same name almost surely gets a different slug.
  const seal::SecretKey random = seal::SecretKey::random();
  return base + "-" + base::lower_hex(random.view()).substr(0, 6);
}

namespace {

asio::awaitable<RpcResult> post_new_team(std::shared_ptr<Core> core, json::object body) {
  std::string method = "POST";
  std::string path = "/api/teams";
  std::optional<json::value> payload = json::value(std::move(body));
  co_return co_await svteams_request(std::move(core), std::move(method), std::move(path),
                                     std::move(payload));
}

} // namespace

asio::awaitable<RpcResult> cloud_team_create(std::shared_ptr<Core> core, std::string name) {
  const std::string trimmed(engines::trim_white_space(name));
  if (trimmed.empty()) {
    co_return std::unexpected(bilingual_error("bad_request", "请给团队起个名字", "Give the team a name"));
  }
  json::object body{{"name", trimmed}};
  // The first try sends no slug. Up to three more follow, each with a fresh one, so at most four
  // requests go out; `body` is passed by copy because the next try needs it again.
  RpcResult created = co_await post_new_team(core, body);
  for (int attempt = 1; attempt <= 3 && !created && wants_another_slug(created.error()); ++attempt) {
    body["slug"] = fresh_team_slug(trimmed);
    created = co_await post_new_team(core, body);
  }
  if (!created) {
    co_return created;
  }
  // The session is refreshed once the team exists and before its id is handed on; a failed refresh
  // ends the call with that error.
  Rpc<std::string> refreshed = co_await refresh_session_timed(core);
  if (!refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  co_return member_or_null(*created, "team");
}

// Sends only a GET: it changes nothing in the team, but reads it, requires the caller's own role
// under "me" to be owner or admin, and refreshes the session. The whole reply is returned, with
// the team's fields under "team".
asio::awaitable<RpcResult> cloud_team_member_put(std::shared_ptr<Core> core, std::string team_id) {
  std::string method = "GET";
  std::string path = "/api/teams/" + base::url_encode(team_id);
  std::optional<json::value> no_body;
  RpcResult team =
      co_await svteams_request(core, std::move(method), std::move(path), std::move(no_body));
  if (!team) {
    co_return team;
  }
  const json::value me = member_or_null(*team, "me");
  if (!cloud_team_can_manage(member_or_null(me, "role"))) {
    co_return std::unexpected(bilingual_error(
        "forbidden", "只有这个团队的 Owner 或 Admin 能把 Lanternix 工作区放进团队",
        "Only the team's owners and admins can put a Lanternix workspace in it"));
  }
  Rpc<std::string> refreshed = co_await refresh_session_timed(core);
  if (!refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  co_return team;
}

void add_cloud_team_methods(MethodTable& table) {
  table.add("sv.teams", sv_teams);
  table.add("team.link", team_link);
}

} // namespace lanternix::core
