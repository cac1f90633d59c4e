/*
 * Sends workspace requests through the attached cloud link and follows a version conflict with one
 * team pull. A change runs through `cloud_change`, which makes the call, pulls if the answer is
 * "conflict" and hands back the first answer either way. The links are looked up at each use:
 * without a cloud link the call ends in an error, without a sync link the pull is skipped.
 */
#include "core/workspaces/cloud.hpp"

#include "cloud/token.hpp"
#include "core/core.hpp"

#include <limits>

namespace lanternix::core {

namespace json = boost::json;

RpcError cloud_unavailable() {
  return bilingual_error("unavailable", "这个版本还不能连接团队云端",
                         "Team workspaces need the cloud, which this version cannot reach yet");
}

bool cloud_attached(Core& core) {
  return core.workspaces.links.cloud_call.get() != nullptr;
}

json::array jwt_teams(Core& core) {
  // Held until the claim has been copied out, so the token cannot be replaced under this mutex
  // while its text is being decoded.
  std::lock_guard lock(core.cloud.token_mutex);
  if (!core.cloud.token) {
    return {};
  }
  const json::value payload = cloud::jwt_payload(core.cloud.token->jwt);
  const json::value* teams =
      payload.is_object() ? payload.get_object().if_contains("teams") : nullptr;
  return teams && teams->is_array() ? teams->get_array() : json::array{};
}

boost::asio::awaitable<RpcResult> cloud_call_json(std::shared_ptr<Core> core, RequestScope scope,
                                                  CloudRequest request) {
  const auto* call = core->workspaces.links.cloud_call.get();
  if (!call) {
    co_return std::unexpected(cloud_unavailable());
  }
  co_return co_await (*call)(core, std::move(scope), std::move(request));
}

boost::asio::awaitable<void> team_sync_quietly(std::shared_ptr<Core> core, RequestScope scope) {
  if (const auto* sync = core->workspaces.links.team_sync.get()) {
    (void)co_await (*sync)(core, std::move(scope));
  }
}

boost::asio::awaitable<RpcResult> pull_after_conflict(std::shared_ptr<Core> core,
                                                      RequestScope scope, RpcResult result) {
  // The request is not sent again: the caller still gets the conflict and has to start over from
  // the newer version.
  if (!result && result.error().code == "conflict") {
    co_await team_sync_quietly(core, std::move(scope));
  }
  co_return result;
}

boost::asio::awaitable<RpcResult> cloud_change(std::shared_ptr<Core> core, RequestScope scope,
                                               CloudRequest request) {
  // `core` and `scope` are copied here because the next line needs them; only their last use may
  // move them.
  RpcResult reply = co_await cloud_call_json(core, scope, std::move(request));
  co_return co_await pull_after_conflict(std::move(core), std::move(scope), std::move(reply));
}

std::int64_t version_after(const json::value& reply, std::int64_t base) {
  const json::value* version =
      reply.is_object() ? reply.get_object().if_contains("version") : nullptr;
  if (version && version->is_int64()) {
    return version->get_int64();
  }
  // The bound keeps the cast from wrapping to a negative version: 2^63 fails it and falls through
  // to `base` + 1.
  if (version && version->is_uint64() &&
      version->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<std::int64_t>(version->get_uint64());
  }
  return base + 1;
}

} // namespace lanternix::core
