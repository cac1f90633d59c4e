// The page of a MongoDB collection the browser shows ("mongo.find"): its filter, projection, sort
// and page window become one find statement of the editor's shell language, which runs through
// the write gate like a statement the user typed, followed by a count of the matching documents
// on the pooled read handle.
//
// The collection name enters the statement only as an identifier of ASCII letters, digits and
// "_" or as a JSON string inside getCollection(...). The filter, projection and sort are the
// user's own shell text, spliced in as typed; a built statement that reads as anything but that
// one find (a text that closes the call and chains another statement, say) is refused before
// anything runs.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

inline constexpr std::uint64_t find_default_limit = 20;
inline constexpr std::uint64_t find_most = 1000;
inline constexpr std::uint64_t find_count_timeout_ms = 30000;

// One page as the browser asks for it.
struct FindRequest {
  std::optional<std::string> tab_id; // the editor tab the run is recorded for
  std::string conn_id;
  std::string db; // empty for the connection's own
  std::string coll;
  std::string filter = "{}";             // trimmed shell text
  std::optional<std::string> projection; // trimmed, never empty
  std::optional<std::string> sort;       // trimmed, never empty
  std::uint64_t skip = 0;
  std::uint64_t limit = find_default_limit; // 1 to 1000
};

// ---- reading the request ----

// "missing connId" and "missing coll" for a value that is not text; every other parameter falls
// back to its default.
Rpc<FindRequest> read_find_request(const boost::json::value& params);

// ---- the statements ----

// "db.{name}" for a name of ASCII letters, digits and "_" that does not start with a digit,
// else "db.getCollection({name as a JSON string})".
std::string collection_expression(std::string_view coll);

// "{coll}.find({filter}[, {projection}])[.sort({sort})][.skip({skip})].limit({limit})".
std::string find_statement(const FindRequest& request);
// "{coll}.countDocuments({filter})".
std::string count_statement(const FindRequest& request);

// "bad_request" when the statement reads as anything but one find on the request's collection
// with exactly the request's arguments and cursor calls. A statement that does not read at all
// passes: the gate answers its parse error, and nothing runs.
Rpc<void> check_find_shape(const FindRequest& request, std::string_view statement);

// The count of the first result: its total, else its first cell or first document when that is
// a non-negative integer, else that document's "count" when it is one; none otherwise.
std::optional<std::uint64_t> count_total(const std::vector<engines::StatementResult>& results);

// ---- the request ----

// {docs, total, elapsedMs, statement}; total is null when the count fails or answers no number.
boost::asio::awaitable<RpcResult> mongo_find(std::shared_ptr<Core> core, RequestScope scope,
                                             FindRequest request);

} // namespace lanternix::core
