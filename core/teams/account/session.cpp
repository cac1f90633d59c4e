#include "core/teams/account/session.hpp"

#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "cloud/token.hpp"
#include "core/core.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/sharing/sharing.hpp"
#include "core/teams/team/team_create.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <limits>
#include <set>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `expiresAt` in milliseconds as a signed 64-bit integer, in whole seconds; none otherwise.
std::optional<std::int64_t> expiry_seconds(const json::value& body) {
  const auto* object = body.if_object();
  const json::value* at = object ? object->if_contains("expiresAt") : nullptr;
  if (at && at->is_int64()) {
    return at->get_int64() / 1000;
  }
  if (at && at->is_uint64() &&
      at->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(at->get_uint64()) / 1000;
  }
  return std::nullopt;
}

json::value member_or_null(const json::object& object, std::string_view key) {
  const json::value* found = object.if_contains(key);
  return found ? *found : json::value(nullptr);
}

// Stores the new teams list; answers whether it differs from the one held before.
bool teams_changed(Core& core, json::array teams) {
  std::lock_guard lock(core.cloud.teams_mutex);
  const bool same = core.cloud.teams && *core.cloud.teams == teams;
  core.cloud.teams = std::move(teams);
  return !same;
}

void announce_teams(const std::shared_ptr<Core>& core, const asio::any_io_executor& executor) {
  core->events->emit_unscoped("account", account_summary(*core));
  core->events->emit_unscoped("workspaces", json::object{{"teams", true}});
  if (auto alive = core->self_ref.get() ? core->self_ref.get()->lock() : nullptr) {
    asio::co_spawn(executor, team_claim_recheck(std::move(alive)), asio::detached);
  }
}

Rpc<std::string> accept_ticket(const std::shared_ptr<Core>& core, const json::value& body,
                               SessionInstant started, const asio::any_io_executor& executor) {
  const auto* object = body.if_object();
  const json::value* jwt = object ? object->if_contains("jwt") : nullptr;
  if (jwt == nullptr || !jwt->is_string()) {
    return std::unexpected(bilingual_error("network", "账号服务返回异常",
                                           "The account service returned an unexpected response"));
  }
  const std::string token(jwt->get_string());
  const std::int64_t expires_at = expiry_seconds(body).value_or(unix_seconds_now() + 540);
  {
    std::lock_guard lock(core->cloud.token_mutex);
    core->cloud.token = std::make_shared<const CloudToken>(CloudToken{token, expires_at});
  }
  {
    std::lock_guard lock(core->cloud.stamps_mutex);
    core->cloud.last_success_start = started;
  }
  const json::value payload = cloud::jwt_payload(token);
  const json::value* claim = payload.is_object() ? payload.get_object().if_contains("teams")
                                                 : nullptr;
  if (teams_changed(*core, parse_teams_claim(claim ? *claim : json::value(nullptr)))) {
    announce_teams(core, executor);
  }
  return token;
}

} // namespace

RpcError to_rpc(cloud::CloudError error) {
  return RpcError{std::move(error.code), std::move(error.message), std::move(error.data)};
}

// ---- the cached token ----

std::optional<std::string> cached_cloud_token(Core& core) {
  std::lock_guard lock(core.cloud.token_mutex);
  if (core.cloud.token && unix_seconds_now() < core.cloud.token->expires_at - 60) {
    return core.cloud.token->jwt;
  }
  return std::nullopt;
}

void drop_cached_token(Core& core) {
  std::lock_guard lock(core.cloud.token_mutex);
  core.cloud.token.reset();
}

json::array parse_teams_claim(const json::value& claim) {
  json::array teams;
  if (!claim.is_array()) {
    return teams;
  }
  for (const auto& entry : claim.get_array()) {
    auto id = json_get_id(entry);
    if (!id || id->empty()) {
      continue;
    }
    const auto& object = entry.get_object();
    teams.push_back(json::object{{"id", *id},
                                 {"name", member_or_null(object, "name")},
                                 {"role", member_or_null(object, "role")}});
  }
  std::stable_sort(teams.begin(), teams.end(), [](const json::value& a, const json::value& b) {
    return a.at("id").get_string() < b.at("id").get_string();
  });
  return teams;
}

std::optional<std::string> json_get_id(const json::value& value) {
  const auto* object = value.if_object();
  const json::value* id = object ? object->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  return std::string(id->get_string());
}

// ---- refreshing ----

asio::awaitable<Rpc<std::string>> refresh_session(std::shared_ptr<Core> core,
                                                  std::optional<SessionInstant> stamp) {
  auto held = co_await core->cloud.refresh_lock.lock();
  if (auto cached = cached_cloud_token(*core)) {
    std::lock_guard lock(core->cloud.stamps_mutex);
    const auto& success = core->cloud.last_success_start;
    if (!stamp || (success && *success >= *stamp)) {
      co_return *cached;
    }
  }
  const SessionInstant started = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(core->cloud.stamps_mutex);
    core->cloud.last_attempt_start = started;
  }
  auto account = load_account(*core);
  if (!account) {
    co_return std::unexpected(bilingual_error("signed_out", "请先登录 Solvance 账号",
                                              "Sign in to your Solvance account first"));
  }
  cloud::HttpRequest request{"POST", cloud::site_base_url() + "/api/apps/ticket", account->token,
                             json::value{{"aud", "lanternix"}}};
  auto reply = co_await cloud::shared_cloud_client().send(std::move(request));
  if (!reply) {
    co_return std::unexpected(to_rpc(cloud::transport_error_to_rpc(reply.error())));
  }
  auto executor = co_await asio::this_coro::executor;
  if (reply->status == 200) {
    co_return accept_ticket(core, reply->body, started, executor);
  }
  if (reply->status == 401) {
    store_account(*core, std::nullopt);
    core->events->emit_unscoped("account", account_summary(*core));
    co_return std::unexpected(bilingual_error("signed_out", "Solvance 登录已失效，请重新登录",
                                              "Your Solvance sign-in has expired — please sign in again"));
  }
  co_return std::unexpected(to_rpc(cloud::cloud_error_to_rpc(reply->status, reply->body)));
}

