/*
 * Plans and carries out a sign-out. When the device is to be removed, account_sign_out first runs
 * the plan and uses its list to decide which workspaces to delete. Everything that needs the
 * account, such as the device removal, the site logout and the Personal workspace id, happens
 * before the account is cleared; stopping work and moving screens come after. Only a failed plan
 * ends the sign-out early: later failures at the cloud or the site do not hold it up.
 */
#include "core/teams/account/sign_out.hpp"

#include "agent/driver.hpp"
#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "core/connections/tunnel_pool.hpp"
#include "core/core.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/workspace_refresh.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/removal.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <boost/json/object.hpp>
#include <set>

namespace lanternix::core {

namespace json = boost::json;

namespace {

Rpc<std::vector<std::string>> team_workspace_rows(Core& core) {
  return core.store.query("SELECT id FROM workspaces WHERE team = 1",
                          [](const sqlite::Statement& row) { return row.column_text(0); });
}

// True when I am an Admin and every device of the active Admin members is this computer.
bool sole_admin(const Workspace& workspace, const std::string& my_device) {
  if (!workspace.me.is_admin) {
    return false;
  }
  std::set<std::string> admin_roles;
  for (const auto& role : workspace.roles) {
    // Roles marked builtin are the ones counted as Admin here; a member's role id is looked up in
    // this set.
    if (role.builtin) {
      admin_roles.insert(role.id);
    }
  }
  std::size_t devices = 0;
  for (const auto& member : workspace.members) {
    if (member.status != "active" || !admin_roles.contains(member.role_id)) {
      continue;
    }
    for (const auto& device : member.devices) {
      ++devices;
      if (device.id != my_device) {
        return false;
      }
    }
  }
  // With no Admin device listed the answer is false. An active Admin without devices does not
  // count against this computer: if one Admin has only this device and another has none, the
  // answer is true.
  return devices > 0;
}

// Everything the signed-in session had running stops: pooled engines, tunnels, live states and
// the kept agent programs.
void stop_session_work(Core& core) {
  (void)core.pool.remove_all();
  drop_all_tunnels(core.pool);
  for (const auto& [kind, id] : core.pool.live_entries()) {
    core.pool.set_live_state(kind, id, "closed", std::nullopt);
  }
  {
    // The agents' short-lived tokens belong to the session that ends.
    std::lock_guard lock(core.mcp.mutex);
    core.mcp.agent_tokens.clear();
    core.mcp.tab_tokens.clear();
  }
  std::vector<std::string> tabs;
  {
    std::lock_guard lock(core.sessions.mutex);
    for (const auto& [tab, session] : core.sessions.by_tab) {
      tabs.push_back(tab);
    }
  }
  // The tab names were copied under the lock, so sessions are closed with it released and outside
  // the loop over by_tab.
  for (const auto& tab : tabs) {
    agent::close_cli_session(core.sessions, tab);
  }
}

// The account is taken by reference and read after the coroutine starts, so the caller must keep
// it until this ends. The reply is dropped.
boost::asio::awaitable<void> tell_site_logout(const AccountRec& account) {
  if (account.token == development_account_token) {
    co_return;
  }
  cloud::HttpRequest logout{"POST", cloud::site_base_url() + "/api/auth/logout", account.token,
                            std::nullopt};
  (void)co_await cloud::shared_cloud_client().send(std::move(logout));
}

} // namespace

RpcResult account_sign_out_plan(Core& core) {
  const std::string my_device = load_account(core) ? device_id(core) : std::string();
  auto ids = team_workspace_rows(core);
  if (!ids) {
    return std::unexpected(ids.error());
  }
  json::array teams;
  for (const auto& id : *ids) {
    auto workspace = load_workspace(core, id);
    // The store can also hold team workspaces kept by another account, so ownership is checked for
    // each row.
    if (!workspace || !workspace_is_mine(core, *workspace) || workspace->version < 0) {
      continue;
    }
    teams.push_back(json::object{{"id", workspace->id},
                                 {"name", workspace->name},
                                 {"soleAdmin", sole_admin(*workspace, my_device)}});
  }
  return json::object{{"teams", std::move(teams)}};
}

boost::asio::awaitable<RpcResult> account_sign_out(std::shared_ptr<Core> core, bool remove_device) {
  const auto account = load_account(*core);
  std::optional<bool> revoked;
  if (remove_device && account) {
    // Made before anything is changed, so an error from the store leaves the account and its
    // workspaces as they were.
    auto plan = account_sign_out_plan(*core);
    if (!plan) {
      co_return std::unexpected(plan.error());
    }
    CloudRequest removal{"DELETE", "/v1/devices/" + url_encode(device_id(*core)), std::nullopt};
    RequestScope scope;
    auto removed = co_await cloud_call_json(core, std::move(scope), std::move(removal));
    // Only records whether the cloud agreed; the deletions below run either way.
    revoked = removed.has_value();
    for (const auto& entry : plan->at("teams").get_array()) {
      (void)remove_workspace(*core, entry.at("id").get_string());
    }
    // The identity goes last because both the plan and the removal request need the device id.
    delete_device_identity(*core);
  }
  if (account) {
    co_await tell_site_logout(*account);
  }
  // Read while the account is still stored, as the id depends on who is signed in.
  const std::string account_personal = personal_workspace_id(*core);
  store_account(*core, std::nullopt);

  AccountSwitch change{{account_personal}, "personal", true};
  // Adds the team workspaces still in the store, so screens showing them move too. If the query
  // fails, only screens on the Personal workspace move.
  if (auto ids = team_workspace_rows(*core)) {
    change.left.insert(change.left.end(), ids->begin(), ids->end());
  }
  stop_session_work(*core);
  announce_account_change(*core);
  co_await show_account_workspaces(core, std::move(change));

  json::value answer = account_summary(*core);
  // The field is left out when no removal was tried, so false means the cloud did not confirm it.
  if (revoked) {
    answer.as_object()["deviceRevoked"] = *revoked;
  }
  co_return answer;
}

} // namespace lanternix::core
