// The engine operations of an Elasticsearch or OpenSearch handle besides the run: classify, the
// index statistics and object list, describe, explain and the write preview.
//
// None of them writes to the server: they send cat listings, mappings, settings, validate
// queries, counts and existence checks. The engine framework dispatches to these with the
// handle's `EsClient`; the database name of the framework's calls means nothing here.
#pragma once

#include "engines/elastic/browse.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// Every request of a console text with its label ("{method} {endpoint}") and write flag; the
// search contexts `opened` holds are the connection's own (see opened_ids.hpp).
EngineResult<StatementBatch> es_classify(std::string_view text, const EsOpenedIds* opened);

// One row per index of the pattern: {name, docs, health, status, size, aliases}; the alias
// list is left empty when the alias listing fails.
boost::asio::awaitable<EngineResult<boost::json::array>> es_index_stats(EsClient client,
                                                                        std::string pattern);

struct EsObject {
  std::string name;
  std::string kind;                  // "index" or "alias"
  std::optional<std::uint64_t> rows; // documents (of an alias: of the indices it names)
  boost::json::object extra;         // index: health, size, aliases, status; alias: indices
};

// The indices in name order, then the aliases in name order.
boost::asio::awaitable<EngineResult<std::vector<EsObject>>> es_list_objects(EsClient client);

// {kind, indices, mappings, fields, settings, aliases, docs, health} of an index or alias;
// Query "index {} not found" when the mapping request answers with no index.
boost::asio::awaitable<EngineResult<boost::json::object>> es_describe(EsClient client,
                                                                      std::string object);

// The _validate/query answer for the query of the text's first request (a _search or _count).
boost::asio::awaitable<EngineResult<StatementResult>> es_explain_statement(EsClient client,
                                                                           std::string text);

// The documents the writes of a text would touch; none when no write could be estimated.
boost::asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
es_preview_write(EsClient client, std::string text);

} // namespace lanternix::engines
