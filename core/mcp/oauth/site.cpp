/*
 * Decides where the site is and through which object it is asked. `oauth_site` hands out the
 * core's current `OAuthSite` and creates a `CloudSite` when none is set; `set_oauth_site` swaps in
 * another. Both take `site_mutex`, and callers get shared ownership, so a request in progress
 * keeps its site alive across a swap.
 */
#include "core/mcp/oauth/site.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "core/core.hpp"

#include <memory>

namespace lanternix::core {

namespace asio = boost::asio;

namespace {

// Asks through the cloud library's client: TLS verified, plain HTTP only to this computer.
class CloudSite : public OAuthSite {
public:
  asio::awaitable<std::expected<SiteReply, std::string>> get(std::string url,
                                                             std::chrono::seconds limit) override {
    // The client is a local of the coroutine and so lives in its frame until `send` has finished.
    const cloud::CloudClient client(cloud::ClientSettings{limit, cloud::cloud_user_agent()});
    cloud::HttpRequest request{"GET", std::move(url), {}, {}};
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
      co_return std::unexpected(reply.error().description);
    }
    // The HTTP status isn't judged here: a 404 is a reply, not an error, and `fetch_keys` checks
    // the range itself.
    co_return SiteReply{reply->status, base::to_json_text(reply->body)};
  }

  bool signed_in() override { return false; }

  asio::awaitable<std::expected<boost::json::value, std::string>>
  api(std::string, std::string, std::chrono::seconds) override {
    // Matches `signed_in` returning false: a caller that asks anyway gets an error text, with no
    // request sent.
    co_return std::unexpected(std::string("not signed in to the cloud"));
  }
};

} // namespace

std::string_view site_display_name() {
  return LANTERNIX_SITE_NAME;
}

std::optional<std::string> allowed_env(const char* name) {
  std::string value = cloud::gated_env_address(name, "");
  // Empty text becomes no value, so a caller such as `key_set_address` can name its own default
  // with `value_or`.
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string site_base_url() {
  // Paths that start with "/" are appended to this address, and a slash left at its end would
  // double there.
  return std::string(base::without_trailing_slashes(cloud::site_base_url()));
}

std::shared_ptr<OAuthSite> default_oauth_site() {
  return std::make_shared<CloudSite>();
}

std::shared_ptr<OAuthSite> oauth_site(Core& core) {
  std::lock_guard lock(core.oauth.site_mutex);
  // Testing and creating under the lock keeps two first callers from making two sites. A null set
  // through `set_oauth_site` brings the default back on the next call.
  if (!core.oauth.site) {
    core.oauth.site = default_oauth_site();
  }
  return core.oauth.site;
}

void set_oauth_site(Core& core, std::shared_ptr<OAuthSite> site) {
  std::lock_guard lock(core.oauth.site_mutex);
  core.oauth.site = std::move(site);
}

} // namespace lanternix::core
