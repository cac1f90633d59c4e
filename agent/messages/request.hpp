// One exchange with an Anthropic Messages API endpoint: the POST, its retries and the error text
// of a refused request, handing back a successful response before its body is read.
//
// The address is the endpoint's base with "/v1/messages" completed as needed; headers are the
// API version, the JSON content type, the Accept of a stream or a document, the key in
// "x-api-key" and, towards any host but the Anthropic API's own, also as a bearer token. Failures
// to connect and the statuses 408, 429, 500, 502, 503, 504 and 529 are tried three times in all,
// after the server's Retry-After (at most 10 s) or 800 ms doubled per retry; a time-out is never
// retried. Redirects are never followed, TLS peers are always verified, only http and https are
// spoken, and the key appears in its headers only: never in an error text or a log line.
//
// libcurl runs each transfer on a thread of its own (a stream may last as long as the model
// writes); the body reaches the coroutine in chunks through a small bounded queue, so a slow
// reader holds the transfer back instead of growing memory. All transfers share one connection
// cache. Dropping a response, or abandoning an await, stops its transfer.
#pragma once

#include "agent/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::agent::messages {

// A custom model endpoint as the turn resolves it.
struct ModelEndpoint {
  std::string base_url; // as the user saved it; may be empty
  std::string api_key;  // may be empty
  std::string model;
  std::optional<std::uint32_t> max_tokens;
};

// What tests change; the defaults are the product's.
struct RequestSettings {
  std::string public_base = "https://api.anthropic.com";
  std::string public_host = "api.anthropic.com";
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds first_retry_wait{800};
  std::chrono::milliseconds longest_retry_after{10'000};
  // Silence between two chunks of a streamed reply that ends the call.
  std::chrono::milliseconds stream_silence{180'000};
  // The most bytes read of a reply that is read whole (error bodies, JSON replies).
  std::size_t largest_whole_reply = 32u << 20;
  // Extra CA file trusted besides the system's (tests with their own CA); empty: none.
  std::string extra_ca_file;
};

const RequestSettings& default_request_settings();

// The request address of a base URL (Unicode white space trimmed, trailing "/" dropped).
std::string messages_address(std::string_view base_url, std::string_view public_base);

// The wait before attempt `attempt` + 1 after a retryable status, from the Retry-After value.
std::chrono::nanoseconds retry_delay(const std::optional<std::string>& retry_after, int attempt,
                                     const RequestSettings& settings);

// UTF-8 with every malformed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The message of a failed reply's body.
std::string error_reply_message(std::string_view body);

class Transfer;

// A response whose status is a success; its body is read by the caller.
class MessagesResponse {
public:
  MessagesResponse() = default; // an empty response, only to be assigned to
  explicit MessagesResponse(std::shared_ptr<Transfer> transfer);
  ~MessagesResponse();
  MessagesResponse(MessagesResponse&&) noexcept = default;
  MessagesResponse& operator=(MessagesResponse&&) noexcept = default;

  long status() const;
  // The header's value (name in lower case), none when absent.
  std::optional<std::string> header(std::string_view lower_name) const;

  // The next piece of the body; an empty optional at its end; `Network`/`Timeout` on failure.
  boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> next_chunk();
  // The whole body, at most `limit` bytes (more is an `InvalidResponse`).
  boost::asio::awaitable<std::expected<std::string, AgentError>> read_all(std::size_t limit);

private:
  std::shared_ptr<Transfer> transfer_;
};

// Sends `body` as compact JSON. `timeout` bounds each whole attempt, body included.
boost::asio::awaitable<std::expected<MessagesResponse, AgentError>>
messages_request(std::optional<std::chrono::milliseconds> timeout, ModelEndpoint endpoint,
                 boost::json::value body, bool stream,
                 const RequestSettings& settings = default_request_settings());

} // namespace lanternix::agent::messages
