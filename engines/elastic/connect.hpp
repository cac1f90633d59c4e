// The Elasticsearch and OpenSearch branch of connect: plain HTTP or HTTPS, the HTTP client with
// its Authorization header, and the server's version and distribution from GET "/".
//
// The option "scheme" chooses: "http" never probes (and fails under a mode that requires TLS),
// "https" requires a TLS handshake, anything else probes with a plain-text HEAD first. The probe
// runs before the API key or password leaves; with a TLS peer every later request must present
// a certificate the peer's rule accepts. On a tunnel end (an IP address standing in for the
// server's own name) requests name the server and curl is told to reach it at the tunnel.
#pragma once

#include "engines/elastic/client.hpp"
#include "engines/engine_parts.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

boost::asio::awaitable<EngineResult<Connected<EsClient>>> es_connect(const ConnParams& params);

// Pieces of the connect, apart for their tests

// "ApiKey {key}" for the option "apiKey", else "Basic {base64(user:password)}" for a user, else
// none; Connect "invalid API key" for a key that cannot be a header value.
EngineResult<std::optional<std::string>> es_authorization(const ConnParams& params);

// "{scheme}://{host}:{port}", the host in brackets when it holds ":" and has none yet.
std::string es_base_url(bool https, std::string_view host, std::uint16_t port);

// Version text, numbers, distribution and capability words from the answer to GET "/".
struct EsServerFacts {
  std::string version = "0.0";
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool opensearch = false;
  Caps caps;
};
EsServerFacts es_server_facts(const boost::json::value& root);

} // namespace lanternix::engines
