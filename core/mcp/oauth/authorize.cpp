/*
 * Decides whether the bearer of an OAuth token gets in, and under which caller identity.
 * authorize_oauth runs a chain in which the first failing step gives the refusal: the token's
 * claims, the signed-in account, the route's workspace, the ended grants, then the local grant for
 * client and workspace. Without such a grant it suspends in await_consent and, once allowed, looks
 * the grant up again, since the answer carries no grant id. On admission record_use stamps the
 * grant, and the caller's key is built from the grant's id.
 */
#include "core/mcp/oauth/authorize.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/core.hpp"
#include "core/mcp/oauth/access_token.hpp"
#include "core/mcp/oauth/consent.hpp"
#include "core/mcp/oauth/grants.hpp"
#include "core/mcp/oauth/key_cache.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Bounds the list that record_use grows: with 16 ids stored, a seventeenth new one is left out
// while lastUsedAt is still written.
constexpr std::size_t max_cloud_grant_ids = 16;

// user_id is non-empty in what signed_in_account returns; email may be absent and then reaches the
// consent request as null.
struct Account {
  std::string user_id;
  std::optional<std::string> email;
};

// A failed read, no stored secret, text that isn't JSON and a missing or empty user_id all give
// nullopt, which authorize_oauth reports as not signed in.
std::optional<Account> signed_in_account(Core& core) {
  auto sealed = secret_read(core.store, core.vault_key.bytes(), "account");
  if (!sealed || !*sealed) {
    return std::nullopt;
  }
  boost::system::error_code error;
  json::value record = json::parse(**sealed, error);
  auto user_id = error ? std::nullopt : json_text_member(record, "user_id");
  if (!user_id || user_id->empty()) {
    return std::nullopt;
  }
  return Account{std::move(*user_id), json_text_member(record, "email")};
}

// A claim of another JSON type counts as absent, so a numeric sub of 42 does not match the account
// id "42".
std::optional<std::string> text_claim(const json::object& claims, std::string_view name) {
  const auto* member = claims.if_contains(name);
  if (member == nullptr || !member->is_string()) {
    return std::nullopt;
  }
  return std::string(member->get_string());
}

// Used after the token has verified, when the obstacle is the account, the team or the user's
// decision: hence 403, not the 401 of invalid_token_refusal.
mcp::McpAuthError forbidden(std::string_view zh, std::string_view en,
                            std::initializer_list<std::string_view> args = {}) {
  return mcp::McpAuthError{bilingual_error("forbidden", zh, en, args).message, std::nullopt, 403,
                           false};
}

// The site's own name for the token's grant ("{app} ({install})"), when it gives one.
asio::awaitable<std::optional<std::string>> cloud_app_name(Core& core,
                                                           const std::string& grant_id) {
  auto site = oauth_site(core);
  if (!site->signed_in()) {
    co_return std::nullopt;
  }
  auto reply = co_await site->api("GET", "/api/oauth/grants?product=lanternix", 5s);
  if (!reply) {
    co_return std::nullopt;
  }
  const json::array* grants = cloud_grant_list(*reply);
  if (grants == nullptr) {
    co_return std::nullopt;
  }
  // White space alone counts as no name, so the consent request falls back to client_display_name
  // instead of showing a blank.
  auto blank = [](std::string_view text) { return base::trim(text).empty(); };
  for (const auto& element : *grants) {
    // The object test has to come first, because get_object below relies on it.
    if (!element.is_object() || grant_text(element, "id") != grant_id) {
      continue;
    }
    const auto* app = element.get_object().if_contains("app");
    const std::string name = app ? grant_text(*app, "name") : std::string();
    if (blank(name)) {
      co_return std::nullopt;
    }
    const std::string install = grant_text(element, "install");
    // With name "Foo" and install "laptop" this gives "Foo (laptop)"; with a blank install just
    // "Foo".
    co_return blank(install) ? name : fmt::format("{} ({})", name, install);
  }
  co_return std::nullopt;
}

