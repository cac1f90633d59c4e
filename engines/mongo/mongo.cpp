/*
 * Takes shell text, collection names and browser input and turns them into MongoDB work. The
 * coroutines pack blocking driver calls into a MongoJob, pass it to run_mongo with a deadline and
 * await the outcome; the jobs capture copies, so they do not depend on the coroutine's locals.
 * Running a text parses it whole, checks it against read-only mode, and then sends its statements
 * one after another, with the current database carried from one to the next. The plain functions
 * at the end work without a server: they build find and count statements from the browser's boxes
 * and convert or test typed values.
 */
#include "engines/mongo/mongo.hpp"

#include "base/text.hpp"
#include "engines/mongo/classify.hpp"
#include "engines/mongo/describe.hpp"
#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"
#include "engines/mongo/shell_values.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Listing, describe and preview have no run time-out of their own.
constexpr std::chrono::seconds browse_time{60};
// Collection counts of a listing in flight at once.
constexpr std::size_t count_width = 8;

// An empty list becomes an error, so callers may take the first statement without checking.
EngineResult<std::vector<ShellStatement>> statements_of(std::string_view text) {
  auto statements = parse_shell(text);
  if (statements && statements->empty()) {
    return std::unexpected(parse_error("empty statement"));
  }
  return statements;
}

// A use statement sends nothing to the server; its result holds no documents, only the message.
StatementResult use_result(const ShellStatement& statement, const std::string& name) {
  auto result = docs_result(statement.text, false, std::nullopt, 0);
  result.text = "switched to db " + name;
  return result;
}

// Preview of one collection write: the documents it would touch, if that can be told.
EngineResult<std::optional<std::uint64_t>>
write_estimate(MongoSession& session, const std::string& database, const CollectionCall& call) {
  const std::string& op = call.op;
  // Inserts are sized from their arguments alone, without asking the server: insertMany with an
  // array of three documents gives 3. An argument of another shape leaves the number unknown.
  if (op == "insertOne") {
    return 1;
  }
  if (op == "insert" || op == "insertMany") {
    if (call.args.empty()) {
      return std::nullopt;
    }
    if (call.args[0].is<BsonDoc>()) {
      return 1;
    }
    if (const auto* array = call.args[0].get<BsonArray>()) {
      return array->size();
    }
    return std::nullopt;
  }
  if (op == "drop") {
    // A drop touches the whole collection, so the server's quick estimate serves here. If it
    // fails, the number is unknown and the preview goes on.
    auto n = estimated_count(session, database, call.collection, BsonDoc{});
    return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
  }
  const bool one = op == "updateOne" || op == "deleteOne" || op == "replaceOne" ||
                   op == "findOneAndUpdate" || op == "findOneAndDelete" ||
                   op == "findOneAndReplace";
  const bool many = op == "update" || op == "remove" || op == "updateMany" || op == "deleteMany";
  // Other writes have no count that could be told from a filter, so they are reported as unknown.
  if (!one && !many) {
    return std::nullopt;
  }
  auto filter = doc_arg(call.args, 0, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  BsonDoc opts;
  if (one) {
    // With this limit the count is 0 or 1, as these operations change at most one document however
    // many match.
    opts.insert("limit", int64_value(1));
  }
  auto n = count_matching(session, database, call.collection, *filter, opts);
  // A failed count only makes the number unknown, unlike a malformed filter above, which is
  // returned as an error.
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

// One box of the browser as the text that enters the statement: a single relaxed document.
EngineResult<std::string> document_box(std::string_view text, std::string_view name) {
  const std::string trimmed(trim_white_space(text));
  // Parsing serves as a check only. What enters the statement is the trimmed text as typed, not a
  // rewritten form of the value.
  auto value = parse_relaxed(trimmed);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (!value->is<BsonDoc>()) {
    return std::unexpected(parse_error(std::string(name) + " must be a document, got " +
                                       std::string(bson_type_name(*value))));
  }
  // A trailing line comment would swallow the rest of the statement, so such a box ends its line.
  return trimmed.find("//") == std::string::npos ? trimmed : trimmed + "\n";
}

// A name of ASCII letters, digits and underscores that does not start with a digit can follow
// "db." directly, as in db.orders. Others, such as "my-items", "a.b" or "2024", become
// db.getCollection("my-items") and so on, where JSON quoting escapes quotes and backslashes in the
// name.
std::string collection_expression(const std::string& name) {
  const bool plain = !name.empty() && !is_ascii_digit(static_cast<unsigned char>(name[0])) &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_';
                     });
  if (plain) {
    return "db." + name;
  }
  return "db.getCollection(" + json::serialize(json::value(json::string(name))) + ")";
}

} // namespace

