// Classification of MongoDB shell statements: is it a read, or a write and why.
//
// Decided from the statement's kind, names and BSON arguments alone, without asking the server.
// Everything not known to be a read is a write, and every write carries a reason. Filters and
// stages are not inspected beyond $out / $merge: a find with $where, or an aggregate with
// $function, stays a read (the server runs such JavaScript without access to the database),
// while mapReduce, eval and any other unlisted command are writes.
#pragma once

#include "engines/error.hpp"
#include "engines/mongo/bson_value.hpp"
#include "engines/mongo/shell.hpp"
#include "engines/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

struct MongoClass {
  bool write = false;
  std::optional<std::string> reason; // present exactly when `write`
};

MongoClass classify_mongo(const ShellStatement& statement);
MongoClass classify_command(std::string_view name, const BsonDoc& command);

// A document key "$out" or "$merge" anywhere inside the value.
bool has_out_or_merge(const BsonValue& value);

// The batch of an editor text: each statement's text, operation name and write flag.
EngineResult<StatementBatch> classify_mongo_text(std::string_view text);

} // namespace lanternix::engines