// Verifies against the known keys, and once more against a fresh set when the key is unknown.
asio::awaitable<std::expected<json::object, mcp::McpAuthError>>
verified_claims(Core& core, const std::string& token, const mcp::RequestContext& context,
                const McpRoute& route) {
  const std::string issuer = oauth_issuer();
  // Claims or a refusal end the loop at once; only NoMatchingKey goes round again. A refusal
  // therefore never forces a fetch, while a token signed with a newly published key can still pass
  // on the second attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool force = attempt == 1; // the second look fetches the set again
    auto keys = co_await signing_keys(core, force);
    TokenCheck check = verify_access_token(token, keys, context, route, issuer, unix_now());
    if (auto* claims = std::get_if<json::object>(&check)) {
      co_return std::move(*claims);
    }
    if (auto* refusal = std::get_if<mcp::McpAuthError>(&check)) {
      co_return std::unexpected(std::move(*refusal));
    }
  }
  co_return std::unexpected(invalid_token_refusal(
      fmt::format("The token's signing key isn't one of {}'s", site_display_name())));
}

// Stamps lastUsedAt and keeps the cloud grant id; a failure to save does not refuse the client.
void record_use(Core& core, const std::string& grant_id,
                const std::optional<std::string>& cloud_grant_id) {
  // A grant that is gone by now is left alone; storing it here would bring a revoked client back.
  auto grant = load_grant(core, grant_id);
  if (!grant || !grant->is_object()) {
    return;
  }
  json::object& object = grant->get_object();
  object["lastUsedAt"] = base::rfc3339_now();
  if (cloud_grant_id) {
    // The list is rebuilt from the stored strings, so a missing or malformed grantIds starts empty
    // and other element types fall out. revoke_grant later reads these ids to delete the grants on
    // the site.
    json::array ids;
    if (const auto* known = object.if_contains("grantIds"); known && known->is_array()) {
      for (const auto& id : known->get_array()) {
        if (id.is_string()) {
          ids.push_back(id);
        }
      }
    }
    const bool seen = std::any_of(ids.begin(), ids.end(),
                                  [&](const json::value& id) { return id == json::value(*cloud_grant_id); });
    if (!seen && ids.size() < max_cloud_grant_ids) {
      ids.push_back(json::value(*cloud_grant_id));
    }
    object["grantIds"] = std::move(ids);
  }
  (void)upsert_grant(core.store, object);
}

// Any state other than "allowed" counts as a denial, an absent one included.
bool allowed(const json::value& grant) {
  return grant_text(grant, "state") == "allowed";
}

} // namespace

