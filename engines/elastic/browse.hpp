// Browsing an Elasticsearch or OpenSearch server besides its console: the index and alias
// lists, the flattened field mapping of an index, and the search form with its field filters
// and sort column, down to the exact JSON each call returns.
//
// Every request goes through `es_read` (read_routes.hpp) and `es_check_status`. Answers of an
// unexpected shape never fail: they give empty lists, "unknown" types or nulls. The writes the
// search form offers ("Delete matching", "Update matching") are built here from the same query the
// search sends, field types included, so the documents a bulk write touches are the documents the
// search showed.
#pragma once

#include "engines/elastic/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanternix::engines {

// Index and alias lists

// The cat-indices rows (index, health, status, docs.count, store.size) of a pattern, sorted by
// index name; names starting with "." left out unless the pattern starts with "."; a 404 is
// an empty list.
boost::asio::awaitable<EngineResult<std::vector<boost::json::object>>>
es_indices_list(EsClient client, std::string pattern);

struct EsAlias {
  std::string alias;
  std::string index;

  bool operator==(const EsAlias&) const = default;
};

// The (alias, index) pairs of the cat-aliases answer; aliases starting with "." left out.
boost::asio::awaitable<EngineResult<std::vector<EsAlias>>> es_aliases(EsClient client);

// Mappings

// The alias names of a GET "/{index}/_alias" answer, in order, repeats kept.
std::vector<std::string> collect_alias_names(const boost::json::value& answer);

// Appends one row {path, type[, dims][, similarity]} per field of a "properties" object, the
// rows of sub-properties after their parent and multi-fields {path, type, multiField} last.
void es_flatten_mapping(std::string_view prefix, const boost::json::value& properties,
                        boost::json::array& rows);

// Searches

// "hits"."total" as a number or as {"value": n}; none for anything else.
std::optional<std::uint64_t> es_total_hits(const boost::json::value& answer);

struct EsSearchRequest {
  std::string index;                                        // name, alias, pattern or list
  std::string text;                                         // query_string text, may be empty
  std::vector<std::pair<std::string, std::string>> filters; // (field, value), in order
  std::optional<std::pair<std::string, bool>> sort;         // (field, descending)
  std::uint64_t size = 20;
  std::uint64_t from = 0;
};

// Field name to type, ordered by the names' bytes.
using FieldTypes = std::map<std::string, std::string>;

// The field capabilities of an index, without "_" fields and object or nested fields; a 404
// gives none.
boost::asio::awaitable<EngineResult<FieldTypes>> es_field_types(EsClient client, std::string index);

// match_phrase for text fields and fields the capabilities do not know, term for the rest;
// none for a blank field. The value is always sent as text.
std::optional<boost::json::value>
es_filter_clause(const std::pair<std::string, std::string>& filter, const FieldTypes& types);

// False only for a "{name}.keyword" whose "{name}" is a text field.
bool es_listed_field(std::string_view name, const FieldTypes& types);

// {"bool": {"must": [query_string or match_all], "filter": [...]}} of a search request.
boost::json::value es_search_query(const EsSearchRequest& request, const FieldTypes& types);

// The index text a request searches: trimmed, "_all" when blank.
std::string es_search_index(const EsSearchRequest& request);

// {total, took, hits: [{_index, _id, _score, _source, sort}], fields, statement}: field types
// first, then POST "/{index}/_search" with size in 1..10000 and track_total_hits.
boost::asio::awaitable<EngineResult<boost::json::object>> es_build_search(EsClient client,
                                                                          EsSearchRequest request);

// The search body `es_build_search` sends for the request and its field types.
boost::json::object es_search_body(const EsSearchRequest& request, const FieldTypes& types);

// Bulk writes of the search form

// A console text to run as a write, and the count request to show before it.
struct EsMatchingWrite {
  std::string statement;       // "POST /{index}/_delete_by_query" (or _update_by_query) + body
  std::string count_statement; // "GET /{index}/_count" + {"query": ...}
};

// {"query": the search's query} for _delete_by_query.
boost::asio::awaitable<EngineResult<EsMatchingWrite>> es_delete_matching(EsClient client,
                                                                         EsSearchRequest request);

// {"query": the search's query, "script": {"source": script, "lang": "painless"}} for
// _update_by_query with conflicts=proceed; Parse "empty script" for a blank script.
boost::asio::awaitable<EngineResult<EsMatchingWrite>>
es_update_matching(EsClient client, EsSearchRequest request, std::string script);

// Texts

// JSON written with two spaces per level, one member or element per line, {} and [] when empty.
std::string es_pretty_json(const boost::json::value& value);

} // namespace lanternix::engines