// Parameters are taken by value because the coroutine goes on using them after it suspends. On the
// first failure only the error is returned: results of earlier statements are dropped, though what
// those statements did on the server stands.
asio::awaitable<EngineResult<std::vector<StatementResult>>>
mongo_run(MongoClient client, std::string database, std::string text, RunOptions options,
          AutoLimit auto_limit) {
  auto statements = statements_of(text);
  if (!statements) {
    co_return std::unexpected(statements.error());
  }
  // The whole text is classified before the first job starts, so a write in the third statement
  // also keeps the first two from running.
  if (options.read_only) {
    for (const auto& statement : *statements) {
      auto verdict = classify_mongo(statement);
      if (verdict.write) {
        co_return std::unexpected(
            read_only_error(verdict.reason.value_or(shell_op_name(statement) + " is a write")));
      }
    }
  }
  std::string current = database.empty() ? client.default_database : database;
  const auto limits = mongo_limits(options, auto_limit);
  // Taken once for the whole text, so the statements share this time and do not each get their
  // own. It ends 500 ms after the run time-out that the limits also carry.
  const auto deadline = MongoClock::now() + std::chrono::milliseconds(run_timeout_ms(options)) +
                        std::chrono::milliseconds(500);
  std::vector<StatementResult> results;
  const bool numbered = statements->size() > 1;
  for (std::size_t i = 0; i < statements->size(); ++i) {
    const ShellStatement& statement = (*statements)[i];
    // Handled here without a job, because it only changes the database for the statements after
    // it.
    if (const auto* use = std::get_if<UseDb>(&statement.kind)) {
      current = use->name;
      results.push_back(use_result(statement, use->name));
      continue;
    }
    // A database named by the statement itself wins over the current one, and does not change it
    // for later statements.
    MongoJob<StatementResult> job = [statement, db = statement.db.value_or(current),
                                     limits](MongoSession& session) {
      // The clock is read inside the job, so time spent waiting for the job to start is not
      // counted as the statement's own.
      return db_call(session, db, statement, limits, MongoClock::now());
    };
    auto result = co_await run_mongo<StatementResult>(client, deadline, std::move(job));
    if (!result) {
      auto error = result.error();
      // Only server query errors get a number, and only when there are several statements.
      // Counting starts at 1 and includes use statements, so a failing find after one use is
      // "statement 2".
      if (numbered && error.kind == EngineErrorKind::Query) {
        error.text = "statement " + std::to_string(i + 1) + ": " + error.text;
      }
      co_return std::unexpected(std::move(error));
    }
    results.push_back(std::move(*result));
  }
  co_return results;
}

asio::awaitable<EngineResult<StatementResult>>
mongo_explain_statement(MongoClient client, std::string database, std::string text) {
  const auto start = MongoClock::now();
  auto statements = statements_of(text);
  if (!statements) {
    co_return std::unexpected(statements.error());
  }
  // Only the first statement is explained; any that follow are parsed but not used.
  ShellStatement statement = std::move(statements->front());
  MongoJob<json::value> job = [statement,
                               db = statement.db.value_or(database)](MongoSession& session) {
    return explain(session, db, statement);
  };
  auto plan =
      co_await run_mongo<json::value>(client, start + client.timeout + browse_time, std::move(job));
  if (!plan) {
    co_return std::unexpected(plan.error());
  }
  // The plan is returned as a result with one document, and its elapsed time runs from before
  // parsing until the plan has arrived.
  co_return docs_result(statement.text, false, std::vector<json::value>{std::move(*plan)},
                        elapsed_ms(start));
}

asio::awaitable<EngineResult<json::value>> mongo_describe(MongoClient client, std::string database,
                                                          std::string collection) {
  // The deadline below allows the client's own time-out plus browse_time, as there are no run
  // options here to take one from.
  MongoJob<json::value> job = [database, collection](MongoSession& session) {
    return describe_collection(session, database, collection);
  };
  co_return co_await run_mongo<json::value>(
      client, MongoClock::now() + client.timeout + browse_time, std::move(job));
}

