/*
 * Gives the OAuth code one site object with two routes: plain fetches are handed to the default
 * site, while grant API calls go out with the account token. Nothing about the account is kept
 * between calls: signed_in and api both go through account_token, so a sign-in or sign-out shows
 * at the next call.
 */
#include "core/teams/account/session_site.hpp"

#include "cloud/addresses.hpp"
#include "cloud/client.hpp"
#include "core/core.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/teams/account/account.hpp"

namespace lanternix::core {

namespace asio = boost::asio;

namespace {

class SessionSite : public OAuthSite {
public:
  explicit SessionSite(std::weak_ptr<Core> core)
      : core_(std::move(core)), fetch_(default_oauth_site()) {}

  asio::awaitable<std::expected<SiteReply, std::string>> get(std::string url,
                                                             std::chrono::seconds limit) override {
    co_return co_await fetch_->get(std::move(url), limit);
  }

  bool signed_in() override { return account_token().has_value(); }

  asio::awaitable<std::expected<boost::json::value, std::string>>
  api(std::string method, std::string path, std::chrono::seconds limit) override {
    auto token = account_token();
    if (!token) {
      co_return std::unexpected(std::string("not signed in to the cloud"));
    }
    // The method comes from the caller, so it is checked before a client or request is built.
    if (!cloud::valid_http_method(method)) {
      co_return std::unexpected(std::string("invalid HTTP method"));
    }
    const cloud::CloudClient client(cloud::ClientSettings{limit, cloud::cloud_user_agent()});
    cloud::HttpRequest request{std::move(method), cloud::site_base_url() + path, std::move(*token),
                               std::nullopt};
    auto reply = co_await client.send(std::move(request));
    if (!reply) {
      co_return std::unexpected(reply.error().description);
    }
    // An answer of 302 or 404 becomes an error such as "the site answered 404", and its body is
    // dropped.
    if (reply->status < 200 || reply->status > 299) {
      co_return std::unexpected("the site answered " + std::to_string(reply->status));
    }
    co_return std::move(reply->body);
  }

private:
  // The core is locked only for this lookup and the token is returned as a copy, so a slow request
  // does not keep the core alive.
  std::optional<std::string> account_token() {
    auto core = core_.lock();
    if (!core) {
      return std::nullopt;
    }
    auto account = load_account(*core);
    if (!account || account->token == development_account_token) {
      return std::nullopt;
    }
    return account->token;
  }

  std::weak_ptr<Core> core_;
  std::shared_ptr<OAuthSite> fetch_;
};

} // namespace

std::shared_ptr<OAuthSite> session_oauth_site(std::weak_ptr<Core> core) {
  return std::make_shared<SessionSite>(std::move(core));
}

} // namespace lanternix::core
