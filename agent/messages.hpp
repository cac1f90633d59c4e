// One whole request to an Anthropic Messages API endpoint, for callers on the blocking pool (the
// endpoint test): `messages/request.hpp`'s exchange, with its address rule, headers and retry
// rules, run to the end of the reply body on a loop of the caller's own. The key never appears in
// an error text. `limit` bounds each attempt, its body included.
#pragma once

#include "agent/errors.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace lanternix::agent {

struct ModelEndpointAddress {
  std::string base_url; // empty: `default_base`
  std::string api_key;
};

struct MessagesOptions {
  std::chrono::milliseconds limit{30000};
  bool stream = false;
  std::string default_base = "https://api.anthropic.com";
  std::string api_host = "api.anthropic.com";
  std::chrono::milliseconds first_retry_wait{800};
};

struct MessagesResponse {
  long status = 0;
  std::string body;
};

// The request address of a base address (trimmed, trailing "/" dropped).
std::string messages_url(std::string_view base_url, std::string_view default_base);

// A 2xx answer with its whole body, or the HTTP, network or time-out error.
std::expected<MessagesResponse, AgentError> messages_request(const ModelEndpointAddress& endpoint,
                                                             const boost::json::value& body,
                                                             const MessagesOptions& options = {});

} // namespace lanternix::agent
