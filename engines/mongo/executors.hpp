// The synchronous MongoDB executors: one shell statement becomes driver calls and one result.
//
// Each runs inside one blocking job (`run_mongo`) on a session of the handle's client pool.
// Every argument is checked before anything is sent; server failures arrive through
// `mongo_error_text` and no partial result is kept.
#pragma once

#include "engines/mongo/helpers.hpp"
#include "engines/mongo/shell.hpp"

#include <boost/json/value.hpp>

namespace lanternix::engines {

// show dbs, show collections, the db methods, and collection calls through `coll_call`.
EngineResult<StatementResult> db_call(MongoSession& session, const std::string& database,
                                      const ShellStatement& statement, const MongoLimits& limits,
                                      MongoClock::time_point start);

// One collection call: its reads here, its writes through `coll_write`.
EngineResult<StatementResult> coll_call(MongoSession& session, const std::string& database,
                                        const ShellStatement& statement, const MongoLimits& limits,
                                        MongoClock::time_point start);

// The writes of the shell subset; a statement whose operation is no write is Unsupported.
EngineResult<StatementResult> coll_write(MongoSession& session, const std::string& database,
                                         const ShellStatement& statement,
                                         MongoClock::time_point start);

// The command {explain: inner, verbosity: "queryPlanner"} of a statement, built without the
// server; its refusals are Unsupported or Parse.
EngineResult<BsonDoc> explain_command(const ShellStatement& statement);

// The plan of a statement, as relaxed Extended JSON.
EngineResult<boost::json::value> explain(MongoSession& session, const std::string& database,
                                         const ShellStatement& statement);

// Driver calls shared by the executors

EngineResult<std::int64_t> count_matching(MongoSession& session, const std::string& database,
                                          const std::string& collection, const BsonDoc& filter,
                                          const BsonDoc& opts);
EngineResult<std::int64_t> estimated_count(MongoSession& session, const std::string& database,
                                           const std::string& collection, const BsonDoc& opts);
// The documents of an aggregation, up to `limit` (0 for all).
EngineResult<MongoSession::Drained> run_aggregate(MongoSession& session,
                                                  const std::string& database,
                                                  const std::string& collection, BsonArray stages,
                                                  const BsonDoc& opts, std::uint64_t limit);

// "{:.2} GiB", "{:.2} MiB" or "{:.2} KiB" of a byte count.
std::string size_text(std::int64_t bytes);

// The index name the server would give a keys document: "a_1_b_-1".
std::string default_index_name(const BsonDoc& keys);

} // namespace lanternix::engines
