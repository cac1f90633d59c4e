#include "core/mcp/oauth/site.hpp"

#include "base/async/blocking.hpp"
#include "core/core.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>

namespace lanternix::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view vendor_site = LANTERNIX_SITE_URL;
// A key set is a few keys; anything far larger is not one.
constexpr std::size_t reply_limit = 1024 * 1024;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Plain HTTP only to this computer; everything else must be HTTPS.
bool address_allowed(std::string_view url) {
  if (url.starts_with("https://")) {
    return true;
  }
  for (std::string_view loopback : {"http://127.0.0.1", "http://localhost"}) {
    if (url.starts_with(loopback)) {
      auto rest = url.substr(loopback.size());
      if (rest.empty() || rest.front() == ':' || rest.front() == '/') {
        return true;
      }
    }
  }
  return false;
}

struct Collected {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* into = static_cast<Collected*>(user);
  if (into->body.size() + size * count > reply_limit) {
    into->too_large = true;
    return 0;
  }
  into->body.append(data, size * count);
  return size * count;
}

std::expected<SiteReply, std::string> blocking_get(const std::string& url,
                                                   std::chrono::seconds limit) {
  if (!address_allowed(url)) {
    return std::unexpected("address not accepted: " + url);
  }
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected(std::string("cannot start an HTTP transfer"));
  }
  CURL* e = easy.get();
  Collected collected;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Lanternix");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);
  const CURLcode code = curl_easy_perform(e);
  if (collected.too_large) {
    return std::unexpected(std::string("the reply is too large"));
  }
  if (code != CURLE_OK) {
    return std::unexpected(detail[0] != '\0' ? std::string(detail)
                                             : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return SiteReply{static_cast<unsigned>(status), std::move(collected.body)};
}

class CurlSite : public OAuthSite {
public:
  asio::awaitable<std::expected<SiteReply, std::string>> get(std::string url,
                                                             std::chrono::seconds limit) override {
    auto job = [url = std::move(url), limit] { return blocking_get(url, limit); };
    auto ran = co_await base::run_blocking(std::move(job));
    if (!ran) {
      co_return std::unexpected(ran.error());
    }
    co_return std::move(*ran);
  }

  bool signed_in() override { return false; }

  asio::awaitable<std::expected<boost::json::value, std::string>>
  api(std::string, std::string, std::chrono::seconds) override {
    co_return std::unexpected(std::string("not signed in to the cloud"));
  }
};

} // namespace

std::string_view site_display_name() {
  return LANTERNIX_SITE_NAME;
}

std::optional<std::string> allowed_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || std::getenv("LANTERNIX_ALLOW_ENV") == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) {
    text.pop_back();
  }
  return text;
}

std::string site_base_url() {
  return without_trailing_slashes(allowed_env("LANTERNIX_SITE").value_or(std::string(vendor_site)));
}

std::shared_ptr<OAuthSite> default_oauth_site() {
  return std::make_shared<CurlSite>();
}

std::shared_ptr<OAuthSite> oauth_site(Core& core) {
  std::lock_guard lock(core.oauth.site_mutex);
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