asio::awaitable<std::vector<std::string>> mongo_list_databases(MongoClient client) {
  MongoJob<std::vector<std::string>> job =
      [](MongoSession& session) -> EngineResult<std::vector<std::string>> {
    bson_error_t error;
    // A null return means failure, with the reason in error. Otherwise the list ends with a null
    // pointer and belongs to the caller, so it is copied and then released with bson_strfreev.
    char** listed = mongoc_client_get_database_names_with_opts(session.client(), nullptr, &error);
    if (listed == nullptr) {
      return std::unexpected(mongo_failure(error));
    }
    std::vector<std::string> out;
    for (char** name = listed; *name != nullptr; ++name) {
      out.emplace_back(*name);
    }
    bson_strfreev(listed);
    return out;
  };
  auto names = co_await run_mongo<std::vector<std::string>>(
      client, MongoClock::now() + client.timeout + browse_time, std::move(job));
  // A listing that fails, for instance because the user may not list databases, still gives the
  // client's default database and no error.
  if (!names) {
    co_return std::vector<std::string>{client.default_database};
  }
  co_return std::move(*names);
}

// Works in two rounds under one deadline: a single job lists the collections, then a batch of jobs
// counts them. Only a failure of the first round is an error.
asio::awaitable<EngineResult<std::vector<MongoObject>>> mongo_list_objects(MongoClient client,
                                                                           std::string database) {
  const auto deadline = MongoClock::now() + client.timeout + browse_time;
  MongoJob<std::vector<MongoObject>> list =
      [database](MongoSession& session) -> EngineResult<std::vector<MongoObject>> {
    BsonDoc command = command_doc("listCollections", int32_value(1));
    command.insert("authorizedCollections", true);
    command.insert("nameOnly", false);
    auto listed = session.cursor_command(resolved_database(session.handle(), database), command);
    if (!listed) {
      return std::unexpected(listed.error());
    }
    std::vector<MongoObject> objects;
    for (const auto& record : listed->docs) {
      const auto* name = as_string(record.find("name"));
      const auto* type = as_string(record.find("type"));
      // A record without a type counts as a collection. The type keeps the server's word, while
      // the kind is only ever "collection" or "view", so a time series collection has the kind
      // "collection".
      MongoObject object{name == nullptr ? "" : *name, "collection", std::nullopt,
                         type == nullptr ? "collection" : *type};
      if (object.name.starts_with("system.")) {
        continue;
      }
      if (object.type == "view") {
        object.kind = "view";
      }
      objects.push_back(std::move(object));
    }
    // Sorting has to come before the counts are set up, because those refer to objects by
    // position.
    std::sort(objects.begin(), objects.end(), [](const MongoObject& a, const MongoObject& b) {
      return std::tie(a.name, a.type) < std::tie(b.name, b.type);
    });
    return objects;
  };
  auto objects = co_await run_mongo<std::vector<MongoObject>>(client, deadline, std::move(list));
  if (!objects) {
    co_return std::unexpected(objects.error());
  }
  // Views are never counted; a count that fails leaves its estimate unknown.
  std::vector<std::size_t> counted;
  // Runs parallel to counted: job k belongs to object counted[k]. For a collection, a view and
  // another collection, counted is {0, 2}, so the second estimate goes to object 2.
  std::vector<MongoJob<std::int64_t>> counts;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    if ((*objects)[i].kind != "view") {
      counted.push_back(i);
      counts.emplace_back([database, name = (*objects)[i].name](MongoSession& session) {
        return estimated_count(session, database, name, BsonDoc{});
      });
    }
  }
  auto estimates =
      co_await run_mongo_each<std::int64_t>(client, deadline, std::move(counts), count_width);
  // If the batch fails as a whole, the loop does not run and the list is returned without row
  // numbers.
  for (std::size_t k = 0; estimates && k < counted.size(); ++k) {
    const auto& n = (*estimates)[k];
    if (n && *n >= 0) {
      (*objects)[counted[k]].rows = static_cast<std::uint64_t>(*n);
    }
  }
  co_return std::move(*objects);
}

