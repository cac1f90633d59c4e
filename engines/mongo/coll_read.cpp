// Collection calls: the dispatch of the 34 operations and the reads.
#include "engines/mongo/classify.hpp"
#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"
#include "engines/value.hpp"

#include <algorithm>

namespace lanternix::engines {

namespace {

namespace json = boost::json;

using Docs = std::vector<json::value>;

// Bounds the extra count behind a find's total separately from the statement's own limit, so a
// slow count delays the rows by about five seconds at most.
constexpr std::int64_t total_count_ms = 5000;

// Bundles what the read operations share. Its members are references into the arguments of
// coll_call, so a Call must not outlive that call.
struct Call {
  MongoSession& session;
  const std::string& database;
  const ShellStatement& statement;
  const CollectionCall& call;
  const MongoLimits& limits;
  MongoClock::time_point start;

  std::int64_t time_limit_ms() const { return limits.time_limit.count(); }
};

// The integer of a chain method's first argument.
std::optional<std::int64_t> chain_integer(const CollectionCall& call, std::string_view name) {
  // A missing method, a missing argument and a value that is no whole number all give none, so
  // callers treat skip("5") as if skip were not there, while skip(2.0) gives 2.
  const auto* method = chain_method(call, name);
  if (method == nullptr || method->args.empty()) {
    return std::nullopt;
  }
  return bson_integer(method->args[0]);
}

Docs docs_of(const std::vector<BsonDoc>& docs) {
  Docs out;
  out.reserve(docs.size());
  for (const auto& doc : docs) {
    out.emplace_back(document_to_json(doc));
  }
  return out;
}

// Takes the elapsed time at this moment; a caller that goes on working afterwards has to set it
// again, as find does.
StatementResult docs_answer(const Call& c, bool write, Docs docs) {
  return docs_result(c.statement.text, write, std::move(docs), elapsed_ms(c.start));
}

StatementResult reply_answer(const Call& c, bool write, const BsonDoc& reply) {
  return docs_answer(c, write, Docs{document_to_json(reply)});
}

EngineResult<std::int64_t> count_documents(const Call& c, const BsonDoc& filter,
                                           const BsonDoc& opts) {
  return count_matching(c.session, c.database, c.call.collection, filter, opts);
}

StatementResult count_answer(const Call& c, std::int64_t n) {
  // Clamps before the cast to unsigned, where -1 would become 18446744073709551615.
  return count_result(c.statement.text, static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)),
                      elapsed_ms(c.start));
}

BsonDoc max_time(std::int64_t ms) {
  return command_doc("maxTimeMS", int64_value(ms));
}

// A collation document the server can read: it names a locale.
bool reads_as_collation(const BsonDoc& doc) {
  return as_string(doc.find("locale")) != nullptr;
}

