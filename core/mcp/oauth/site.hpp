// The vendor's web site as the OAuth side of the MCP server reaches it: where it is, what messages
// call it, and the small HTTP seam through which the key set and the site's grant API are asked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// The site's name in messages and log lines; a build setting.
std::string_view site_display_name();

// The variable's value when it is not empty and `LANTERNIX_ALLOW_ENV` is set (to anything), so
// that a normal start always uses the built-in addresses.
std::optional<std::string> allowed_env(const char* name);

// `LANTERNIX_SITE` when allowed, else the vendor's own address; no trailing "/".
std::string site_base_url();

struct SiteReply {
  unsigned status = 0;
  std::string body;
};

class OAuthSite {
public:
  virtual ~OAuthSite() = default;

  // A GET without credentials; the error is the transfer's own description of its failure.
  virtual boost::asio::awaitable<std::expected<SiteReply, std::string>>
  get(std::string url, std::chrono::seconds limit) = 0;

  // Whether a real cloud account is signed in, so that the site's API can be asked.
  virtual bool signed_in() = 0;

  // A request to the site's API as the signed-in account; a JSON reply or the failure's text.
  virtual boost::asio::awaitable<std::expected<boost::json::value, std::string>>
  api(std::string method, std::string path, std::chrono::seconds limit) = 0;
};

// Fetches through the cloud library's client (TLS verified; plain HTTP only to loopback) and has
// no cloud account until the signed-in session provides one.
std::shared_ptr<OAuthSite> default_oauth_site();

// The core's site, the default one made on first use.
std::shared_ptr<OAuthSite> oauth_site(Core& core);
// Replaces the core's site: the signed-in session once it can ask the site's API, or a test.
void set_oauth_site(Core& core, std::shared_ptr<OAuthSite> site);

} // namespace lanternix::core
