// The one HTTP client of the vendor's cloud and site: a JSON request out, the status and the JSON
// body back, over libcurl.
//
// Each request is one easy handle run on the blocking pool; cloud calls are few per user action,
// so no connection cache is kept between them. Every request carries the program's User-Agent
// and has one deadline for the whole exchange (30 s for the shared client) and a cap on the reply
// body (16 MiB). TLS is always
// verified against the system's roots and the server's name; plain HTTP is refused unless the
// host is this computer (`plain_http_allowed`), proxies from the environment are not used and
// redirects are not followed. The bearer token travels only in the request's header list: no
// log line and no error text ever carries it or a body.
#pragma once

#include "cloud/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::cloud {

struct HttpRequest {
  std::string method; // "GET", "POST", ...
  std::string url;
  std::optional<std::string> bearer;         // sent as "Authorization: Bearer {}"
  std::optional<boost::json::value> json_body; // sent as application/json
};

struct HttpReply {
  std::uint16_t status = 0;
  boost::json::value body; // null when the body is empty or not JSON
};

using HttpResult = std::expected<HttpReply, TransportFailure>;

struct ClientSettings {
  std::chrono::milliseconds timeout{30000};
  std::string user_agent;
  // The longest reply body read; a longer one fails the request (`reply_too_large`).
  std::size_t max_reply_bytes = 16u << 20;
};

// The description of a reply that passed `max_reply_bytes`.
std::string reply_too_large(std::size_t max_reply_bytes);

class CloudClient {
public:
  explicit CloudClient(ClientSettings settings) : settings_(std::move(settings)) {}

  // Blocks until the whole reply is read or the deadline passes.
  HttpResult send_blocking(const HttpRequest& request) const;
  // The same on the blocking pool.
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;

  const ClientSettings& settings() const { return settings_; }

private:
  ClientSettings settings_;
};

// "lanternix-linux/{version}".
std::string cloud_user_agent();

// The process's client (30 s, `cloud_user_agent`), built once on first use.
const CloudClient& shared_cloud_client();

// True for a method name HTTP allows (one or more token characters).
bool valid_http_method(std::string_view method);

// GET of a JSON document without a token (a key set, a metadata file): the body of a 2xx reply
// (null when it is not JSON), else the mapped error of the status or the transport.
boost::asio::awaitable<std::expected<boost::json::value, CloudError>>
get_json(const CloudClient& client, std::string url);

} // namespace lanternix::cloud
