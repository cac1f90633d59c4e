// One request to an Anthropic Messages API endpoint over HTTP(S), with the API's retry rules.
//
// The address is the endpoint's base with "/v1/messages" completed as needed; the key goes in
// "x-api-key" and, except towards the Anthropic API itself, also as a bearer token. Connection
// failures and the statuses 408, 429, 500, 502, 503, 504 and 529 are retried at most twice, after
// the server's retry-after (at most 10 s) or 800 ms doubled per retry. The key never appears in an
// error text. Blocking (libcurl); callers run it on their blocking pool.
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
