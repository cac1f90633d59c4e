// The vendor's site as the signed-in account reaches it for the OAuth side of the MCP server:
// the key set through the plain fetch, the site's grant API with the account token as bearer.
// Without an account (or with the development stand-in token) the API is not asked at all.
#pragma once

#include <memory>

namespace lanternix::core {

struct Core;
class OAuthSite;

// Holds the core weakly: a site outliving its core answers as signed out.
std::shared_ptr<OAuthSite> session_oauth_site(std::weak_ptr<Core> core);

} // namespace lanternix::core
