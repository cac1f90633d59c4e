/*
 * Decides for each statement of a shell text whether it reads or writes, failing towards write
 * when a name is not on a read list. classify_mongo_text parses the text, asks classify_mongo
 * about each statement, and hands the verdicts with the collected reasons to finish_batch.
 * classify_mongo branches on the statement kind and passes raw runCommand documents on to
 * classify_command, which recurses into explained commands. Both look for $out and $merge through
 * has_out_or_merge, because a pipeline's name alone does not tell whether it writes.
 */
#include "engines/mongo/classify.hpp"

#include "engines/mongo/read_commands.hpp"

#include <algorithm>
#include <array>

namespace lanternix::engines {

namespace {

// Each name here has a branch of its own in coll_call; a name without one would be shown as a read
// and still reach coll_write. aggregate is absent because its verdict depends on its stages.
constexpr std::array<std::string_view, 9> read_ops = {"find",
                                                      "findOne",
                                                      "count",
                                                      "countDocuments",
                                                      "estimatedDocumentCount",
                                                      "distinct",
                                                      "getIndexes",
                                                      "getSearchIndexes",
                                                      "stats"};

constexpr std::array<std::string_view, 8> read_db_methods = {"stats",
                                                             "getName",
                                                             "version",
                                                             "hostInfo",
                                                             "serverStatus",
                                                             "listCommands",
                                                             "getCollectionNames",
                                                             "getCollectionInfos"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

MongoClass read() {
  return {};
}
// Sets flag and reason together, which keeps the rule that a reason is present exactly when write
// is set.
MongoClass write(std::string reason) {
  return {true, std::move(reason)};
}

constexpr std::string_view out_or_merge_reason = "aggregate with $out / $merge writes";

} // namespace

// Recurses through documents and arrays, so a stage hidden in {$facet: {a: [{$out: "x"}]}} is
// found. Keys alone count: the string value in {$match: {a: "$out"}} does not match.
bool has_out_or_merge(const BsonValue& value) {
  if (const auto* doc = value.get<BsonDoc>()) {
    for (const auto& [key, inner] : doc->entries()) {
      if (key == "$out" || key == "$merge" || has_out_or_merge(inner)) {
        return true;
      }
    }
    return false;
  }
  if (const auto* array = value.get<BsonArray>()) {
    return std::any_of(array->begin(), array->end(),
                       [](const BsonValue& item) { return has_out_or_merge(item); });
  }
  return false;
}

MongoClass classify_command(std::string_view name, const BsonDoc& command) {
  if (name == "explain") {
    const auto* inner = as_doc(command.find("explain"));
    if (inner != nullptr && !inner->empty()) {
      if (auto reason = command_write_reason(name, command)) {
        return write(std::move(*reason));
      }
      // The first key of a command document is its name, so {explain: {find: "a"}} is judged as
      // find.
      const auto inner_class = classify_command(inner->entries().front().first, *inner);
      const auto* verbosity = as_string(command.find("verbosity"));
      // queryPlanner plans without running the command. A missing verbosity counts as execution,
      // so explaining a pipeline with $out is a write unless queryPlanner is given.
      if (verbosity != nullptr && *verbosity == "queryPlanner") {
        return read();
      }
      return inner_class.write ? write("explain with execution statistics runs the write") : read();
    }
  }
  if (name == "aggregate") {
    const auto* pipeline = command.find("pipeline");
    if (pipeline != nullptr && has_out_or_merge(*pipeline)) {
      return write(std::string(out_or_merge_reason));
    }
  }
  if (auto reason = command_write_reason(name, command)) {
    return write(std::move(*reason));
  }
  return read();
}

MongoClass classify_mongo(const ShellStatement& statement) {
  if (std::holds_alternative<ShowDbs>(statement.kind) ||
      std::holds_alternative<ShowCollections>(statement.kind) ||
      std::holds_alternative<UseDb>(statement.kind)) {
    return read();
  }
  if (const auto* call = std::get_if<DbCall>(&statement.kind)) {
    if (listed(read_db_methods, call->method)) {
      return read();
    }
    if (call->method == "runCommand" || call->method == "adminCommand") {
      if (call->args.empty()) {
        return write("runCommand without a document");
      }
      if (const auto* name = call->args[0].get<std::string>()) {
        // A bare name carries no arguments, so the name alone decides.
        return classify_command(*name, BsonDoc{});
      }
      if (const auto* doc = call->args[0].get<BsonDoc>()) {
        if (doc->empty()) {
          return write("empty command");
        }
        return classify_command(doc->entries().front().first, *doc);
      }
      return write("runCommand without a document");
    }
    return write("db." + call->method + "() changes the database");
  }
  // The other kinds have returned above; std::get throws if a new kind is added to the variant
  // without a branch.
  const auto& call = std::get<CollectionCall>(statement.kind);
  if (chain_method(call, "explain") != nullptr) {
    return read();
  }
  if (call.op == "aggregate") {
    // Looks at all arguments, since stages may also be passed one by one: aggregate({$match: {}},
    // {$out: "x"}).
    const bool writes = std::any_of(call.args.begin(), call.args.end(),
                                    [](const BsonValue& arg) { return has_out_or_merge(arg); });
    return writes ? write(std::string(out_or_merge_reason)) : read();
  }
  if (listed(read_ops, call.op)) {
    return read();
  }
  return write(call.op + " modifies data");
}

EngineResult<StatementBatch> classify_mongo_text(std::string_view text) {
  // One syntax error rejects the whole text; no partial batch is returned.
  auto statements = parse_shell(text);
  if (!statements) {
    return std::unexpected(statements.error());
  }
  std::vector<ClassifiedStatement> classified;
  std::vector<std::string> reasons;
  for (const auto& statement : *statements) {
    auto verdict = classify_mongo(statement);
    // Reads add no reason, so reasons can be shorter than classified and the two must not be
    // matched by index.
    if (verdict.reason) {
      reasons.push_back(*verdict.reason);
    }
    classified.push_back({statement.text, shell_op_name(statement), verdict.write});
  }
  return finish_batch(std::move(classified), reasons);
}

} // namespace lanternix::engines
