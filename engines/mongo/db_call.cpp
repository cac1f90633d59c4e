// Database-level statements: show dbs, show collections and the db methods.
#include "engines/mongo/classify.hpp"
#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"
#include "engines/value.hpp"

#include <algorithm>
#include <cstdio>

namespace lanternix::engines {

namespace {

namespace json = boost::json;

// Bundles what the helpers below need for one statement. It holds references to the caller's
// objects, so it must not outlive the call that made it.
struct Db {
  MongoSession& session;
  const std::string& database;
  const ShellStatement& statement;
  bool write;
  MongoClock::time_point start;

  const std::string& db_name() const { return resolved_database(session.handle(), database); }
};

// Wraps a single server reply as a result with one document. The elapsed time is read here, so it
// covers the round trip.
StatementResult reply_result(const Db& d, const BsonDoc& reply) {
  return docs_result(d.statement.text, d.write, std::vector<json::value>{document_to_json(reply)},
                     elapsed_ms(d.start));
}

EngineResult<StatementResult> send(const Db& d, const std::string& database,
                                   const BsonDoc& command) {
  auto reply = d.session.command(database, command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return reply_result(d, *reply);
}

// For answers that are plain text: the documents are left unset rather than empty, and the result
// is marked as not writing.
StatementResult text_result(const Db& d, std::string text) {
  auto result = docs_result(d.statement.text, false, std::nullopt, elapsed_ms(d.start));
  result.text = std::move(text);
  return result;
}

std::string padded(const std::string& name, std::size_t width) {
  // Padding counts characters, not bytes.
  std::size_t chars = 0;
  for (const char c : name) {
    // In UTF-8 every byte after a character's first has the form 10xxxxxx and is skipped, so "é"
    // counts as one. At width 20, "admin" gets 15 spaces, and a name of 20 or more characters is
    // returned unchanged.
    chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return chars >= width ? name : name + std::string(width - chars, ' ');
}

// Builds three views of the same list in step: table rows, shell text and raw documents.
EngineResult<StatementResult> show_dbs(const Db& d) {
  BsonDoc command = command_doc("listDatabases", int32_value(1));
  // Sizes are returned only when nameOnly is false. With authorizedDatabases true, the server
  // lists just the databases the user has access to.
  command.insert("nameOnly", false);
  command.insert("authorizedDatabases", true);
  auto reply = d.session.command("admin", command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  // The documents start as an empty list, not unset, because the loop appends through result.docs.
  // The zero time is replaced once the result is complete.
  auto result = docs_result(d.statement.text, false, std::vector<json::value>{}, 0);
  result.columns = {column("name", "string"), column("sizeOnDisk", "long")};
  std::string text;
  const auto* databases = reply->find("databases");
  const auto* list = databases == nullptr ? nullptr : databases->get<BsonArray>();
  // A missing or malformed list is treated as empty. The conditional yields a temporary copy that
  // lives until the loop ends, so pointers into its items must not be kept.
  for (const auto& item : list == nullptr ? BsonArray{} : *list) {
    const auto* db = item.get<BsonDoc>();
    if (db == nullptr) {
      continue;
    }
    const auto* name = as_string(db->find("name"));
    const auto* size_value = db->find("sizeOnDisk");
    const auto size = bson_integer_at(size_value);
    const std::string shown = name == nullptr ? "" : *name;
    // A missing size is null in the table, whereas the text line shows it as 0.00 KiB.
    result.rows.push_back(Row{json::string(shown), size ? i64_cell(*size) : json::value(nullptr)});
    text += text.empty() ? "" : "\n";
    text += padded(shown, 20) + " " + size_text(size.value_or(0));
    result.docs->push_back(document_to_json(*db));
  }
  result.text = std::move(text);
  result.elapsed_ms = elapsed_ms(d.start);
  return result;
}

// Serves both show collections and getCollectionNames, and only the former asks for the text.
EngineResult<StatementResult> collection_names(const Db& d, bool with_text) {
  mongoc_database_t* database = mongoc_client_get_database(d.session.client(), d.db_name().c_str());
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(database, nullptr, &error);
  // The database handle is needed only for the listing, so it is released before the error check
  // and neither path leaks it.
  mongoc_database_destroy(database);
  if (names == nullptr) {
    return std::unexpected(mongo_failure(error));
  }
  std::vector<std::string> sorted;
  // The driver returns an array ended by a null pointer. The names are copied out because
  // bson_strfreev frees both the strings and the array.
  for (char** name = names; *name != nullptr; ++name) {
    sorted.emplace_back(*name);
  }
  bson_strfreev(names);
  // The order is by byte value, so "Zoo" comes before "apple".
  std::sort(sorted.begin(), sorted.end());
  auto result = docs_result(d.statement.text, false, std::vector<json::value>{}, 0);
  result.columns = {column("name", "string")};
  std::string text;
  for (const auto& name : sorted) {
    result.docs->push_back(json::string(name));
    result.rows.push_back(Row{json::string(name)});
    text += text.empty() ? "" : "\n";
    text += name;
  }
  if (with_text) {
    result.text = std::move(text);
  }
  result.elapsed_ms = elapsed_ms(d.start);
  return result;
}

EngineResult<StatementResult> collection_infos(const Db& d, const MongoArgs& args) {
  auto filter = doc_arg(args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  BsonDoc command = command_doc("listCollections", int32_value(1));
  command.insert("filter", std::move(*filter));
  // The listing comes back as a cursor, so it goes through cursor_command, which gathers the
  // documents, instead of a single command reply.
  auto drained = d.session.cursor_command(d.db_name(), command);
  if (!drained) {
    return std::unexpected(drained.error());
  }
  std::vector<json::value> docs;
  for (const auto& doc : drained->docs) {
    docs.emplace_back(document_to_json(doc));
  }
  return docs_result(d.statement.text, false, std::move(docs), elapsed_ms(d.start));
}

// Maps a db method to a server command by name. Arguments are checked before anything is sent, so
// a malformed call ends in a parse error without a round trip.
EngineResult<StatementResult> method_call(const Db& d, const DbCall& call) {
  const std::string& method = call.method;
  const MongoArgs& args = call.args;
  // Sends a command of the form {name: 1} to the current database, for methods that pass on no
  // arguments.
  const auto simple = [&](std::string_view name) {
    return send(d, d.db_name(), command_doc(std::string(name), int32_value(1)));
  };
  // The shell's name differs from the server's here: db.stats() runs dbStats.
  if (method == "stats") {
    return simple("dbStats");
  }
  if (method == "hostInfo" || method == "serverStatus" || method == "listCommands" ||
      method == "dropDatabase") {
    return simple(method);
  }
  if (method == "runCommand" || method == "adminCommand") {
    BsonDoc command;
    // A text is shorthand for a command without parameters: runCommand("ping") sends {ping: 1}. A
    // document is sent as written.
    if (const auto* name = string_arg(args, 0)) {
      command = command_doc(*name, int32_value(1));
    } else if (const auto* doc = args.empty() ? nullptr : args[0].get<BsonDoc>()) {
      command = *doc;
    } else {
      return std::unexpected(parse_error(method + "({…}) needs a command document"));
    }
    // adminCommand differs from runCommand only in its target, which is the admin database
    // whatever database is selected.
    return send(d, method == "adminCommand" ? std::string("admin") : d.db_name(), command);
  }
  if (method == "createCollection") {
    const auto* name = string_arg(args, 0);
    if (name == nullptr) {
      return std::unexpected(parse_error("createCollection(name, options)"));
    }
    auto options = doc_arg(args, 1, "options");
    if (!options) {
      return std::unexpected(options.error());
    }
    // The server takes the first field as the command's name, so create is placed first and the
    // options follow in their given order.
    BsonDoc command = command_doc("create", *name);
    for (const auto& [key, value] : options->entries()) {
      command.insert(key, value);
    }
    return send(d, d.db_name(), command);
  }
  if (method == "createView") {
    const auto* name = string_arg(args, 0);
    const auto* source = string_arg(args, 1);
    if (name == nullptr || source == nullptr) {
      return std::unexpected(parse_error("createView(name, source, pipeline)"));
    }
    BsonDoc command = command_doc("create", *name);
    command.insert("viewOn", *source);
    // Without a third argument the view gets an empty pipeline and shows its source unchanged.
    command.insert("pipeline", args.size() > 2 ? args[2] : BsonValue(BsonArray{}));
    return send(d, d.db_name(), command);
  }
  if (method == "getCollectionInfos") {
    return collection_infos(d, args);
  }
  if (method == "getCollectionNames") {
    return collection_names(d, false);
  }
  if (method == "getName") {
    return text_result(d, d.db_name());
  }
  if (method == "version") {
    auto reply = d.session.command(d.db_name(), command_doc("buildInfo", int32_value(1)));
    if (!reply) {
      return std::unexpected(reply.error());
    }
    const auto* version = as_string(reply->find("version"));
    return text_result(d, version == nullptr ? "" : *version);
  }
  return std::unexpected(unsupported_error("db." + method + "()"));
}

} // namespace

std::string size_text(std::int64_t bytes) {
  char buffer[64];
  const auto value = static_cast<double>(bytes);
  // The unit changes at decimal limits while the divisors are binary, so a value can fall below
  // one: 999,999 bytes give 976.56 KiB, 1,000,000 give 0.95 MiB and 1,000,000,000 give 0.93 GiB.
  if (bytes > 999'999'999) {
    std::snprintf(buffer, sizeof buffer, "%.2f GiB", value / 1073741824.0);
  } else if (bytes > 999'999) {
    std::snprintf(buffer, sizeof buffer, "%.2f MiB", value / 1048576.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f KiB", value / 1024.0);
  }
  return buffer;
}

// Dispatches on the kind of statement. Collection calls are handed on with the original arguments,
// since they do not use the Db bundle, and the kinds handled here share its write flag and start
// time.
EngineResult<StatementResult> db_call(MongoSession& session, const std::string& database,
                                      const ShellStatement& statement, const MongoLimits& limits,
                                      MongoClock::time_point start) {
  const bool write = classify_mongo(statement).write;
  const Db d{session, database, statement, write, start};
  if (std::holds_alternative<CollectionCall>(statement.kind)) {
    return coll_call(session, database, statement, limits, start);
  }
  if (std::holds_alternative<ShowDbs>(statement.kind)) {
    return show_dbs(d);
  }
  if (std::holds_alternative<ShowCollections>(statement.kind)) {
    return collection_names(d, true);
  }
  if (const auto* call = std::get_if<DbCall>(&statement.kind)) {
    return method_call(d, *call);
  }
  // Reached only by a kind not matched above. Switching the database is the run's task, so it is
  // answered with an error here.
  return std::unexpected(unsupported_error("use is handled by the run"));
}

} // namespace lanternix::engines
