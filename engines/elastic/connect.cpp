/*
 * Settles the transport first, then the credentials, then the server's facts. The probe's result
 * runs through the whole connect: a TLS peer means https and a certificate rule in the settings,
 * no peer means plain http. The finished settings move into the HTTP client, so every header has
 * to be in place before that step. GET "/" is the first request through the new client, and the
 * first step that fails ends the connect with its error.
 */
#include "engines/elastic/connect.hpp"

#include "base/base64.hpp"
#include "engines/elastic/read_routes.hpp"
#include "engines/json_read.hpp"
#include "engines/sql/pool.hpp"

#include <boost/asio/ip/address.hpp>
#include <chrono>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A line break in the value would end the header and start another one, so control bytes other
// than tab are refused, and so are DEL and the bytes above it.
bool header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
      return false;
    }
  }
  return true;
}

// Brackets are stripped so that "[::1]" is parsed as "::1". The overload with an error code lets a
// host name come back as false instead of throwing.
bool ip_literal(std::string_view host) {
  while (host.starts_with('[')) {
    host.remove_prefix(1);
  }
  while (host.ends_with(']')) {
    host.remove_suffix(1);
  }
  boost::system::error_code error;
  asio::ip::make_address(std::string(host), error);
  return !error;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The TLS peer the scheme asks for: none for plain HTTP.
asio::awaitable<EngineResult<std::optional<TlsPeer>>> probe_for_scheme(const ConnParams& params) {
  const auto scheme = conn_option(params, "scheme");
  const std::string word = scheme ? lower_ascii(*scheme) : std::string();
  if (word == "http") {
    if (params.tls_mode == TlsMode::Require) {
      co_return std::unexpected(tls_required_error());
    }
    co_return std::nullopt;
  }
  EngineResult<std::optional<TlsPeer>> peer = std::nullopt;
  if (word == "https") {
    // The copy raises the mode to Require because the scheme alone asks for TLS here, whatever
    // mode the parameters carry.
    ConnParams required = params;
    required.tls_mode = TlsMode::Require;
    peer = co_await tls_probe(required, TlsWire::Direct);
  } else {
    peer = co_await tls_probe(params, TlsWire::HttpHead);
  }
  if (!peer && peer.error().kind == EngineErrorKind::TlsRequired) {
    co_return std::unexpected(
        connect_error("https was requested but the server does not speak TLS"));
  }
  co_return peer;
}

} // namespace

EngineResult<std::optional<std::string>> es_authorization(const ConnParams& params) {
  // The key enters the header as it stands and is therefore checked first; user and password pass
  // through base64, which yields only printable ASCII. A user without a password still gives a
  // pair that ends in ":".
  if (auto key = conn_option(params, "apiKey")) {
    if (!header_value(*key)) {
      return std::unexpected(connect_error("invalid API key"));
    }
    return "ApiKey " + *key;
  }
  if (auto user = non_empty(params.user)) {
    const std::string pair = *user + ":" + params.password.value_or("");
    return "Basic " + base::base64_encode(pair);
  }
  return std::nullopt;
}

std::string es_base_url(bool https, std::string_view host, std::uint16_t port) {
  std::string url = https ? "https://" : "http://";
  // The brackets keep the colons of an IPv6 address apart from the one before the port: "::1" with
  // port 9200 becomes "[::1]:9200".
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    url += '[';
    url += host;
    url += ']';
  } else {
    url += host;
  }
  url += ':';
  url += std::to_string(port);
  return url;
}

EsServerFacts es_server_facts(const json::value& root) {
  EsServerFacts facts;
  // An answer without a "version" object, null included, keeps the version text "0.0"; the
  // capability words below are still set.
  const json::value* version = root.is_object() ? root.as_object().if_contains("version") : nullptr;
  if (version != nullptr && version->is_object()) {
    const auto& fields = version->as_object();
    if (const auto* number = fields.if_contains("number"); number && number->is_string()) {
      facts.version = std::string(number->get_string());
    }
    const auto* distribution = fields.if_contains("distribution");
    facts.opensearch =
        distribution != nullptr && distribution->is_string() && *distribution == "opensearch";
  }
  std::tie(facts.major, facts.minor) = parse_version(facts.version);
  for (const char* word : {"structure", "explain", "field_caps", "search_after"}) {
    facts.caps[word] = true;
  }
  for (const char* word : {"routines", "triggers", "multi_db", "transactions"}) {
    facts.caps[word] = false;
  }
  // OpenSearch numbers its releases on its own, so a major of 8 or more there says nothing about
  // this capability.
  facts.caps["vector"] = facts.major >= 8 && !facts.opensearch;
  if (facts.opensearch) {
    facts.caps["opensearch"] = true;
  }
  return facts;
}

// `params` is a reference that is read again after suspensions, so the caller must keep it alive
// until the coroutine has finished.
asio::awaitable<EngineResult<Connected<EsClient>>> es_connect(const ConnParams& params) {
  const auto timeout = connect_timeout(params);
  auto peer = co_await probe_for_scheme(params);
  if (!peer) {
    co_return std::unexpected(peer.error());
  }

  EsHttpSettings settings;
  settings.connect_timeout = timeout;
  settings.headers.emplace_back("User-Agent: Lanternix");
  if (*peer) {
    auto verifier = strict_verifier(params, *peer);
    if (!verifier) {
      co_return std::unexpected(verifier.error());
    }
    settings.verifier = std::move(*verifier);
  }
  std::string host = params.host;
  // Only an address as host combined with a real name for TLS takes this path. Host "::1", port
  // 9200 and name "search" give curl the entry "search:9200:[::1]", and the URL then names
  // "search".
  if (auto name = non_empty(params.tls_name);
      name && *name != params.host && ip_literal(params.host) && !ip_literal(*name)) {
    const bool bare_v6 =
        params.host.find(':') != std::string::npos && !params.host.starts_with('[');
    settings.resolve = *name + ":" + std::to_string(params.port) + ":" +
                       (bare_v6 ? "[" + params.host + "]" : params.host);
    host = *name;
  }
  auto authorization = es_authorization(params);
  if (!authorization) {
    co_return std::unexpected(authorization.error());
  }
  if (*authorization) {
    settings.headers.push_back("Authorization: " + **authorization);
  }
  auto http = make_es_http(std::move(settings));
  if (!http) {
    co_return std::unexpected(http.error());
  }

  EsClient client;
  client.http = std::move(*http);
  client.base_url = es_base_url(peer->has_value(), host, params.port);
  // The clock starts after the probe, so this request has the whole timeout to itself.
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  auto root = co_await es_read(client, es_call("GET", "/"), deadline);
  if (!root) {
    co_return std::unexpected(root.error());
  }
  if (root->status == 401 || root->status == 403) {
    co_return std::unexpected(auth_error(engine_error_detail(es_error_reply(*root))));
  }
  // Only a 2xx answer counts as a server to connect to; a redirect, which es_check_status would
  // let pass, fails here.
  if (root->status < 200 || root->status > 299) {
    co_return std::unexpected(connect_error(engine_error_detail(es_error_reply(*root))));
  }
  EsServerFacts facts = es_server_facts(root->json.value_or(json::value(nullptr)));
  client.major = facts.major;
  client.opensearch = facts.opensearch;
  co_return Connected<EsClient>{std::move(client), std::move(facts.version),
                                tls_info(*peer),   std::move(facts.caps),
                                facts.major,       facts.minor};
}

} // namespace lanternix::engines