// Token, context and route are taken by value because the coroutine can stay suspended for the
// whole consent hold, and verified_claims borrows them from this frame. Core is held by reference
// and must outlive the wait.
asio::awaitable<mcp::AuthOutcome> authorize_oauth(std::string token, Core& core,
                                                  mcp::RequestContext context, McpRoute route) {
  auto claims = co_await verified_claims(core, token, context, route);
  if (!claims) {
    co_return std::unexpected(std::move(claims.error()));
  }
  const std::string scope = text_claim(*claims, "scope").value_or("");
  const std::string site(site_display_name());
  auto account = signed_in_account(core);
  if (!account) {
    co_return std::unexpected(forbidden("Lanternix 在这台电脑上没有登录 {} 账号",
                                        "Lanternix isn't signed in to a {} account on this computer",
                                        {site}));
  }
  // Compares an optional with a string: a token without a sub is unequal to every user id and is
  // refused here too.
  if (text_claim(*claims, "sub") != account->user_id) {
    co_return std::unexpected(
        forbidden("这个令牌属于另一个 {} 账号",
                  "This token is for another {} account than the one signed in to Lanternix",
                  {site}));
  }
  auto workspace = route_workspace(core, route);
  if (!workspace) {
    co_return std::unexpected(
        forbidden("这台电脑上没有这个团队", "This team isn't on this computer's Lanternix"));
  }
  // Looked at before the local grant and the consent request, so a connection ended on the site
  // neither passes on an old grant nor bothers the user with a question.
  const auto cloud_grant_id = text_claim(*claims, "grant_id");
  if (grant_ended(core, cloud_grant_id)) {
    co_return std::unexpected(
        invalid_token_refusal(fmt::format("This connection was disconnected on {}", site)));
  }
  // The client id is half of the key under which grants and consent requests are kept; without
  // this check all tokens lacking one would share a single grant.
  const std::string client_id = text_claim(*claims, "client_id").value_or("");
  if (client_id.empty()) {
    co_return std::unexpected(invalid_token_refusal("The token names no app"));
  }
  auto record = core.workspaces.record(*workspace);
  const std::string workspace_name = record ? workspace_display_name(*record) : *workspace;

  std::string grant_id;
  // A stored decision, either way, settles the matter without asking. A denial holds until the
  // grant is changed or removed.
  if (auto grant = grant_for_client(core, client_id, *workspace)) {
    std::string name = grant_text(*grant, "clientName");
    if (name.empty()) {
      name = client_display_name(client_id);
    }
    if (!allowed(*grant)) {
      co_return std::unexpected(
          forbidden("在这台电脑上拒绝过「{}」使用 {}：要允许，到 Lanternix → 设置 → MCP",
                    "{} was denied {} on this computer: allow it in Lanternix → Settings → MCP",
                    {name, workspace_name}));
    }
    grant_id = grant_text(*grant, "id");
  } else {
    // The site is asked for a name only when the user is about to be asked; clients with a grant
    // skip that request.
    std::optional<std::string> cloud_name;
    if (cloud_grant_id) {
      cloud_name = co_await cloud_app_name(core, *cloud_grant_id);
    }
    const std::string name = cloud_name.value_or(client_display_name(client_id));
    // Takes a copy of the name, which the refusals below still need.
    ConsentAsk ask{client_id, name, *workspace, workspace_name, account->email};
    const ConsentOutcome outcome = co_await await_consent(core, std::move(ask));
    if (outcome == ConsentOutcome::timed_out) {
      co_return std::unexpected(forbidden(
          "在等你在这台电脑的 Lanternix 里允许「{}」使用 {}：允许后再连接一次",
          "Waiting for you to allow {} to use {} in Lanternix on this computer — allow it "
          "there, then connect again",
          {name, workspace_name}));
    }
    // answer_consent stores the grant before it wakes the waiters, so an allowed outcome normally
    // finds it here. Any other outcome leaves this empty and ends in the "wasn't allowed" refusal
    // below.
    auto refound =
        outcome == ConsentOutcome::allowed ? grant_for_client(core, client_id, *workspace)
                                           : std::nullopt;
    // Covers a grant removed between the answer and this lookup; without an id there would be
    // nothing to build the caller key from.
    if (outcome == ConsentOutcome::allowed && (!refound || grant_text(*refound, "id").empty())) {
      co_return std::unexpected(forbidden("The grant went away", "The grant went away"));
    }
    // The grant may have been changed to denied between the answer and this look.
    if (!refound || !allowed(*refound)) {
      co_return std::unexpected(forbidden("在这台电脑上没有允许「{}」使用 {}",
                                          "{} wasn't allowed to use {} on this computer",
                                          {name, workspace_name}));
    }
    grant_id = grant_text(*refound, "id");
  }
  // Reached only on admission, so refused attempts do not move lastUsedAt.
  record_use(core, grant_id, cloud_grant_id);
  std::string label = client_display_name(client_id);
  // Read again after the stamp to pick up the name stored with the grant; if that is empty or the
  // grant has gone, the name derived from the client id stays.
  if (auto stamped = load_grant(core, grant_id)) {
    if (auto name = grant_text(*stamped, "clientName"); !name.empty()) {
      label = std::move(name);
    }
  }
  mcp::McpCaller caller;
  // Tied to the grant, not the token: a grant "g1" gives "grant:g1" again after the client has
  // renewed its token.
  caller.key = "grant:" + grant_id;
  caller.label = std::move(label);
  caller.scope = scope;
  caller.source = mcp::CallerSource::mcp;
  co_return caller;
}

} // namespace lanternix::core
