// What the MongoDB executors share: the limits of a statement, argument readers, collection
// handles and the clock of a statement.
#pragma once

#include "base/time.hpp"
#include "engines/error.hpp"
#include "engines/mongo/bson_value.hpp"
#include "engines/mongo/client.hpp"
#include "engines/result.hpp"

#include <chrono>
#include <cstdint>
#include <mongoc/mongoc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

using MongoClock = std::chrono::steady_clock;
using MongoArgs = std::vector<BsonValue>;

struct MongoLimits {
  std::uint64_t max_rows = default_row_cap; // 0 became 10,000; at most 10,000,000
  std::chrono::milliseconds time_limit{default_run_timeout_ms};
  std::optional<std::uint64_t> auto_limit; // rows of the automatic limit, when the run has one
};

MongoLimits mongo_limits(const RunOptions& options, AutoLimit auto_limit);

// No argument or null gives {}, a document itself, anything else Parse
// "{} must be a document, got {}".
EngineResult<BsonDoc> doc_arg(const MongoArgs& args, std::size_t position, std::string_view name);

// The string at the position, if there is one.
const std::string* string_arg(const MongoArgs& args, std::size_t position);

using base::elapsed_ms;

// A collection handle of a session, released with it.
class CollectionHandle {
public:
  CollectionHandle(MongoSession& session, const std::string& database,
                   const std::string& collection);
  ~CollectionHandle();
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;
  mongoc_collection_t* get() const { return collection_; }

private:
  mongoc_collection_t* collection_;
};

// One BSON document holding a single key, as commands start.
BsonDoc command_doc(std::string key, BsonValue value);

} // namespace lanternix::engines
