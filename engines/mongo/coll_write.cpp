// Collection writes: inserts and drop through the driver's typed calls, everything else as a
// raw command whose reply is read here.
#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"

#include <algorithm>

namespace lanternix::engines {

namespace {

namespace json = boost::json;

// Kept as one constant because search_indexes rejects bad arguments in two places, a
// createSearchIndexes call without an array and a call that fits none of the argument shapes, and
// both must show the same list of forms.
constexpr std::string_view search_index_usage =
    "createSearchIndex(name, definition), createSearchIndex(name, type, definition), "
    "createSearchIndex({ name, type, definition }) or createSearchIndexes([…])";

// What one write call needs, bundled so that each handler takes a single argument. Apart from the
// start time it holds references only, so it must not outlive the session, the statement or the
// database string that coll_write was given; coll_write builds it on its own stack and the
// handlers use it before returning.
struct Write {
  MongoSession& session;
  const std::string& database;
  const ShellStatement& statement;
  const CollectionCall& call;
  MongoClock::time_point start;

  // Raw commands need the database spelled out, so it is resolved against the session handle at
  // each use. The typed driver calls pass the unresolved `database` to CollectionHandle instead.
  const std::string& db_name() const { return resolved_database(session.handle(), database); }
};

EngineError usage(std::string_view text) {
  return parse_error(std::string(text));
}

// Wraps one JSON document as the statement's result. The elapsed time is read here, so a handler
// must call this after its server round trip for the figure to include it. `affected` stays
// nullopt for operations that count no documents, such as index changes, rename and drop.
StatementResult answer(const Write& w, json::value doc, std::optional<std::uint64_t> affected) {
  auto result = docs_result(w.statement.text, true, std::vector<json::value>{std::move(doc)},
                            elapsed_ms(w.start));
  result.affected = affected;
  return result;
}

// Runs a command whose reply is itself the answer, shown to the user as it came. The database is a
// parameter rather than w.db_name() because renameCollection has to run against admin.
EngineResult<StatementResult> reply_answer(const Write& w, const BsonDoc& command,
                                           const std::string& database) {
  auto reply = w.session.command(database, command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  return answer(w, document_to_json(*reply), std::nullopt);
}

// Reads a counter from a server reply. Zero, a negative number or a value that yields no integer
// all become 0, so the cast to unsigned cannot wrap: -1 gives 0, not a huge count.
std::uint64_t doc_positive_int(const BsonDoc& doc, std::string_view key) {
  const auto* value = doc.find(key);
  const auto n = bson_integer_at(value);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Finds a failure inside a reply that the server marked as successful: update and delete commands
// report per-statement errors in writeErrors while the command itself is ok. Write errors take
// precedence over a write concern error, and just the first one is reported. An entry with code
// 11000 and errmsg "dup" becomes "dup (code 11000)"; a missing message or a code that is not an
// int32 falls back to "write error" and 0.
std::optional<EngineError> write_error_text(const BsonDoc& reply) {
  const auto* errors = reply.find("writeErrors");
  const auto* list = errors == nullptr ? nullptr : errors->get<BsonArray>();
  if (list != nullptr && !list->empty()) {
    if (const auto* first = list->front().get<BsonDoc>()) {
      const auto* message = as_string(first->find("errmsg"));
      const auto* code = first->find("code");
      const auto* code32 = code == nullptr ? nullptr : code->get<std::int32_t>();
      return query_error((message == nullptr ? std::string("write error") : *message) + " (code " +
                         std::to_string(code32 == nullptr ? 0 : *code32) + ")");
    }
  }
  if (const auto* concern = as_doc(reply.find("writeConcernError"))) {
    const auto* message = as_string(concern->find("errmsg"));
    return query_error(message == nullptr ? std::string("write concern error") : *message);
  }
  return std::nullopt;
}

// A raw update or delete: its reply, or the first write error it reports.
EngineResult<BsonDoc> write_command(const Write& w, const BsonDoc& command) {
  auto reply = w.session.command(w.db_name(), command);
  if (!reply) {
    return reply;
  }
  if (auto failure = write_error_text(*reply)) {
    return std::unexpected(std::move(*failure));
  }
  return reply;
}

// The document with an _id first, generated when it has none, as the driver would.
BsonDoc with_id(const BsonDoc& doc) {
  if (doc.find("_id") != nullptr) {
    return doc;
  }
  bson_oid_t oid;
  // A null context makes libbson use its default one, so no context has to be created or kept
  // here.
  bson_oid_init(&oid, nullptr);
  BsonObjectId id;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), id.bytes.begin());
  // The id is placed first and the other fields follow in their original order, because field
  // order is part of a BSON document.
  BsonDoc out = command_doc("_id", id);
  for (const auto& [key, value] : doc.entries()) {
    out.insert(key, value);
  }
  return out;
}

EngineResult<StatementResult> insert_one(const Write& w) {
  auto document = doc_arg(w.call.args, 0, "document");
  if (!document) {
    return std::unexpected(document.error());
  }
  // Must stay alive until the answer is built, because insertedId is taken from it and not from
  // the server's reply.
  const BsonDoc sent = with_id(*document);
  CollectionHandle collection(w.session, w.database, w.call.collection);
  auto bson = to_bson(sent);
  bson_error_t error;
  bson_t reply;
  const bool ok =
      mongoc_collection_insert_one(collection.get(), bson.get(), nullptr, &reply, &error);
  // The driver initialises the reply on failure as well as on success, so ownership is taken
  // before `ok` is tested; otherwise the error return would leak it. mongo_failure still reads it
  // safely, as the owner is destroyed after the return value is built.
  BsonPtr owned(&reply);
  if (!ok) {
    return std::unexpected(mongo_failure(error, &reply));
  }
  json::object doc;
  doc["acknowledged"] = true;
  doc["insertedId"] = relaxed_writer(*sent.find("_id"));
  return answer(w, std::move(doc), 1);
}

// Also serves the older insert(), which is why a single document is accepted as well as an array.
// Arguments are fully checked and ids assigned before anything is sent, so one non-document item
// rejects the whole call with nothing written.
EngineResult<StatementResult> insert_many(const Write& w) {
  std::vector<BsonDoc> documents;
  if (w.call.args.empty()) {
    return std::unexpected(usage("insertMany([…documents])"));
  }
  if (const auto* array = w.call.args[0].get<BsonArray>()) {
    for (const auto& item : *array) {
      const auto* doc = item.get<BsonDoc>();
      if (doc == nullptr) {
        return std::unexpected(parse_error("insertMany expects documents"));
      }
      documents.push_back(with_id(*doc));
    }
    if (documents.empty()) {
      return std::unexpected(parse_error("insertMany needs at least one document"));
    }
  } else if (const auto* doc = w.call.args[0].get<BsonDoc>()) {
    documents.push_back(with_id(*doc));
  } else {
    return std::unexpected(usage("insertMany([…documents])"));
  }
  // `owned` keeps the encoded documents alive while `pointers` gives the driver the flat array it
  // expects. Both are filled in step, so entry i of each refers to documents[i], and `owned` must
  // outlive the insert call.
  std::vector<BsonPtr> owned;
  // bson_t is over-aligned, which a template argument cannot carry; the pointers are plain.
  std::vector<const void*> pointers;
  for (const auto& doc : documents) {
    owned.push_back(to_bson(doc));
    pointers.push_back(owned.back().get());
  }
  CollectionHandle collection(w.session, w.database, w.call.collection);
  bson_error_t error;
  bson_t reply;
  // With null options the insert is ordered: the server stops at the first failing document, and
  // those before it stay inserted although the caller then gets an error.
  const bool ok = mongoc_collection_insert_many(collection.get(),
                                                reinterpret_cast<const bson_t**>(pointers.data()),
                                                pointers.size(), nullptr, &reply, &error);
  BsonPtr reply_owned(&reply);
  if (!ok) {
    return std::unexpected(mongo_failure(error, &reply));
  }
  json::array ids;
  for (const auto& doc : documents) {
    ids.push_back(relaxed_writer(*doc.find("_id")));
  }
  json::object doc;
  doc["acknowledged"] = true;
  // Taken before the array is moved into the answer, since a moved-from array no longer has a
  // dependable size.
  const auto count = ids.size();
  doc["insertedIds"] = std::move(ids);
  return answer(w, std::move(doc), count);
}

// Tells update operators such as $set from plain field names; an empty key counts as a plain field
// name.
bool starts_with_dollar(std::string_view key) {
  return !key.empty() && key[0] == '$';
}

// Serves four shell calls through one update command. They differ in which update shapes they
// accept and in how `multi` is chosen; after that the path is shared. A null `doc` past the type
// check means that the update is a pipeline array.
EngineResult<StatementResult> update(const Write& w) {
  const std::string& op = w.call.op;
  auto filter = doc_arg(w.call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  if (w.call.args.size() < 2) {
    return std::unexpected(usage(op + "(filter, update)"));
  }
  const BsonValue& u = w.call.args[1];
  auto options = doc_arg(w.call.args, 2, "options");
  if (!options) {
    return std::unexpected(options.error());
  }
  const auto* doc = u.get<BsonDoc>();
  if (doc == nullptr && !u.is<BsonArray>()) {
    return std::unexpected(parse_error("the update must be a document or a pipeline"));
  }
  bool multi = false;
  // The older update() takes a replacement, an operator document or a pipeline without checking
  // which, and leaves a bad mix to the server. It touches one document unless options hold multi:
  // true as a real boolean.
  if (op == "update") {
    const auto* flag = options->find("multi");
    multi = flag != nullptr && flag->is<bool>() && *flag->get<bool>();
  } else if (op == "updateOne" || op == "updateMany") {
    // Looking at the first key is enough to catch a replacement passed by mistake, such as { name:
    // "x" }, which would otherwise overwrite the whole document. An empty document is refused too,
    // while a pipeline skips this check.
    if (doc != nullptr && (doc->empty() || !starts_with_dollar(doc->entries().front().first))) {
      return std::unexpected(parse_error(
          op + ": the update needs $ operators (use replaceOne to replace a document)"));
    }
    multi = op == "updateMany";
  } else {
    if (doc == nullptr) {
      return std::unexpected(parse_error("replaceOne needs a document"));
    }
    // Here each key is checked, so a $ operator anywhere at the top level is refused, even after
    // ordinary fields.
    for (const auto& [key, value] : doc->entries()) {
      if (starts_with_dollar(key)) {
        return std::unexpected(
            parse_error("replaceOne: the replacement must not contain $ operators"));
      }
    }
  }
  const auto* upsert = options->find("upsert");
  BsonDoc statement = command_doc("q", std::move(*filter));
  statement.insert("u", u);
  statement.insert("multi", multi);
  statement.insert("upsert", upsert != nullptr && upsert->is<bool>() && *upsert->get<bool>());
  // Copied only when given, so the server applies its own defaults for the rest. Other option
  // names are not forwarded.
  for (const auto* key : {"arrayFilters", "hint", "collation"}) {
    if (const auto* value = options->find(key)) {
      statement.insert(key, *value);
    }
  }
  // The command name has to be the first key, because the server takes the first field of a
  // command document as the command to run. That is why commands here start from command_doc and
  // add the rest afterwards.
  BsonDoc command = command_doc("update", w.call.collection);
  command.insert("updates", BsonArray{std::move(statement)});
  auto reply = write_command(w, command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  const std::uint64_t n = doc_positive_int(*reply, "n");
  const std::uint64_t modified = doc_positive_int(*reply, "nModified");
  json::value upserted_id = nullptr;
  std::uint64_t matched = n;
  std::uint64_t upserted = 0;
  const auto* upserts = reply->find("upserted");
  const auto* list = upserts == nullptr ? nullptr : upserts->get<BsonArray>();
  if (list != nullptr && !list->empty()) {
    const auto* first = list->front().get<BsonDoc>();
    const auto* id = first == nullptr ? nullptr : first->find("_id");
    // The server counts an upserted document in n although nothing matched, so it is taken off
    // again. An upsert that inserts replies n = 1 and nModified = 0, which gives matched 0,
    // upserted 1 and an affected count of 0 + 1 = 1. The test for n == 0 keeps the unsigned
    // subtraction from wrapping.
    if (id != nullptr) {
      upserted_id = relaxed_writer(*id);
      matched = n == 0 ? 0 : n - 1;
      upserted = 1;
    }
  }
  json::object result;
  result["acknowledged"] = true;
  result["matchedCount"] = matched;
  result["modifiedCount"] = modified;
  result["upsertedId"] = std::move(upserted_id);
  result["upsertedCount"] = upserted;
  return answer(w, std::move(result), modified + upserted);
}

// Serves deleteOne, deleteMany and the older remove(), which differ only in the limit sent.
EngineResult<StatementResult> remove(const Write& w) {
  auto filter = doc_arg(w.call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  bool one = w.call.op == "deleteOne";
  // remove() takes its single-document switch in two forms, remove(filter, true) and
  // remove(filter, { justOne: true }). With neither, it deletes all matches, as deleteMany does.
  if (w.call.op == "remove" && w.call.args.size() > 1) {
    const BsonValue& second = w.call.args[1];
    if (const auto* flag = second.get<bool>()) {
      one = *flag;
    } else if (const auto* options = second.get<BsonDoc>()) {
      const auto* just_one = options->find("justOne");
      one = just_one != nullptr && just_one->is<bool>() && *just_one->get<bool>();
    }
  }
  BsonDoc statement = command_doc("q", std::move(*filter));
  // The delete command requires a limit in each statement and knows two values: 1 removes the
  // first match, 0 removes all matches.
  statement.insert("limit", int32_value(one ? 1 : 0));
  BsonDoc command = command_doc("delete", w.call.collection);
  command.insert("deletes", BsonArray{std::move(statement)});
  auto reply = write_command(w, command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  const std::uint64_t n = doc_positive_int(*reply, "n");
  json::object result;
  result["acknowledged"] = true;
  result["deletedCount"] = n;
  return answer(w, std::move(result), n);
}

// Runs findAndModify and answers with the document it returns. It calls the session directly
// rather than write_command, because this command reports a refused write as a failed command and
// not in a writeErrors list.
EngineResult<StatementResult> find_and_modify(const Write& w) {
  const std::string& op = w.call.op;
  const bool deleting = op == "findOneAndDelete";
  auto filter = doc_arg(w.call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  if (!deleting && w.call.args.size() < 2) {
    return std::unexpected(usage(op + "(filter, update)"));
  }
  // Deleting has no update argument, so its options move up one place, from the third argument to
  // the second.
  auto options = doc_arg(w.call.args, deleting ? 1 : 2, "options");
  if (!options) {
    return std::unexpected(options.error());
  }
  BsonDoc command = command_doc("findAndModify", w.call.collection);
  command.insert("query", std::move(*filter));
  // The server refuses `remove` together with `update` or `new`, so those fields, and upsert with
  // them, are sent only on the other branch.
  if (deleting) {
    command.insert("remove", true);
  } else {
    command.insert("update", w.call.args[1]);
    const auto* return_document = as_string(options->find("returnDocument"));
    const auto* return_new = options->find("returnNewDocument");
    bool fresh = false;
    // Two spellings ask for the document as it is after the change. returnDocument: "after"
    // settles it; with any other value returnNewDocument is still consulted, and with neither the
    // document from before the change is returned.
    if (return_document != nullptr && *return_document == "after") {
      fresh = true;
    } else if (return_new != nullptr && return_new->is<bool>()) {
      fresh = *return_new->get<bool>();
    }
    const auto* upsert = options->find("upsert");
    command.insert("new", fresh);
    command.insert("upsert", upsert != nullptr && upsert->is<bool>() && *upsert->get<bool>());
  }
  // Pairs of shell option and command field. They differ for projection alone, which findAndModify
  // calls `fields`.
  const std::pair<const char*, const char*> copied[] = {{"sort", "sort"},
                                                        {"projection", "fields"},
                                                        {"arrayFilters", "arrayFilters"},
                                                        {"collation", "collation"},
                                                        {"hint", "hint"}};
  for (const auto& [from, to] : copied) {
    if (const auto* value = options->find(from)) {
      command.insert(to, *value);
    }
  }
  auto reply = w.session.command(w.db_name(), command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  const auto* value = reply->find("value");
  const auto* last = as_doc(reply->find("lastErrorObject"));
  // `value` is null when no document is returned, for example when a delete matches nothing, and
  // that null is shown as the answer. The affected count comes from lastErrorObject, because the
  // reply has no count at its top level.
  return answer(w, value == nullptr ? json::value(nullptr) : relaxed_writer(*value),
                last == nullptr ? 0 : doc_positive_int(*last, "n"));
}

// Turns both shell forms into one createIndexes command, with one spec for each key document. The
// options are the second argument in either form and are copied into each spec.
EngineResult<StatementResult> create_indexes(const Write& w) {
  std::vector<BsonDoc> keys;
  if (w.call.op == "createIndex") {
    auto one = doc_arg(w.call.args, 0, "keys");
    if (!one) {
      return std::unexpected(one.error());
    }
    keys.push_back(std::move(*one));
  } else {
    const auto* array = w.call.args.empty() ? nullptr : w.call.args[0].get<BsonArray>();
    if (array == nullptr) {
      return std::unexpected(usage("createIndexes([keys…], options)"));
    }
    for (const auto& item : *array) {
      if (const auto* doc = item.get<BsonDoc>()) {
        keys.push_back(*doc);
      }
    }
  }
  auto options = doc_arg(w.call.args, 1, "options");
  if (!options) {
    return std::unexpected(options.error());
  }
  BsonArray specs;
  json::array names;
  for (auto& key : keys) {
    if (key.empty()) {
      return std::unexpected(parse_error("index keys must not be empty"));
    }
    const auto* given = as_string(options->find("name"));
    // The server requires a name in each spec, so one is derived when the options give none. This
    // has to come before `key` is moved into the spec on the next step, which would leave nothing
    // to build a name from.
    std::string name = given != nullptr ? *given : default_index_name(key);
    BsonDoc spec = command_doc("key", std::move(key));
    spec.insert("name", name);
    for (const auto& [option, value] : options->entries()) {
      // The name was inserted above, whether given or derived, so copying it again from the
      // options is skipped.
      if (option != "name") {
        spec.insert(option, value);
      }
    }
    specs.push_back(std::move(spec));
    names.push_back(json::string(name));
  }
  BsonDoc command = command_doc("createIndexes", w.call.collection);
  command.insert("indexes", std::move(specs));
  auto reply = w.session.command(w.db_name(), command);
  if (!reply) {
    return std::unexpected(reply.error());
  }
  auto doc = document_to_json(*reply);
  // Adds the names, in the order of the specs, to the server's reply, so that the user sees what a
  // derived name came out as.
  doc["names"] = std::move(names);
  return answer(w, std::move(doc), std::nullopt);
}

EngineResult<StatementResult> drop_indexes(const Write& w) {
  BsonValue index;
  if (w.call.args.empty()) {
    if (w.call.op == "dropIndex") {
      return std::unexpected(usage("dropIndex(name or keys)"));
    }
    // "*" asks the server to drop all indexes except the one on _id. Only dropIndexes() without
    // arguments gets here; dropIndex() must say which index it means.
    index = std::string("*");
  } else {
    const BsonValue& given = w.call.args[0];
    if (!given.is<std::string>() && !given.is<BsonArray>() && !given.is<BsonDoc>()) {
      return std::unexpected(usage("dropIndex(name or keys)"));
    }
    index = given;
  }
  BsonDoc command = command_doc("dropIndexes", w.call.collection);
  command.insert("index", std::move(index));
  return reply_answer(w, command, w.db_name());
}

// Updating and dropping take fixed arguments and return early. The two create forms are first
// brought to one list of specs, so they share the definition check and the command at the end.
EngineResult<StatementResult> search_indexes(const Write& w) {
  const std::string& op = w.call.op;
  const MongoArgs& args = w.call.args;
  BsonDoc command;
  if (op == "updateSearchIndex") {
    const auto* name = string_arg(args, 0);
    const auto* definition = args.size() > 1 ? args[1].get<BsonDoc>() : nullptr;
    if (name == nullptr || definition == nullptr) {
      return std::unexpected(usage("updateSearchIndex(name, definition)"));
    }
    command = command_doc("updateSearchIndex", w.call.collection);
    command.insert("name", *name);
    command.insert("definition", *definition);
    return reply_answer(w, command, w.db_name());
  }
  if (op == "dropSearchIndex") {
    const auto* name = string_arg(args, 0);
    if (name == nullptr) {
      return std::unexpected(usage("dropSearchIndex(name)"));
    }
    command = command_doc("dropSearchIndex", w.call.collection);
    command.insert("name", *name);
    return reply_answer(w, command, w.db_name());
  }
  BsonArray specs;
  if (op == "createSearchIndexes") {
    const auto* array = args.empty() ? nullptr : args[0].get<BsonArray>();
    if (array == nullptr) {
      return std::unexpected(usage(search_index_usage));
    }
    for (const auto& item : *array) {
      if (item.is<BsonDoc>()) {
        specs.push_back(item);
      }
    }
  } else if (args.size() == 1 && args[0].is<BsonDoc>()) {
    specs.push_back(args[0]);
  } else if (args.size() >= 3 && args[0].is<std::string>() && args[1].is<std::string>() &&
             args[2].is<BsonDoc>()) {
    BsonDoc spec = command_doc("name", args[0]);
    spec.insert("type", args[1]);
    spec.insert("definition", args[2]);
    specs.push_back(std::move(spec));
  } else if (args.size() >= 2 && args[0].is<std::string>() && args[1].is<BsonDoc>()) {
    BsonDoc spec = command_doc("name", args[0]);
    spec.insert("definition", args[1]);
    specs.push_back(std::move(spec));
  } else {
    return std::unexpected(usage(search_index_usage));
  }
  // all_of is true for an empty list, so emptiness is tested separately; createSearchIndexes([])
  // is refused here. Dereferencing get<BsonDoc>() relies on the branches above having added
  // nothing but documents to `specs`.
  const bool complete =
      !specs.empty() && std::all_of(specs.begin(), specs.end(), [](const BsonValue& spec) {
        return as_doc(spec.get<BsonDoc>()->find("definition")) != nullptr;
      });
  if (!complete) {
    return std::unexpected(parse_error("every search index needs a definition document"));
  }
  command = command_doc("createSearchIndexes", w.call.collection);
  command.insert("indexes", std::move(specs));
  return reply_answer(w, command, w.db_name());
}

// The server accepts renameCollection only on the admin database and wants full namespaces on both
// sides. Renaming orders to sales in shop sends "shop.orders" and "shop.sales"; the target is
// always put in the current database.
EngineResult<StatementResult> rename(const Write& w) {
  const auto* target = string_arg(w.call.args, 0);
  if (target == nullptr) {
    return std::unexpected(usage("renameCollection(newName)"));
  }
  BsonDoc command = command_doc("renameCollection", w.db_name() + "." + w.call.collection);
  command.insert("to", w.db_name() + "." + *target);
  return reply_answer(w, command, "admin");
}

EngineResult<StatementResult> drop(const Write& w) {
  CollectionHandle collection(w.session, w.database, w.call.collection);
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(collection.get(), nullptr, &error)) {
    return std::unexpected(mongo_failure(error));
  }
  json::object doc;
  doc["dropped"] = true;
  return answer(w, std::move(doc), std::nullopt);
}

} // namespace

// Joins one part per key field with underscores, in key order, so two parts p and q give "p_q".
// The test for an empty name leaves out the separator before the first part. An empty key document
// would give an empty name, which create_indexes rules out beforehand.
std::string default_index_name(const BsonDoc& keys) {
  std::string name;
  for (const auto& [key, value] : keys.entries()) {
    name += name.empty() ? "" : "_";
    name += mongo_key_name(key, value);
  }
  return name;
}

// Picks the handler by operation name. The statement must hold a CollectionCall, or std::get
// throws. A name added here must also be known to its handler, since several of them treat an
// unrecognised name as their last case: update() would handle it as replaceOne, for instance.
EngineResult<StatementResult> coll_write(MongoSession& session, const std::string& database,
                                         const ShellStatement& statement,
                                         MongoClock::time_point start) {
  const auto& call = std::get<CollectionCall>(statement.kind);
  const Write w{session, database, statement, call, start};
  const std::string& op = call.op;
  if (op == "insertOne") {
    return insert_one(w);
  }
  if (op == "insertMany" || op == "insert") {
    return insert_many(w);
  }
  if (op == "updateOne" || op == "updateMany" || op == "replaceOne" || op == "update") {
    return update(w);
  }
  if (op == "deleteOne" || op == "deleteMany" || op == "remove") {
    return remove(w);
  }
  if (op == "findOneAndUpdate" || op == "findOneAndReplace" || op == "findOneAndDelete") {
    return find_and_modify(w);
  }
  if (op == "createIndex" || op == "createIndexes") {
    return create_indexes(w);
  }
  if (op == "dropIndex" || op == "dropIndexes") {
    return drop_indexes(w);
  }
  if (op == "createSearchIndex" || op == "createSearchIndexes" || op == "updateSearchIndex" ||
      op == "dropSearchIndex") {
    return search_indexes(w);
  }
  if (op == "renameCollection") {
    return rename(w);
  }
  if (op == "drop") {
    return drop(w);
  }
  // Named separately so that the message can point to the calls that do the same work; other
  // unknown names get the general message below.
  if (op == "bulkWrite") {
    return std::unexpected(
        unsupported_error("bulkWrite — use insertMany / updateMany / deleteMany"));
  }
  return std::unexpected(unsupported_error(op + "()"));
}

} // namespace lanternix::engines
