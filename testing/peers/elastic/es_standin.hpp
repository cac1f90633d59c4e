// An Elasticsearch stand-in on loopback that speaks the real REST protocol, for the engine
// tests: no Elasticsearch or OpenSearch server can be installed here.
//
// It holds indices in memory (mappings grown by dynamic mapping, documents in insertion order,
// aliases) and answers what the engine sends: the root document, _cat/indices and
// _cat/aliases, _mapping, _settings, _alias, _field_caps, _search and _count with match_all,
// term, terms, match, match_phrase, query_string, bool, range, exists and ids, sort, from/size
// and track_total_hits, _validate/query, document CRUD (_doc, _create, _update), _bulk,
// _delete_by_query and _update_by_query (scripts of "ctx._source.f = value" statements), index
// creation and deletion, and the search contexts a client keeps on the server: scrolls
// (?scroll= and _search/scroll), points in time (_pit, OpenSearch's _search/point_in_time, and
// a search's "pit") and async searches (_async_search, its results and status). Errors come in the
// server's own shape ({"error": {root_cause, type, reason}, "status"}). It checks Basic and ApiKey
// credentials (401), refuses configured paths (403), can speak TLS with a given certificate, can be
// told to answer one request with scripted bytes (large, chunked, late or not JSON), and logs every
// request it received.
#pragma once

#include "testing/peers/thread_listener.hpp"

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanternix::testing {

// The certificate and key a TLS stand-in presents, PEM.
struct EsStandInTls {
  std::string cert_pem;
  std::string key_pem;
};

struct EsStandInOptions {
  std::string version = "8.11.1";
  std::string distribution; // "opensearch" makes it an OpenSearch server
  std::string user;         // when set, requests need Basic credentials of this user
  std::string password;
  std::string api_key;                // when set, "ApiKey {api_key}" is accepted as well
  std::vector<std::string> forbidden; // path prefixes answered with 403
  std::optional<EsStandInTls> tls;    // TLS only, when set
};

// A scripted answer to one method and path, in place of the stand-in's own.
struct EsStandInAnswer {
  unsigned status = 200;
  std::string content_type = "application/json"; // empty: no Content-Type header
  std::string body;
  std::uint64_t filler = 0; // bytes of 'x' after `body`
  bool chunked = false;     // chunked transfer coding instead of a Content-Length
  std::chrono::milliseconds delay{0};
};

// A search context the server keeps: "scroll", "pit" or "async".
struct EsStandInContext {
  std::string kind;
  std::string index;
  std::size_t served = 0; // hits a scroll has handed out
  std::size_t page = 10;  // hits per scroll page
  std::string keep_alive; // as last set
};

// One request as received.
struct EsStandInRequest {
  std::string method;
  std::string target; // path and query string as sent
  std::string body;
  std::map<std::string, std::string> headers; // lower-case names
};

class EsStandIn {
public:
  // Listens on 127.0.0.1 at a free port at once.
  explicit EsStandIn(EsStandInOptions options = {});
  EsStandIn(const EsStandIn&) = delete;
  EsStandIn& operator=(const EsStandIn&) = delete;
  ~EsStandIn();

  std::uint16_t port() const;

  // Data

  // An index with the given mappings JSON ({"properties": {...}}); an existing one is replaced.
  void create_index(const std::string& name, const std::string& mappings_json = "{}");
  // A document under an id (grown into the mapping as the server would); the index is created
  // when missing.
  void add_document(const std::string& index, const std::string& id,
                    const std::string& source_json);
  void add_alias(const std::string& alias, const std::string& index);
  void set_health(const std::string& index, const std::string& health);
  // (id, source) of each document, in order.
  std::vector<std::pair<std::string, boost::json::object>>
  documents(const std::string& index) const;

  // Opens a search context over `index` as another client would; its id.
  std::string open_context(const std::string& kind, const std::string& index);
  std::optional<EsStandInContext> context(const std::string& id) const;

  // Scripts

  // Answers `method` on `path` (without query string) with `answer` from now on.
  void answer(const std::string& method, const std::string& path, EsStandInAnswer answer);

  // Log

  std::vector<EsStandInRequest> requests() const;
  // The requests whose target starts with `path_prefix`.
  std::vector<EsStandInRequest> requests_to(const std::string& path_prefix) const;
  void clear_log();

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the state goes
};

} // namespace lanternix::testing
