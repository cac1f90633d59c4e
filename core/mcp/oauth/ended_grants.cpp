/*
 * Refreshes the stored set of cloud grant ids that the site reports as inactive, which is written
 * under "oauth_ended". check_ended_grants may be called as often as the loop likes: check_due lets
 * one call through per interval, and the set is built from that reply alone.
 */
#include "core/mcp/oauth/ended_grants.hpp"

#include "core/core.hpp"
#include "core/mcp/oauth/grants.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/store/kv.hpp"

#include <mutex>
#include <optional>
#include <set>

namespace lanternix::core {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto check_every = 240s;

// Marks the check as started, before the request, so a failure is not repeated for 240 s. The
// instant is the process's, as the loop that asks is.
bool check_due(OAuthState& state) {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> last_check;
  std::lock_guard lock(mutex);
  const auto now = state.clock();
  // With the last check at 1000 s, a call at 1239 s is turned away and one at 1240 s goes through.
  if (last_check && now - *last_check < check_every) {
    return false;
  }
  last_check = now;
  return true;
}

} // namespace

boost::asio::awaitable<void> check_ended_grants(Core& core) {
  auto site = oauth_site(core);
  // The sign-in test comes first so that a signed-out call does not use up the interval.
  if (!site->signed_in() || !check_due(core.oauth)) {
    co_return;
  }
  auto reply = co_await site->api("GET", "/api/oauth/grants?product=lanternix&ended=1", 10s);
  if (!reply) {
    co_return;
  }
  const json::array* grants = cloud_grant_list(*reply);
  std::set<std::string> ended;
  if (grants != nullptr) {
    for (const auto& grant : *grants) {
      const auto* object = grant.if_object();
      const auto* active = object ? object->if_contains("active") : nullptr;
      const auto* id = object ? object->if_contains("id") : nullptr;
      // Only a literal false counts: a grant with no active member, or with a string there, is not
      // taken as ended.
      if (active != nullptr && *active == json::value(false) && id != nullptr && id->is_string()) {
        ended.emplace(id->get_string());
      }
    }
  }
  (void)kv_set_string_set(core.store, "oauth_ended", ended);
}

} // namespace lanternix::core
