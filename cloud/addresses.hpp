// Where the vendor's two services live: the workspace API (`cloud_base_url`, paths under /v1/)
// and the site API of the vendor account (`site_base_url`, paths under /api/).
//
// Both are HTTPS origins built into the program. A test or development run may point them
// elsewhere with `LANTERNIX_CLOUD` and `LANTERNIX_SITE`, but only when `LANTERNIX_ALLOW_ENV` is
// present too, so a normal start always talks to the real services. The transport refuses plain
// HTTP to anything but this computer (`plain_http_allowed`), whatever the address says.
#pragma once

#include <string>
#include <string_view>

namespace lanternix::cloud {

inline constexpr std::string_view default_cloud_base = "https://cloud.solvance.com";
inline constexpr std::string_view default_site_base = "https://solvance.com";

// The address of the workspace API, without a trailing slash unless the override has one.
std::string cloud_base_url();
// The address of the vendor's site API.
std::string site_base_url();

// The override in `variable` when it and the gate `LANTERNIX_ALLOW_ENV` are both present and
// valid UTF-8 (the gate may be empty), else `fallback`; the value is taken verbatim.
std::string gated_env_address(const char* variable, std::string_view fallback);

// True for "https://" addresses, and for "http://" ones whose host is the loopback interface
// (base::plain_http_allowed). Everything else is refused before a byte is sent.
bool plain_http_allowed(std::string_view url);

} // namespace lanternix::cloud
