// The user's decisions about OAuth clients, one grant per client and workspace in `mcp_grants`,
// and the small lookups on them that admission and the grant methods share.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

// None for a missing row, data that is not JSON or a store failure.
std::optional<boost::json::value> load_grant(Core& core, std::string_view id);
std::optional<boost::json::value> grant_for_client(Core& core, std::string_view client_id,
                                                   std::string_view workspace_id);

// Whether the site reported this cloud grant ended (kv `oauth_ended`); a store failure is not.
bool grant_ended(Core& core, const std::optional<std::string>& grant_id);

// The host of an "https://" client id, else the whole id.
std::string client_display_name(std::string_view client_id);

// The grant's text member, or the empty text.
std::string grant_text(const boost::json::value& grant, std::string_view name);

bool grant_is_local(Core& core, const boost::json::value& grant);

// The grant without grantIds, with {id, name} of its workspace as "workspace".
boost::json::value grant_view(Core& core, const boost::json::value& grant);

// The site's grant list in one of its replies: the member "grants", or the reply itself, when it
// is an array; else none.
const boost::json::array* cloud_grant_list(const boost::json::value& reply);

// The texts of the array that name one of the known ids, in order, duplicates kept.
std::vector<std::string> keep_known_env_ids(const boost::json::array& ids,
                                            const std::vector<std::string>& known);

} // namespace lanternix::core
