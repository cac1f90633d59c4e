/*
 * Supplies signing keys from memory, the site or the store, in that order of preference.
 * `signing_keys` takes a snapshot of the keys in memory, decides under a second lock whether a
 * fetch is due and allowed, and on success replaces both the memory and the stored copy. When no
 * fetch happens or it fails, the snapshot is returned whatever its age, and the store is read only
 * if there was no snapshot. The keys and the time of the last attempt live in `core.oauth`, each
 * under its own mutex.
 */
#include "core/mcp/oauth/key_cache.hpp"

#include "core/core.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/store/kv.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Compared with `>`, so keys exactly 300 s old still count as fresh.
constexpr auto fresh_for = 300s;
// Compared with `<=`, so a second attempt exactly 60 s after the first is still held back.
constexpr auto attempt_every = 60s;
constexpr auto fetch_limit = 10s;
constexpr std::string_view stored_key = "oauth_jwks";

// 404 gives "HTTP 404 Not Found"; a code that Beast doesn't know has no reason phrase and is
// marked as such.
std::string status_text(unsigned code) {
  const auto status = http::int_to_status(code);
  if (status == http::status::unknown) {
    return fmt::format("HTTP {} <unknown status code>", code);
  }
  const auto reason = http::obsolete_reason(status);
  return fmt::format("HTTP {} {}", code, std::string_view(reason.data(), reason.size()));
}

asio::awaitable<std::expected<std::vector<Jwk>, std::string>> fetch_keys(Core& core) {
  auto site = oauth_site(core);
  auto reply = co_await site->get(key_set_address(), fetch_limit);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(status_text(reply->status));
  }
  boost::system::error_code error;
  json::value body = json::parse(reply->body, error);
  if (error) {
    co_return std::unexpected(error.message());
  }
  const auto* object = body.if_object();
  const auto* keys = object ? object->if_contains("keys") : nullptr;
  std::vector<Jwk> usable;
  if (keys != nullptr && keys->is_array()) {
    usable = parse_key_set(keys->get_array());
  }
  // A reply without a usable key is a failure even with status 200, so it can't replace keys that
  // still work.
  if (usable.empty()) {
    co_return std::unexpected(std::string("no ES256 keys"));
  }
  co_return usable;
}

void keep(Core& core, std::vector<Jwk> keys, Clock::time_point fetched_at) {
  // The set is built before the lock is taken and is const once shared. A reader that copied the
  // old pointer keeps a complete old set while the new one goes in.
  auto fetched = std::make_shared<const FetchedKeys>(FetchedKeys{std::move(keys), fetched_at});
  std::unique_lock lock(core.oauth.keys_mutex);
  core.oauth.keys = std::move(fetched);
}

// The stored copy, put in memory as due for a fetch so it is refreshed as soon as allowed.
std::vector<Jwk> stored_keys(Core& core) {
  auto text = kv_text(core.store, stored_key);
  if (!text) {
    return {};
  }
  boost::system::error_code error;
  json::value value = json::parse(*text, error);
  auto keys = error ? std::nullopt : jwk_list_from_json(value);
  if (!keys || keys->empty()) {
    return {};
  }
  // Loaded at clock 1000 s, the keys are dated 700 s; a call at 1001 s finds them 301 s old and
  // due for a fetch.
  keep(core, *keys, core.oauth.clock() - fresh_for);
  return std::move(*keys);
}

} // namespace

std::string key_set_address() {
  return allowed_env("LANTERNIX_OAUTH_JWKS").value_or(site_base_url() + "/.well-known/jwks.json");
}

asio::awaitable<std::vector<Jwk>> signing_keys(Core& core, bool force) {
  OAuthState& state = core.oauth;
  std::shared_ptr<const FetchedKeys> known;
  {
    // The lock covers just the copying of the pointer and is released before the `co_await` below,
    // so no mutex is held while the coroutine is suspended.
    std::shared_lock lock(state.keys_mutex);
    known = state.keys;
  }
  const Clock::time_point now = state.clock();
  bool fetch = force || !known || now - known->fetched_at > fresh_for;
  if (fetch) {
    std::lock_guard lock(state.try_mutex);
    // Check and stamp happen under one lock, so of several callers arriving together one fetches
    // and the others use what is known. The stamp is set before the fetch, which makes failed
    // attempts count too: after a try at 10 s, a forced call at 50 s is held back because 40 <=
    // 60.
    if (state.last_try && now - *state.last_try <= attempt_every) {
      fetch = false;
    } else {
      state.last_try = now;
    }
  }
  if (fetch) {
    auto fetched = co_await fetch_keys(core);
    if (fetched) {
      // A failure to write the copy only costs the next start without network its keys.
      (void)kv_set_text(core.store, stored_key, json::serialize(jwk_list_json(*fetched)));
      // The clock is read again because the fetch may have taken seconds; the age counts from the
      // arrival of the keys.
      keep(core, *fetched, state.clock());
      co_return std::move(*fetched);
    }
    spdlog::warn("{} JWKS: {}", site_display_name(), fetched.error());
  }
  if (known) {
    co_return known->keys;
  }
  co_return stored_keys(core);
}

} // namespace lanternix::core