// Settles filter and projection first, then answers a chained count at once. Otherwise it builds
// the driver options from the chain methods, drains the cursor into rows and, for find but not
// findOne, adds a total.
EngineResult<StatementResult> find(const Call& c) {
  auto filter = doc_arg(c.call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  auto projection = doc_arg(c.call.args, 1, "projection");
  if (!projection) {
    return std::unexpected(projection.error());
  }
  const CursorCall* project = chain_method(c.call, "project");
  if (project == nullptr) {
    project = chain_method(c.call, "projection");
  }
  // A chained project or projection replaces the second argument of find rather than merging with
  // it; project wins when both are chained.
  if (project != nullptr) {
    projection = doc_arg(project->args, 0, "projection");
    if (!projection) {
      return std::unexpected(projection.error());
    }
  }
  if (chain_method(c.call, "count") != nullptr || chain_method(c.call, "size") != nullptr ||
      chain_method(c.call, "itcount") != nullptr) {
    auto n = count_documents(c, *filter, max_time(c.time_limit_ms()));
    if (!n) {
      return std::unexpected(n.error());
    }
    return count_answer(c, *n);
  }
  std::optional<BsonDoc> sort;
  if (const auto* method = chain_method(c.call, "sort")) {
    auto given = doc_arg(method->args, 0, "sort");
    if (!given) {
      return std::unexpected(given.error());
    }
    sort = std::move(*given);
  }
  // The server refuses a negative skip, so it becomes 0 and is then left out of the options.
  const std::int64_t skip = std::max<std::int64_t>(chain_integer(c.call, "skip").value_or(0), 0);
  // Asks for one document beyond the row cap, so drain_cursor can tell a full result from a cut
  // one without a second query. With max_rows 1000 the server is asked for 1001, and the extra
  // document only sets truncated.
  const std::uint64_t cap_plus_one = c.limits.max_rows + 1;
  std::uint64_t fetch = cap_plus_one;
  std::optional<std::uint64_t> limited;
  const auto limit = chain_integer(c.call, "limit");
  if (c.call.op == "findOne") {
    // findOne wins over a chained limit and over the automatic one.
    fetch = 1;
  } else if (limit && *limit != 0) {
    // A negative limit counts by its magnitude, so limit(-5) fetches 5. The smallest 64-bit value
    // has no positive counterpart and std::abs on it is undefined, hence the separate case.
    // limit(0) does not come here and falls through to the automatic limit.
    const std::uint64_t magnitude =
        *limit == std::numeric_limits<std::int64_t>::min()
            ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            : static_cast<std::uint64_t>(std::abs(*limit));
    fetch = std::min(magnitude, cap_plus_one);
  } else if (c.limits.auto_limit) {
    // Applies when the statement sets no limit of its own. limited records the automatic limit for
    // the result: with auto_limit 200 and max_rows 1000, 200 documents are fetched, truncated
    // stays false and limited is 200.
    fetch = std::min(*c.limits.auto_limit, cap_plus_one);
    limited = *c.limits.auto_limit;
  }
  BsonDoc opts;
  opts.insert("limit", int64_value(static_cast<std::int64_t>(fetch)));
  if (skip > 0) {
    opts.insert("skip", int64_value(skip));
  }
  // Keeps one batch to at most 1000 documents: a fetch of 50 sends 50, a fetch of 5001 sends 1000
  // and the cursor gets the rest in later batches. A fetch of 0 sends 1, because a batch size of 0
  // asks for an empty first batch.
  opts.insert("batchSize", int32_value(fetch == 0 ? 1
                                                  : static_cast<std::int32_t>(
                                                        std::min<std::uint64_t>(fetch, 1000))));
  opts.insert("maxTimeMS", int64_value(c.time_limit_ms()));
  if (sort) {
    opts.insert("sort", std::move(*sort));
  }
  if (!projection->empty()) {
    opts.insert("projection", std::move(*projection));
  }
  // A hint is an index name or a key document; a value of another type is left out and the query
  // runs without a hint.
  if (const auto* hint = chain_method(c.call, "hint"); hint != nullptr && !hint->args.empty()) {
    if (hint->args[0].is<std::string>() || hint->args[0].is<BsonDoc>()) {
      opts.insert("hint", hint->args[0]);
    }
  }
  if (const auto* collation = chain_method(c.call, "collation");
      collation != nullptr && !collation->args.empty()) {
    const auto* doc = collation->args[0].get<BsonDoc>();
    // A collation without a string locale is left out, so the query runs with the collection's own
    // collation instead of failing.
    if (doc != nullptr && reads_as_collation(*doc)) {
      opts.insert("collation", *doc);
    }
  }
  CollectionHandle collection(c.session, c.database, c.call.collection);
  auto filter_bson = to_bson(*filter);
  auto opts_bson = to_bson(opts);
  // Nothing is sent yet. The query goes out at the first step of the cursor, so bad options and
  // server errors alike surface in drain_cursor.
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection.get(), filter_bson.get(),
                                                             opts_bson.get(), nullptr);
  auto drained = drain_cursor(cursor, c.limits.max_rows);
  // Destroyed before the outcome is tested, so the failure path frees it too; the drained
  // documents are owned copies.
  mongoc_cursor_destroy(cursor);
  if (!drained) {
    return std::unexpected(drained.error());
  }
  StatementResult result = docs_answer(c, false, docs_of(drained->docs));
  result.truncated = drained->truncated;
  result.limited = limited;
  // Without a filter the total comes from the collection's metadata, which is quick but may be
  // slightly off; with one the matches must be counted. Neither count sees skip or limit:
  // find().limit(10) on 500 documents gives 10 rows and a total of 500.
  if (c.call.op == "find") {
    // The total is a courtesy: its failure leaves it unknown, never 0.
    auto total = filter->empty() ? estimated_count(c.session, c.database, c.call.collection,
                                                   max_time(total_count_ms))
                                 : count_documents(c, *filter, max_time(total_count_ms));
    if (total && *total >= 0) {
      result.total = static_cast<std::uint64_t>(*total);
    }
  }
  // Replaces the time set by docs_answer, so that the count above is included.
  result.elapsed_ms = elapsed_ms(c.start);
  return result;
}

