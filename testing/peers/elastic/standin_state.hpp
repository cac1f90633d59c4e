// Internal to the Elasticsearch stand-in: its data, the answer of one routed request, and the
// query evaluation the search endpoints share.
#pragma once

#include "testing/peers/elastic/es_standin.hpp"

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace lanternix::testing {

namespace es_standin {

namespace json = boost::json;

struct Index {
  json::object mappings = json::object{{"properties", json::object{}}};
  std::vector<std::pair<std::string, json::object>> docs; // (id, source) in insertion order
  std::string health = "green";
  std::uint64_t next_id = 1;

  json::object* find(std::string_view id);
};

// What a route answers: a JSON document, or text of its own type.
struct Reply {
  unsigned status = 200;
  json::value body;
  std::optional<std::string> raw; // sent instead of `body` when set
  std::string content_type = "application/json";
};

// An error in the server's shape: {"error": {root_cause: [{type, reason}], type, reason},
// "status"}.
Reply error_reply(unsigned status, std::string_view type, std::string_view reason);

// A query the stand-in does not know or cannot read; answered with 400.
struct QueryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Field name (dotted) to type, multi-fields included ("title.keyword").
using FieldMap = std::map<std::string, std::string>;
FieldMap field_types(const json::object& mappings);

// Adds the fields a document brings that the mapping lacks, as dynamic mapping does.
void grow_mapping(json::object& mappings, const json::object& source);

// Whether a document matches a query; QueryError for a query that cannot be read.
bool matches(const json::value& query, const json::object& source, const std::string& id,
             const FieldMap& types);

// The value at a dotted path ("user.name"; "title.keyword" reads "title"), or null.
json::value field_value(const json::object& source, std::string_view path, const FieldMap& types);

// Sort keys and comparison: QueryError for a text field without fielddata.
struct SortKey {
  std::string field; // "_score", "_doc" or a field
  bool descending = false;
};
std::vector<SortKey> sort_keys(const json::value& sort, const FieldMap& types,
                               std::string_view index);
// <0, 0, >0 as a sorts before, with, after b (missing values last).
int compare_values(const json::value& a, const json::value& b);

// Request targets

struct Target {
  std::vector<std::string> segments; // percent-decoded, empty ones left out
  std::map<std::string, std::string> params;
};
Target parse_target(std::string_view target);

// Whether a name matches a pattern in which "*" stands for any run of characters.
bool glob(std::string_view pattern, std::string_view name);

// Applies "ctx._source.f = value" and "ctx._source.remove('f')" statements, ";" between them.
void apply_script(std::string_view script, json::object& source);

} // namespace es_standin

struct EsStandIn::State {
  EsStandInOptions options;
  mutable std::mutex mutex;
  std::map<std::string, es_standin::Index> indices;
  std::vector<std::pair<std::string, std::string>> aliases; // (alias, index)
  std::map<std::pair<std::string, std::string>, EsStandInAnswer> scripted;
  std::vector<EsStandInRequest> log;
  std::map<std::string, EsStandInContext> contexts; // by id
  std::map<std::string, boost::json::value> async_results;
  std::uint64_t next_context = 1;

  // A new context's id, of the kind's own shape.
  std::string new_context(const std::string& kind, const std::string& index);

  // Server side
  std::atomic<bool> stopping = false; // ends scripted delays when the stand-in goes

  // Answers one request; takes `mutex` itself.
  es_standin::Reply route(const EsStandInRequest& request);
};

} // namespace lanternix::testing
