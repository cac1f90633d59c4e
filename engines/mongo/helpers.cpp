/*
 * Turns run options into limits and reads statement arguments for the executors. It also builds
 * the single-key documents that commands grow from, and ties a driver collection handle to a C++
 * scope.
 */
#include "engines/mongo/helpers.hpp"

namespace lanternix::engines {

MongoLimits mongo_limits(const RunOptions& options, AutoLimit auto_limit) {
  MongoLimits limits;
  limits.max_rows = row_cap(options);
  limits.time_limit = std::chrono::milliseconds(run_timeout_ms(options));
  // Left unset when the automatic limit is off, so that "no limit" differs from a limit of any
  // number.
  if (auto_limit.on) {
    limits.auto_limit = auto_limit.rows;
  }
  return limits;
}

EngineResult<BsonDoc> doc_arg(const MongoArgs& args, std::size_t position, std::string_view name) {
  // find(), find(null) and find({}) thus all mean the same filter.
  if (position >= args.size() || args[position].is<BsonNull>()) {
    return BsonDoc{};
  }
  if (const auto* doc = args[position].get<BsonDoc>()) {
    return *doc;
  }
  return std::unexpected(parse_error(std::string(name) + " must be a document, got " +
                                     std::string(bson_type_name(args[position]))));
}

const std::string* string_arg(const MongoArgs& args, std::size_t position) {
  return position < args.size() ? args[position].get<std::string>() : nullptr;
}

// The session must outlive this handle, because a driver collection may not be used or destroyed
// after its client.
CollectionHandle::CollectionHandle(MongoSession& session, const std::string& database,
                                   const std::string& collection)
    : collection_(mongoc_client_get_collection(
          session.client(), resolved_database(session.handle(), database).c_str(),
          collection.c_str())) {}

CollectionHandle::~CollectionHandle() {
  mongoc_collection_destroy(collection_);
}

BsonDoc command_doc(std::string key, BsonValue value) {
  BsonDoc doc;
  doc.insert(std::move(key), std::move(value));
  return doc;
}

} // namespace lanternix::engines
