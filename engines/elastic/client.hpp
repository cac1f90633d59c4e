// The Elasticsearch client of an engine handle and its transport: one HTTP request and its
// response per exchange, the response cap, and the status check every caller applies.
//
// The HTTP client is libcurl. Each transfer is one easy handle run on the blocking pool, the
// way the MongoDB driver's calls run there, instead of a curl multi loop of our own: requests
// to a search server are few per user action, the blocking pool keeps the transfer off the
// runtime's workers, and a transfer nobody waits for any more (its caller was dropped or its
// deadline passed) is stopped by curl's progress callback within a second, so no job holds a
// pool thread past its caller's interest. Finished easy handles go back to the client's idle
// list and keep their connections open for the next request; curl does not allow one
// connection cache to be shared by concurrent threads, so each handle keeps its own.
//
// TLS follows the probe's trust decision: a client made with a `StrictVerifier` accepts only a
// chain `strict_accepts` accepts (the pin, or the system's roots for the server's own name);
// curl's own checks of chain and name are replaced by that rule. Proxies from the environment
// are never used: the server the probe judged is the server the requests reach. The
// Authorization header lives only in the client's header list and never reaches a log or an
// error text.
#pragma once

#include "engines/elastic/opened_ids.hpp"
#include "engines/elastic/request.hpp"
#include "engines/foreign_error.hpp"
#include "engines/net.hpp"
#include "engines/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// Client

// What every request of one client shares; built once by connect, read-only afterwards.
struct EsHttpSettings {
  std::vector<std::string> headers;       // "Name: value", sent on every request
  std::optional<StrictVerifier> verifier; // TLS: the rule the server's chain must pass
  std::optional<std::string> resolve;     // "name:port:address", the TLS name on a tunnel end
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{300000}; // one whole request
  std::chrono::seconds idle_timeout{90};             // an idle connection is closed after this
};

// The shared HTTP client: settings and idle easy handles. Opaque to callers.
struct EsHttp;

// Connect on a failure of curl itself.
EngineResult<std::shared_ptr<const EsHttp>> make_es_http(EsHttpSettings settings);

struct EsClient {
  std::shared_ptr<const EsHttp> http;
  std::string base_url;    // "{scheme}://{host}:{port}", no trailing "/"
  std::uint32_t major = 0; // the server's major version
  bool opensearch = false; // the server is OpenSearch
  // The search contexts this connection's replies opened, shared by every copy of the client.
  std::shared_ptr<EsOpenedIds> opened = std::make_shared<EsOpenedIds>();
};

// Exchanges

inline constexpr std::size_t es_response_cap = 67108864; // 64 MiB of body

struct EsCall {
  std::string method;
  std::string path; // "/" is put in front when missing; used as given otherwise
  EsBody body;
};

// Calls for `es_send`, made by functions: a braced one must not sit inside a co_await
// expression.
EsCall es_call(std::string method, std::string path);
EsCall es_call(std::string method, std::string path, EsBody body);

struct EsResponse {
  std::string text;                       // the body, invalid UTF-8 replaced by U+FFFD
  std::optional<boost::json::value> json; // the body, when it is JSON and parses
  std::uint16_t status = 0;
};

// Any status is a success here; the ids of search contexts a JSON reply opens are noted in the
// client's `opened`. Read paths send through `es_read` instead, which sends only
// what the table of read routes reads. Timeout when `deadline` passes first (the transfer is then
// stopped); Query "response larger than 64 MiB; narrow the request (size, _source,
// filter_path)" past the cap; curl's failures as Timeout, Connect (the server was not reached)
// or Query, with curl's own detail behind its text.
boost::asio::awaitable<EngineResult<EsResponse>>
es_send(EsClient client, EsCall call, std::optional<SteadyTime> deadline = std::nullopt);

// Auth for 401 and 403, Query for any other status of 400 or above, with the reply's detail.
// Every error status fails, also one whose body holds no "error" member: a 404 or 500 that
// answers with a document of its own is still no success.
EngineResult<void> es_check_status(const EsResponse& response);

// GET without a body through `es_read` (read_routes.hpp), status checked: the JSON body, or
// null when it was none.
boost::asio::awaitable<EngineResult<boost::json::value>> es_get(EsClient client, std::string path);

// Pieces of the transport, apart for their tests

// Content-Type values that hold only tab and 0x20-0x7E and contain "json".
bool es_json_content_type(std::string_view content_type);

// The response of a status, a Content-Type and the body bytes as received.
EsResponse es_response(std::uint16_t status, std::string_view content_type, std::string body);

// The reply as the error texts read it.
EsErrorReply es_error_reply(const EsResponse& response);

} // namespace lanternix::engines
