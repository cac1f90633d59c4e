// Explain: the statement rebuilt as the command it would send, wrapped in an explain command
// with the verbosity "queryPlanner", so an explained write is never run.
#include "engines/mongo/classify.hpp"
#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"

namespace lanternix::engines {

namespace {

void insert_int64(BsonDoc& doc, std::string key, std::int64_t n) {
  doc.insert(std::move(key), int64_value(n));
}

// Chained sort, skip and limit calls become fields of the command itself. The filter and
// projection go through doc_arg, so find() yields an empty filter, while an argument that is
// neither null nor a document ends the build with an error.
EngineResult<BsonDoc> find_command(const CollectionCall& call) {
  auto filter = doc_arg(call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  auto projection = doc_arg(call.args, 1, "projection");
  if (!projection) {
    return std::unexpected(projection.error());
  }
  BsonDoc inner = command_doc("find", call.collection);
  inner.insert("filter", std::move(*filter));
  // A missing projection and a literal {} both arrive here as an empty document, and both leave
  // the field out.
  if (!projection->empty()) {
    inner.insert("projection", std::move(*projection));
  }
  if (const auto* sort = chain_method(call, "sort")) {
    auto doc = doc_arg(sort->args, 0, "sort");
    if (!doc) {
      return std::unexpected(doc.error());
    }
    inner.insert("sort", std::move(*doc));
  }
  // A skip or limit with no argument, or with one that bson_integer does not read as an integer,
  // adds nothing to the command.
  for (const auto* name : {"skip", "limit"}) {
    const auto* method = chain_method(call, name);
    if (method != nullptr && !method->args.empty()) {
      if (auto n = bson_integer(method->args[0])) {
        insert_int64(inner, name, *n);
      }
    }
  }
  if (call.op == "findOne") {
    inner.insert("limit", int32_value(1));
  }
  return inner;
}

// Picks the command by operation name; only find and findOne look at chained methods. command_doc
// goes first in each branch, since the server takes the first key of a command document as its
// name.
EngineResult<BsonDoc> inner_command(const CollectionCall& call) {
  const std::string& op = call.op;
  if (op == "find" || op == "findOne") {
    return find_command(call);
  }
  // Both spellings are explained as the count command, with the filter under "query".
  if (op == "count" || op == "countDocuments") {
    auto filter = doc_arg(call.args, 0, "filter");
    if (!filter) {
      return std::unexpected(filter.error());
    }
    BsonDoc inner = command_doc("count", call.collection);
    inner.insert("query", std::move(*filter));
    return inner;
  }
  if (op == "distinct") {
    const auto* field = string_arg(call.args, 0);
    if (field == nullptr) {
      return std::unexpected(parse_error("distinct(field, filter)"));
    }
    auto filter = doc_arg(call.args, 1, "filter");
    if (!filter) {
      return std::unexpected(filter.error());
    }
    BsonDoc inner = command_doc("distinct", call.collection);
    inner.insert("key", *field);
    inner.insert("query", std::move(*filter));
    return inner;
  }
  // aggregate([a, b]) and aggregate(a, b) give the same two-stage pipeline. When the first
  // argument is an array, later arguments are not read.
  if (op == "aggregate") {
    BsonArray stages;
    if (!call.args.empty()) {
      if (const auto* array = call.args[0].get<BsonArray>()) {
        stages = *array;
      } else {
        stages = call.args;
      }
    }
    // This check has to follow the step above, so that it sees the stages whichever way they were
    // passed.
    if (has_out_or_merge(BsonValue(stages))) {
      return std::unexpected(unsupported_error("explain of an aggregate with $out / $merge"));
    }
    BsonDoc inner = command_doc("aggregate", call.collection);
    inner.insert("pipeline", std::move(stages));
    // The server expects a cursor document with an aggregate command; an empty one keeps the
    // default batch size.
    inner.insert("cursor", BsonDoc{});
    return inner;
  }
  if (op == "updateOne" || op == "updateMany" || op == "replaceOne") {
    auto filter = doc_arg(call.args, 0, "filter");
    if (!filter) {
      return std::unexpected(filter.error());
    }
    BsonDoc statement = command_doc("q", std::move(*filter));
    // The update is passed on as written, so an update pipeline in an array works as well as a
    // document. A missing one becomes {}.
    statement.insert("u", call.args.size() > 1 ? call.args[1] : BsonValue(BsonDoc{}));
    // Only updateMany sets multi; updateOne and replaceOne share the false case.
    statement.insert("multi", op == "updateMany");
    BsonDoc inner = command_doc("update", call.collection);
    inner.insert("updates", BsonArray{std::move(statement)});
    return inner;
  }
  if (op == "deleteOne" || op == "deleteMany") {
    auto filter = doc_arg(call.args, 0, "filter");
    if (!filter) {
      return std::unexpected(filter.error());
    }
    BsonDoc statement = command_doc("q", std::move(*filter));
    // In a delete statement a limit of 1 removes the first match, and 0 removes all matches.
    statement.insert("limit", int32_value(op == "deleteOne" ? 1 : 0));
    BsonDoc inner = command_doc("delete", call.collection);
    inner.insert("deletes", BsonArray{std::move(statement)});
    return inner;
  }
  return std::unexpected(unsupported_error("explain of " + op + "()"));
}

} // namespace

// Needs no session, so a statement can be refused before any connection is used. Anything but a
// collection call is turned down here, and unsupported operations in inner_command.
EngineResult<BsonDoc> explain_command(const ShellStatement& statement) {
  const auto* call = std::get_if<CollectionCall>(&statement.kind);
  if (call == nullptr) {
    return std::unexpected(unsupported_error(
        "explain works on find / aggregate / count / distinct / update / delete"));
  }
  auto inner = inner_command(*call);
  if (!inner) {
    return std::unexpected(inner.error());
  }
  BsonDoc command = command_doc("explain", std::move(*inner));
  command.insert("verbosity", std::string("queryPlanner"));
  return command;
}

// The database name goes through resolved_database before the command is sent, and the server's
// whole reply becomes the result, with no field picked out.
EngineResult<boost::json::value> explain(MongoSession& session, const std::string& database,
                                         const ShellStatement& statement) {
  auto command = explain_command(statement);
  if (!command) {
    return std::unexpected(command.error());
  }
  auto reply = session.command(resolved_database(session.handle(), database), *command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return document_to_json(*reply);
}

} // namespace lanternix::engines