// Serves count and countDocuments alike. Of the options document it passes on limit and skip and
// ignores the other keys.
EngineResult<StatementResult> count(const Call& c) {
  auto filter = doc_arg(c.call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  auto options = doc_arg(c.call.args, 1, "options");
  if (!options) {
    return std::unexpected(options.error());
  }
  BsonDoc opts = max_time(c.time_limit_ms());
  for (const auto* key : {"limit", "skip"}) {
    if (const auto* value = options->find(key)) {
      // Rewrites whole numbers to 64-bit integers, so {limit: 5.0} is sent as 5; a fraction such
      // as 2.5 is dropped.
      if (auto n = bson_integer(*value)) {
        opts.insert(key, int64_value(*n));
      }
    }
  }
  auto n = count_documents(c, *filter, opts);
  if (!n) {
    return std::unexpected(n.error());
  }
  return count_answer(c, *n);
}

EngineResult<StatementResult> distinct(const Call& c) {
  const auto* field = string_arg(c.call.args, 0);
  if (field == nullptr) {
    return std::unexpected(parse_error("distinct(field, filter)"));
  }
  auto filter = doc_arg(c.call.args, 1, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  // The command name has to be the first key, since the server reads the command from there; the
  // later inserts append behind it.
  BsonDoc command = command_doc("distinct", c.call.collection);
  command.insert("key", *field);
  command.insert("query", std::move(*filter));
  command.insert("maxTimeMS", int64_value(c.time_limit_ms()));
  auto reply = c.session.command(resolved_database(c.session.handle(), c.database), command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  const auto* values = reply->find("values");
  const auto* array = values == nullptr ? nullptr : values->get<BsonArray>();
  // Built without documents and filled below. result.docs is dereferenced in the loop, so
  // docs_answer must return it set even for an empty list.
  StatementResult result = docs_answer(c, false, Docs{});
  result.columns.push_back(column(*field, "value"));
  if (array != nullptr) {
    // The whole array has already arrived in one reply, so the cap is applied here: of 1200 values
    // with max_rows 1000, 1000 are kept and truncated is set.
    const std::size_t kept = std::min<std::size_t>(array->size(), c.limits.max_rows);
    for (std::size_t i = 0; i < kept; ++i) {
      auto value = relaxed_writer((*array)[i]);
      // The row's cell is made from value before value is moved into docs; in the other order it
      // would be read after the move.
      result.rows.push_back(Row{js_safe_number(value)});
      result.docs->push_back(std::move(value));
    }
    result.truncated = array->size() > kept;
  }
  result.total = result.rows.size();
  return result;
}

// Accepts the stages as one array, as separate document arguments, or none at all, which gives an
// empty pipeline. aggregate({$match: {}}, {$limit: 5}) becomes a pipeline of two stages.
EngineResult<BsonArray> pipeline_of(const MongoArgs& args) {
  BsonArray stages;
  if (args.empty()) {
    return stages;
  }
  if (const auto* array = args[0].get<BsonArray>()) {
    stages = *array;
  } else if (args[0].is<BsonDoc>()) {
    stages = args;
  } else {
    return std::unexpected(parse_error("aggregate([...stages])"));
  }
  // Stops a stray value, as in aggregate([{$match: {}}, 5]), with a parse error before anything is
  // sent.
  for (const auto& stage : stages) {
    if (!stage.is<BsonDoc>()) {
      return std::unexpected(parse_error("pipeline stages must be documents"));
    }
  }
  return stages;
}

EngineResult<StatementResult> aggregate(const Call& c) {
  auto stages = pipeline_of(c.call.args);
  if (!stages) {
    return std::unexpected(stages.error());
  }
  // Uses the same test as classify_mongo, so the result's write flag follows the same rule as the
  // verdict. It works on a copy, because the stages are moved into run_aggregate below.
  const bool writes = has_out_or_merge(BsonValue(*stages));
  BsonDoc opts = max_time(c.time_limit_ms());
  if (!writes) {
    // Sized one above the row cap, up to 1000, so a small result and the document that reveals
    // truncation fit in the first batch. A pipeline ending in $out or $merge returns no documents
    // and gets no batch size.
    opts.insert("batchSize", int32_value(static_cast<std::int32_t>(
                                 std::min<std::uint64_t>(c.limits.max_rows + 1, 1000))));
  }
  const auto* options = c.call.args.size() > 1 ? c.call.args[1].get<BsonDoc>() : nullptr;
  const auto* disk = options == nullptr ? nullptr : options->find("allowDiskUse");
  // The option counts only as a real boolean true; a number such as 1 leaves it off. A chained
  // allowDiskUse overrides it either way.
  bool allow_disk = disk != nullptr && disk->is<bool>() && *disk->get<bool>();
  if (const auto* method = chain_method(c.call, "allowDiskUse")) {
    // allowDiskUse() and allowDiskUse(true) turn it on; allowDiskUse(false) turns it off.
    allow_disk =
        method->args.empty() || !method->args[0].is<bool>() || *method->args[0].get<bool>();
  }
  if (allow_disk) {
    opts.insert("allowDiskUse", true);
  }
  // No $limit stage is added to the pipeline. drain_cursor stops at the cap, and destroying the
  // cursor leaves the remaining documents unfetched.
  auto drained = run_aggregate(c.session, c.database, c.call.collection, std::move(*stages), opts,
                               c.limits.max_rows);
  if (!drained) {
    return std::unexpected(drained.error());
  }
  StatementResult result = docs_answer(c, writes, docs_of(drained->docs));
  result.truncated = drained->truncated;
  return result;
}

EngineResult<StatementResult> get_indexes(const Call& c) {
  // The session sends the database name as it stands, so an empty one is resolved here. No limit
  // is passed, so the whole index list is read.
  auto drained = c.session.cursor_command(resolved_database(c.session.handle(), c.database),
                                          command_doc("listIndexes", c.call.collection));
  if (!drained) {
    return std::unexpected(drained.error());
  }
  return docs_answer(c, false, docs_of(drained->docs));
}

// Search indexes are listed by an aggregation stage. Without a name the stage is
// {$listSearchIndexes: {}}, which lists them all; the limit of 0 reads the cursor to its end.
EngineResult<StatementResult> get_search_indexes(const Call& c) {
  BsonDoc inner;
  if (const auto* name = string_arg(c.call.args, 0)) {
    inner.insert("name", *name);
  }
  auto drained =
      run_aggregate(c.session, c.database, c.call.collection,
                    BsonArray{command_doc("$listSearchIndexes", std::move(inner))}, BsonDoc{}, 0);
  if (!drained) {
    return std::unexpected(drained.error());
  }
  return docs_answer(c, false, docs_of(drained->docs));
}

EngineResult<StatementResult> collection_stats(const Call& c) {
  auto reply = c.session.command(resolved_database(c.session.handle(), c.database),
                                 command_doc("collStats", c.call.collection));
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return reply_answer(c, false, *reply);
}

} // namespace

// Returns the count, or the driver's failure. The caller puts a time limit, skip or limit into
// opts; nothing is added here.
EngineResult<std::int64_t> count_matching(MongoSession& session, const std::string& database,
                                          const std::string& name, const BsonDoc& filter,
                                          const BsonDoc& opts) {
  CollectionHandle collection(session, database, name);
  auto filter_bson = to_bson(filter);
  auto opts_bson = to_bson(opts);
  bson_t reply;
  bson_error_t error;
  const std::int64_t n = mongoc_collection_count_documents(
      collection.get(), filter_bson.get(), opts_bson.get(), nullptr, &reply, &error);
  // The driver fills reply on success and on failure, so it is owned before the test. A negative
  // count is the driver's failure signal, with the details in error and reply.
  BsonPtr owned(&reply);
  if (n < 0) {
    return std::unexpected(mongo_failure(error, &reply));
  }
  return n;
}

// Takes no filter, because the estimate comes from collection metadata and covers the whole
// collection.
EngineResult<std::int64_t> estimated_count(MongoSession& session, const std::string& database,
                                           const std::string& name, const BsonDoc& opts) {
  CollectionHandle collection(session, database, name);
  auto opts_bson = to_bson(opts);
  bson_t reply;
  bson_error_t error;
  const std::int64_t n = mongoc_collection_estimated_document_count(
      collection.get(), opts_bson.get(), nullptr, &reply, &error);
  BsonPtr owned(&reply);
  if (n < 0) {
    return std::unexpected(mongo_failure(error, &reply));
  }
  return n;
}

EngineResult<MongoSession::Drained> run_aggregate(MongoSession& session,
                                                  const std::string& database,
                                                  const std::string& collection_name,
                                                  BsonArray stages, const BsonDoc& opts,
                                                  std::uint64_t limit) {
  CollectionHandle collection(session, database, collection_name);
  // The driver accepts a pipeline as a document with the array under the key pipeline, and a
  // BsonArray cannot be passed to to_bson on its own.
  auto pipeline = to_bson(command_doc("pipeline", std::move(stages)));
  auto opts_bson = to_bson(opts);
  // As with find, failures are recorded on the cursor and come out of drain_cursor.
  mongoc_cursor_t* cursor = mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE,
                                                        pipeline.get(), opts_bson.get(), nullptr);
  auto drained = drain_cursor(cursor, limit);
  mongoc_cursor_destroy(cursor);
  return drained;
}

// Sends a collection statement to its read function, and hands an operation without a branch here
// to coll_write. The statement must hold a CollectionCall; otherwise std::get throws.
EngineResult<StatementResult> coll_call(MongoSession& session, const std::string& database,
                                        const ShellStatement& statement, const MongoLimits& limits,
                                        MongoClock::time_point start) {
  const auto& call = std::get<CollectionCall>(statement.kind);
  const Call c{session, database, statement, call, limits, start};
  // Tested before the operation name, so an explained statement goes to explain instead of its own
  // executor. classify_mongo checks in the same order, and the two have to stay in step.
  if (chain_method(call, "explain") != nullptr) {
    auto plan = explain(session, database, statement);
    if (!plan) {
      return std::unexpected(plan.error());
    }
    return docs_answer(c, false, Docs{std::move(*plan)});
  }
  const std::string& op = call.op;
  if (op == "find" || op == "findOne") {
    return find(c);
  }
  if (op == "count" || op == "countDocuments") {
    return count(c);
  }
  if (op == "estimatedDocumentCount") {
    auto n = estimated_count(session, database, call.collection, BsonDoc{});
    if (!n) {
      return std::unexpected(n.error());
    }
    return count_answer(c, *n);
  }
  if (op == "distinct") {
    return distinct(c);
  }
  if (op == "aggregate") {
    return aggregate(c);
  }
  if (op == "getIndexes") {
    return get_indexes(c);
  }
  if (op == "getSearchIndexes") {
    return get_search_indexes(c);
  }
  if (op == "stats") {
    return collection_stats(c);
  }
  // Reached by the operations that classify_mongo reports as modifying data, so a new read needs
  // both a branch above and an entry in read_ops.
  return coll_write(session, database, statement, start);
}

} // namespace lanternix::engines
