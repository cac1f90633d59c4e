// The environment that points a Claude Code child at a custom model endpoint: its base address,
// its key under the variable the endpoint expects, and its model for every alias. The caller adds
// these after the scrub of the child's inherited environment, so they stay.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::agent {

// The host whose endpoints take ANTHROPIC_API_KEY when a record names no variable.
inline constexpr std::string_view anthropic_api_host = "api.anthropic.com";

std::vector<std::pair<std::string, std::string>>
claude_endpoint_env(const boost::json::value& record, std::string_view api_key,
                    std::string_view api_host = anthropic_api_host);

} // namespace lanternix::agent