asio::awaitable<EngineResult<std::optional<std::uint64_t>>>
mongo_preview_write(MongoClient client, std::string database, std::string text) {
  // Unlike running, previewing an empty text is no error; it gives an unknown number.
  auto statements = parse_shell(text);
  if (!statements) {
    co_return std::unexpected(statements.error());
  }
  MongoJob<std::optional<std::uint64_t>> job =
      [statements = std::move(*statements),
       database](MongoSession& session) -> EngineResult<std::optional<std::uint64_t>> {
    std::string current = resolved_database(session.handle(), database);
    // Stays empty until one estimate is known, which keeps "unknown" apart from 0. Unknown
    // estimates add nothing, so an insertMany of three documents and a write of unknown size give
    // 3.
    std::optional<std::uint64_t> sum;
    for (const auto& statement : statements) {
      if (const auto* use = std::get_if<UseDb>(&statement.kind)) {
        current = use->name;
        continue;
      }
      const auto* call = std::get_if<CollectionCall>(&statement.kind);
      // Reads and statements that are not collection calls add nothing to the sum.
      if (call == nullptr || !classify_mongo(statement).write) {
        continue;
      }
      // Nothing is written between estimates, so each one sees the data as it is now: two
      // deleteMany({}) on a collection of five documents add up to 10.
      auto estimate = write_estimate(session, statement.db.value_or(current), *call);
      if (!estimate) {
        return std::unexpected(estimate.error());
      }
      if (*estimate) {
        sum = sum.value_or(0) + **estimate;
      }
    }
    return sum;
  };
  co_return co_await run_mongo<std::optional<std::uint64_t>>(
      client, MongoClock::now() + client.timeout + browse_time, std::move(job));
}

// Puts the boxes together in shell order. For orders with filter {a: 1}, sort {b: -1}, skip 20 and
// limit 50 the text is db.orders.find({a: 1}).sort({b: -1}).skip(20).limit(50).
EngineResult<std::string> mongo_find_statement(const FindBoxes& boxes) {
  const std::string filter_text = trim_white_space(boxes.filter).empty() ? "{}" : boxes.filter;
  auto filter = document_box(filter_text, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  std::string statement = collection_expression(boxes.collection) + ".find(" + *filter;
  // Blank projection and sort boxes are left out, while a blank filter must become {} to hold the
  // first argument's place before a projection.
  if (!trim_white_space(boxes.projection).empty()) {
    auto projection = document_box(boxes.projection, "projection");
    if (!projection) {
      return std::unexpected(projection.error());
    }
    statement += ", " + *projection;
  }
  statement += ")";
  if (!trim_white_space(boxes.sort).empty()) {
    auto sort = document_box(boxes.sort, "sort");
    if (!sort) {
      return std::unexpected(sort.error());
    }
    statement += ".sort(" + *sort + ")";
  }
  if (boxes.skip > 0) {
    statement += ".skip(" + std::to_string(boxes.skip) + ")";
  }
  // A limit is always written, between 1 and 1000: 0 becomes 1 and 5000 becomes 1000.
  statement += ".limit(" + std::to_string(std::clamp<std::uint64_t>(boxes.limit, 1, 1000)) + ")";
  return statement;
}

// Uses only the collection and the filter, so the count covers all matches and not just the page
// that skip and limit select.
EngineResult<std::string> mongo_count_statement(const FindBoxes& boxes) {
  const std::string filter_text = trim_white_space(boxes.filter).empty() ? "{}" : boxes.filter;
  auto filter = document_box(filter_text, "filter");
  if (!filter) {
    return std::unexpected(filter.error());
  }
  return collection_expression(boxes.collection) + ".countDocuments(" + *filter + ")";
}

// Looks at the first result alone, so it suits a run of a single count statement.
std::optional<std::uint64_t> count_run_total(const std::vector<StatementResult>& results) {
  if (results.empty()) {
    return std::nullopt;
  }
  return results.front().total;
}

// Reading is lenient and writing strict: shell notation goes in and relaxed Extended JSON comes
// out, with a parse failure returned as display text.
std::expected<json::value, std::string> mongo_text_json(std::string_view text) {
  auto value = parse_relaxed(text);
  if (!value) {
    return std::unexpected(engine_error_text(value.error()));
  }
  return relaxed_writer(*value);
}

// Tests only that the text parses to an array. An empty one passes, and the stages inside are not
// examined.
bool mongo_pipeline_text(std::string_view text) {
  auto value = parse_relaxed(text);
  return value && value->is<BsonArray>();
}

} // namespace lanternix::engines
