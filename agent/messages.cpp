/*
 * Wraps the asynchronous request in a blocking call. The caller's options are copied into the
 * request settings, a coroutine sends the body and reads the whole reply, and a private event loop
 * runs it on the calling thread. Errors from either the exchange or the body read come back
 * unchanged as the unexpected value.
 */
#include "agent/messages.hpp"

#include "agent/messages/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace lanternix::agent {

namespace asio = boost::asio;
namespace json = boost::json;

std::string messages_url(std::string_view base_url, std::string_view default_base) {
  return messages::messages_address(base_url, default_base);
}

std::expected<MessagesResponse, AgentError> messages_request(const ModelEndpointAddress& endpoint,
                                                             const json::value& body,
                                                             const MessagesOptions& options) {
  messages::RequestSettings settings;
  settings.public_base = options.default_base;
  settings.public_host = options.api_host;
  settings.first_retry_wait = options.first_retry_wait;
  messages::ModelEndpoint target{endpoint.base_url, endpoint.api_key, "", std::nullopt};
  json::value sent = body;
  // The flag is set on a copy because the caller's body is const; a body that is not an object
  // goes out as it is.
  if (options.stream && sent.is_object()) {
    sent.as_object()["stream"] = true;
  }
  // The asynchronous request on a loop of this (blocking) caller's own.
  auto exchange = [&]() -> asio::awaitable<std::expected<MessagesResponse, AgentError>> {
    const std::optional<std::chrono::milliseconds> timeout = options.limit;
    auto request = messages::messages_request(timeout, target, sent, options.stream, settings);
    auto response = co_await std::move(request);
    if (!response) {
      co_return std::unexpected(response.error());
    }
    const long status = response->status();
    auto whole = co_await response->read_all(settings.largest_whole_reply);
    if (!whole) {
      co_return std::unexpected(whole.error());
    }
    co_return MessagesResponse{status, std::move(*whole)};
  };
  asio::io_context loop;
  auto done = asio::co_spawn(loop, exchange(), asio::use_future);
  // Returns once the coroutine has finished, so the locals it captured by reference outlive it and
  // `get` does not wait. An exception thrown inside the coroutine is rethrown by `get`.
  loop.run();
  return done.get();
}

} // namespace lanternix::agent
