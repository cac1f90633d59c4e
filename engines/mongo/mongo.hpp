// The engine operations of a MongoDB handle: run, classify, explain, describe, the listings and
// the write preview, each awaiting blocking driver work on the blocking pool.
//
// The engine framework dispatches to these with the handle's `MongoClient`. The pieces the
// MongoDB browsing requests need (a find statement built from the browser's boxes, the check of
// a typed text, saved pipeline stages) are here too, so the core builds no shell text itself.
#pragma once

#include "engines/mongo/client.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// Engine operations

// The statements of an editor text, one result each; `database` empty means the default.
boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
mongo_run(MongoClient client, std::string database, std::string text, RunOptions options,
          AutoLimit auto_limit);

// The plan of the text's first statement under the verbosity "queryPlanner".
boost::asio::awaitable<EngineResult<StatementResult>>
mongo_explain_statement(MongoClient client, std::string database, std::string text);

boost::asio::awaitable<EngineResult<boost::json::value>>
mongo_describe(MongoClient client, std::string database, std::string collection);

// The server's database names; the default database alone when the listing fails.
boost::asio::awaitable<std::vector<std::string>> mongo_list_databases(MongoClient client);

struct MongoObject {
  std::string name;
  std::string kind;                  // "collection" or "view"
  std::optional<std::uint64_t> rows; // the estimated count; none for views and failed counts
  std::string type; // the server's collection type ("collection", "timeseries" …)
};
boost::asio::awaitable<EngineResult<std::vector<MongoObject>>>
mongo_list_objects(MongoClient client, std::string database);

// The documents the writes of a text would touch; none when no write could be estimated.
boost::asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
mongo_preview_write(MongoClient client, std::string database, std::string text);

// For the MongoDB browsing requests

// The browser's find: each box must hold one document (filter, projection, sort), checked by
// the relaxed reader before it enters the statement, so no box can end the call or add a
// statement. An empty filter box is {}; an empty projection or sort box is left out.
struct FindBoxes {
  std::string collection;
  std::string filter;
  std::string projection;
  std::string sort;
  std::uint64_t skip = 0;
  std::uint64_t limit = 20; // 0 is taken as 1, anything above 1000 as 1000
};
EngineResult<std::string> mongo_find_statement(const FindBoxes& boxes);
// "{collection}.countDocuments({filter})" with the same checks.
EngineResult<std::string> mongo_count_statement(const FindBoxes& boxes);

// The total of a count run's first result; none when it cannot be read.
std::optional<std::uint64_t> count_run_total(const std::vector<StatementResult>& results);

// A typed text as relaxed Extended JSON ({} for a blank text), or the display text of the error.
std::expected<boost::json::value, std::string> mongo_text_json(std::string_view text);

// Whether a saved pipeline's text reads as a list (of stages); a blank text is an empty document.
bool mongo_pipeline_text(std::string_view text);

} // namespace lanternix::engines