asio::awaitable<Rpc<std::string>> refresh_session_timed(std::shared_ptr<Core> core) {
  const SessionInstant now = std::chrono::steady_clock::now();
  co_return co_await refresh_session(std::move(core), now);
}

asio::awaitable<Rpc<std::string>> cloud_token(std::shared_ptr<Core> core) {
  if (auto cached = cached_cloud_token(*core)) {
    co_return *cached;
  }
  co_return co_await refresh_session(std::move(core), std::nullopt);
}

asio::awaitable<void> team_claim_recheck(std::shared_ptr<Core> core) {
  std::set<std::string> claimed;
  for (const auto& entry : jwt_teams(*core)) {
    if (auto id = json_get_id(entry)) {
      claimed.insert(*id);
    }
  }
  const auto* sync = core->workspaces.links.team_sync.get();
  for (const auto& [team_id, workspace_id] : team_workspace_ids(*core)) {
    if (!load_workspace(*core, workspace_id) || claimed.contains(team_id) || sync == nullptr) {
      continue;
    }
    RequestScope scope;
    scope.workspace = workspace_id;
    (void)co_await (*sync)(core, std::move(scope));
  }
}

// ---- the workspace API ----

asio::awaitable<RpcResult> workspace_api_call(std::shared_ptr<Core> core, RequestScope,
                                              CloudRequest request) {
  auto token = co_await cloud_token(core);
  if (!token) {
    co_return std::unexpected(token.error());
  }
  if (!cloud::valid_http_method(request.method)) {
    co_return std::unexpected(rpc_error("internal", "invalid HTTP method"));
  }
  cloud::HttpRequest outgoing{std::move(request.method), cloud::cloud_base_url() + request.path,
                              std::move(*token), std::move(request.body)};
  auto reply = co_await cloud::shared_cloud_client().send(std::move(outgoing));
  if (!reply) {
    co_return std::unexpected(to_rpc(cloud::transport_error_to_rpc(reply.error())));
  }
  if (reply->status >= 200 && reply->status <= 299) {
    co_return std::move(reply->body);
  }
  if (reply->status == 401) {
    drop_cached_token(*core);
  }
  co_return std::unexpected(to_rpc(cloud::cloud_error_to_rpc(reply->status, reply->body)));
}

void attach_cloud_links(WorkspaceLinks& links) {
  links.signed_in.set([](Core& core) { return load_account(core).has_value(); });
  links.cloud_call.set(workspace_api_call);
  attach_team_sync(links);
  attach_recovery_link(links);
  attach_share_housekeeping(links);
  attach_object_grants(links);
}

// ---- "account.freshen" ----

namespace {

std::chrono::milliseconds freshen_window(Core& core) {
  return std::chrono::milliseconds(core.cloud.timings.freshen_window_ms.load());
}

// True while a request waits that no refresh has begun to serve.
bool freshen_pending(Core& core) {
  std::lock_guard lock(core.cloud.stamps_mutex);
  const auto& pending = core.cloud.pending_freshen;
  const auto& attempt = core.cloud.last_attempt_start;
  return pending && (!attempt || *attempt < *pending);
}

asio::awaitable<void> freshen_scheduler(std::shared_ptr<Core> core) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    while (freshen_pending(*core)) {
      std::optional<SessionInstant> attempt;
      {
        std::lock_guard lock(core->cloud.stamps_mutex);
        attempt = core->cloud.last_attempt_start;
      }
      const auto window_end = attempt ? *attempt + freshen_window(*core) : SessionInstant{};
      if (attempt && std::chrono::steady_clock::now() < window_end) {
        asio::steady_timer timer(executor, window_end);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      (void)co_await refresh_session_timed(core);
    }
    core->cloud.scheduler_running = false;
    // A request that arrived after the last check, with nobody left to serve it.
    if (!freshen_pending(*core) || core->cloud.scheduler_running.exchange(true)) {
      co_return;
    }
  }
}

} // namespace

asio::awaitable<RpcResult> account_freshen(std::shared_ptr<Core> core) {
  if (!load_account(*core)) {
    co_return json::object{{"fetched", false}, {"signedIn", false}};
  }
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> left;
  {
    std::lock_guard lock(core->cloud.stamps_mutex);
    const auto& attempt = core->cloud.last_attempt_start;
    if (attempt && now - *attempt < freshen_window(*core)) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          freshen_window(*core) - (now - *attempt));
      core->cloud.pending_freshen = now;
    }
  }
  if (left) {
    if (!core->cloud.scheduler_running.exchange(true)) {
      auto alive = core->self_ref.get() ? core->self_ref.get()->lock() : nullptr;
      if (alive) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, freshen_scheduler(std::move(alive)), asio::detached);
      } else {
        core->cloud.scheduler_running = false;
      }
    }
    co_return json::object{{"fetched", false}, {"inMs", left->count()}};
  }
  auto token = co_await refresh_session_timed(core);
  if (!token) {
    co_return std::unexpected(token.error());
  }
  co_return json::object{{"fetched", true}};
}

} // namespace lanternix::core
