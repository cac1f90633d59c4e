// "team.policy" and "team.policyConfirm": an Admin reviews the access the current roles give
// beyond the trusted policy and confirms exactly the state reviewed.
#include "core/core.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The one answer for "nothing to confirm". It is also given where this computer can't review at
// all (no team, not an Admin, no master key), so "ok" doesn't mean a comparison ran.
json::object review_ok() {
  return json::object{{"state", "ok"}, {"changes", json::array{}}};
}

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Ids come from the comparison; names, email and labels from the current record, with null where
// it no longer holds the member or environment. `trusted` may be null, which leaves "roleBefore"
// null.
json::object change_json(const Workspace& workspace, const PolicyDoc* trusted,
                         const PolicyDoc& current, const PolicyChange& change) {
  const MemberRec* member = find_member(workspace, change.member_id);
  json::array envs;
  for (const EnvChange& env : change.envs) {
    const EnvRec* known = find_env(workspace, env.env_id);
    envs.push_back(json::object{{"envId", env.env_id},
                                {"envName", known ? json::value(known->name) : json::value()},
                                {"before", access_label(env.before)},
                                {"now", access_label(env.now)}});
  }
  return json::object{
      {"memberId", change.member_id},
      {"email", member ? json::value(member->email) : json::value()},
      {"name", member ? text_or_null(member->name) : json::value()},
      {"roleBefore", text_or_null(policy_role_name(workspace, trusted, change.member_id))},
      {"roleNow", text_or_null(policy_role_name(workspace, &current, change.member_id))},
      {"admin", change.admin},
      {"export", change.export_data},
      {"envs", std::move(envs)}};
}

} // namespace

awaitable<RpcResult> team_policy(std::shared_ptr<Core> core, RequestScope scope) {
  const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
  if (!workspace || !workspace->team || !workspace->me.is_admin) {
    co_return review_ok();
  }
  auto master_key = policy_master_key(*core, workspace->id);
  if (!master_key) {
    co_return review_ok();
  }
  const PolicyDoc current = workspace_policy(*workspace);
  const PolicyComparison comparison = compare_policy(*core, workspace->id, *master_key, current);
  if (comparison.outcome != PolicyComparison::Outcome::changes) {
    co_return review_ok();
  }
  // Loaded after `compare_policy`, which may just have replaced the trusted policy with a newer
  // verified copy from the cloud. Loaded earlier, "roleBefore" could name a role the changes were
  // not measured against.
  const auto trusted = load_policy(*core, workspace->id);
  json::array changes;
  for (const PolicyChange& change : comparison.changes) {
    changes.push_back(change_json(*workspace, trusted ? &trusted->doc : nullptr, current, change));
  }
  // The digest covers the whole current policy, not just the listed changes, so an edit that takes
  // access away in the meantime also makes the confirmation stale.
  co_return json::object{
      {"state", "review"}, {"digest", policy_digest(current)}, {"changes", std::move(changes)}};
}

awaitable<RpcResult> team_policy_confirm(std::shared_ptr<Core> core, RequestScope scope,
                                         std::string digest) {
  if (auto admin = require_config_admin(*core, scope); !admin) {
    co_return std::unexpected(admin.error());
  }
  const std::shared_ptr<const Workspace> workspace = current_workspace(*core, scope);
  if (!workspace || !workspace->team) {
    co_return std::unexpected(
        bilingual_error("bad_request", "个人工作区没有团队角色", "Personal workspaces have no team roles"));
  }
  auto master_key = policy_master_key(*core, workspace->id);
  if (!master_key) {
    co_return std::unexpected(bilingual_error("forbidden", "这台电脑没有 Admin 密钥",
                                              "This computer doesn't hold the Admin key"));
  }
  PolicyDoc current = workspace_policy(*workspace);
  // The digest is computed again from the roles held now; after a change since the review the two
  // differ and nothing is signed.
  if (policy_digest(current) != digest) {
    co_return std::unexpected(
        bilingual_error("conflict", "角色在你核对时又变了：请重新核对",
                        "The roles changed while you were reviewing them: review them again"));
  }
  const std::string workspace_id = workspace->id;
  // `current` goes in as a copy because the alert below still needs it. On failure the method
  // leaves before the alert is cleared and before the grants.
  auto published =
      co_await publish_policy(core, workspace_id, std::move(*master_key), current);
  if (!published) {
    co_return std::unexpected(published.error());
  }
  policy_alert(*core, workspace_id, current, nullptr);
  // Comes after the publish: until the gain is confirmed, `verified_policy` still answers the
  // older policy.
  co_await team_epoch_grants(core, workspace_id);
  // Asks again instead of answering "ok", since the roles may have changed during the awaits and
  // need another review.
  co_return co_await team_policy(core, std::move(scope));
}

} // namespace lanternix::core
