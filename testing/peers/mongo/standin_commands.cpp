// The stand-in's answers: commands over the in-memory data, with a MongoDB server's replies.
#include "engines/mongo/helpers.hpp"
#include "testing/peers/mongo/standin_state.hpp"

#include <algorithm>
#include <bson/bson.h>

namespace lanternix::testing {

namespace {

using engines::as_doc;
using engines::as_string;
using engines::BsonObjectId;
using engines::int32_value;
using engines::int64_value;

BsonDoc ok(BsonDoc doc = {}) {
  return standin_ok(std::move(doc));
}

BsonDoc failure(std::int32_t code, std::string code_name, std::string message) {
  return standin_failure(code, std::move(code_name), std::move(message));
}

// What a client may send before it signs in.
bool open_to_all(std::string_view name) {
  return name == "hello" || name == "isMaster" || name == "ismaster" || name == "buildInfo" ||
         name == "buildinfo" || name == "saslStart" || name == "saslContinue" ||
         name == "endSessions" || name == "ping";
}

// Brings the three numeric types to one double so they can be compared with each other. Booleans
// and numeric strings give none.
std::optional<double> number(const BsonValue& value) {
  if (const auto* n = value.get<std::int32_t>()) {
    return *n;
  }
  if (const auto* n = value.get<std::int64_t>()) {
    return static_cast<double>(*n);
  }
  if (const auto* x = value.get<double>()) {
    return *x;
  }
  return std::nullopt;
}

// -1, 0 or 1 for values of one kind (numbers across widths); none across kinds.
std::optional<int> compare(const BsonValue& a, const BsonValue& b) {
  // Numbers go first so that width doesn't matter: an int32 5 and a double 5.0 compare as 0.
  auto x = number(a);
  auto y = number(b);
  if (x && y) {
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  if (const auto* s = a.get<std::string>()) {
    if (const auto* t = b.get<std::string>()) {
      return s->compare(*t) < 0 ? -1 : (s->compare(*t) > 0 ? 1 : 0);
    }
  }
  // Other kinds know only equality. Two different dates, for example, give no order, so "$gt" and
  // "$lt" both miss on them.
  if (a == b) {
    return 0;
  }
  return std::nullopt;
}

// Tests a field the way a plain filter value does. A null pointer means the path is missing, which
// matches a wanted null and nothing else.
bool equal(const BsonValue* field, const BsonValue& wanted) {
  if (field == nullptr) {
    return wanted.is<engines::BsonNull>();
  }
  if (compare(*field, wanted) == 0) {
    return true;
  }
  // An array matches as a whole above, or through one of its items here: a wanted "a" matches the
  // field ["a", "b"].
  if (const auto* array = field->get<BsonArray>()) {
    return std::any_of(array->begin(), array->end(),
                       [&](const BsonValue& item) { return compare(item, wanted) == 0; });
  }
  return false;
}

// All operators must hit, so {$gte: 3, $lt: 7} accepts 5 and rejects 7. An operator not listed
// here leaves hit false and the document doesn't match.
bool operators_match(const BsonValue* field, const BsonDoc& ops) {
  for (const auto& [op, arg] : ops.entries()) {
    std::optional<int> compared;
    if (field != nullptr) {
      compared = compare(*field, arg);
    }
    // Values of different kinds never order; 2 stands for that.
    const int order = compared.value_or(2);
    const bool ordered = compared.has_value();
    bool hit = false;
    if (op == "$eq") {
      hit = equal(field, arg);
    } else if (op == "$ne") {
      // Being the plain negation of equal, this also hits when the field is missing, unless the
      // argument is null.
      hit = !equal(field, arg);
    } else if (op == "$gt") {
      hit = ordered && order > 0;
    } else if (op == "$gte") {
      hit = ordered && order >= 0;
    } else if (op == "$lt") {
      hit = ordered && order < 0;
    } else if (op == "$lte") {
      hit = ordered && order <= 0;
    } else if (op == "$in" || op == "$nin") {
      const auto* list = arg.get<BsonArray>();
      const bool in =
          list != nullptr && std::any_of(list->begin(), list->end(),
                                         [&](const BsonValue& v) { return equal(field, v); });
      // Without an array as its argument "$in" matches nothing, and "$nin" therefore matches
      // everything.
      hit = op == "$in" ? in : !in;
    } else if (op == "$exists") {
      const auto* flag = arg.get<bool>();
      // An argument that isn't a boolean counts as true.
      hit = (field != nullptr) == (flag == nullptr || *flag);
    }
    if (!hit) {
      return false;
    }
  }
  return true;
}

// Only the first key decides. An empty document, or one whose first key has no "$", is compared as
// a plain value.
bool is_operator_doc(const BsonValue& value) {
  const auto* doc = value.get<BsonDoc>();
  return doc != nullptr && !doc->empty() && doc->entries().front().first.starts_with("$");
}

// Returns copies in stored order, so callers can sort, cut and move the result without touching
// the collection.
std::vector<BsonDoc> filtered(const std::vector<BsonDoc>& docs, const BsonDoc& filter) {
  std::vector<BsonDoc> out;
  std::copy_if(docs.begin(), docs.end(), std::back_inserter(out),
               [&](const BsonDoc& doc) { return standin_matches(doc, filter); });
  return out;
}

BsonObjectId fresh_id() {
  bson_oid_t oid;
  // A null context makes libbson use its default one, which keeps the counter that tells
  // successive ids apart.
  bson_oid_init(&oid, nullptr);
  BsonObjectId id;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), id.bytes.begin());
  return id;
}

// What a malformed command holds in place of a document or an array: nothing.
const BsonDoc& doc_or_empty(const BsonValue* value) {
  // Static because a reference to it is returned and must outlive the call.
  static const BsonDoc empty;
  const auto* doc = as_doc(value);
  return doc == nullptr ? empty : *doc;
}

const BsonArray& array_or_empty(const BsonValue* value) {
  static const BsonArray empty;
  const auto* array = value == nullptr ? nullptr : value->get<BsonArray>();
  return array == nullptr ? empty : *array;
}

std::int64_t integer(const BsonValue* value, std::int64_t fallback) {
  const auto n = engines::bson_integer_at(value);
  return n.value_or(fallback);
}

// Handles one command. State::answer builds it while holding the lock, and dispatch picks the
// method by name. The state, session and command are references, so an Answerer must not outlive
// the call that made it.
struct Answerer {
  MongoStandIn::State& s;
  StandInSession& session;
  const BsonDoc& command;
  std::string db;
  std::string name;

  const BsonValue* arg(std::string_view key) const { return command.find(key); }
  std::string collection_name() const {
    // The command's first key is its name and that key's value is usually the collection, as in
    // {find: "orders"}. A value that isn't a string gives an empty name.
    const auto* text = as_string(arg(name));
    return text == nullptr ? "" : *text;
  }
  // Indexing adds a missing database or collection, so this reference can be used at once.
  // "create" relies on this and does nothing more.
  StandInCollection& collection() { return s.data[db][collection_name()]; }
  BsonDoc filter_of(std::string_view key) const {
    const auto* doc = as_doc(arg(key));
    return doc == nullptr ? BsonDoc{} : *doc;
  }

  // Splits a result into the first batch and a stored remainder. With 150 documents and a batch of
  // 101, the reply carries 101 and the cursor keeps 49 for get_more. If everything fits, no cursor
  // is stored.
  BsonDoc cursor_reply(const std::string& ns, std::vector<BsonDoc> docs, std::int64_t batch) {
    std::int64_t id = 0;
    BsonArray first;
    // Zero or less means no split; the index and collection listings pass 0 to be sent whole.
    const auto take = batch <= 0
                          ? docs.size()
                          : std::min<std::size_t>(docs.size(), static_cast<std::size_t>(batch));
    for (std::size_t i = 0; i < take; ++i) {
      first.push_back(docs[i]);
    }
    if (take < docs.size()) {
      // Cursors are kept in the shared state, not in the session, so a getMore arriving on another
      // connection finds them.
      id = s.next_cursor++;
      s.cursors[id] = StandInCursor{
          ns, std::vector<BsonDoc>(docs.begin() + static_cast<std::ptrdiff_t>(take), docs.end())};
    }
    BsonDoc cursor;
    cursor.insert("firstBatch", std::move(first));
    // An id of 0 tells the driver that there is nothing left to fetch.
    cursor.insert("id", int64_value(id));
    cursor.insert("ns", ns);
    BsonDoc reply;
    reply.insert("cursor", std::move(cursor));
    return ok(std::move(reply));
  }

  BsonDoc hello() {
    // Only the "hello" spelling is refused. The older isMaster spellings still reach the reply
    // below, so a client can fall back to them.
    if (s.options.refuse_hello && name == "hello") {
      return failure(59, "CommandNotFound", "no such command: 'hello'");
    }
    BsonDoc reply;
    reply.insert("helloOk", true);
    reply.insert("isWritablePrimary", true);
    reply.insert("ismaster", true);
    if (!s.options.set_name.empty()) {
      reply.insert("setName", s.options.set_name);
      reply.insert("hosts", BsonArray{std::string("127.0.0.1:") + std::to_string(s.port)});
      reply.insert("me", std::string("127.0.0.1:") + std::to_string(s.port));
      reply.insert("setVersion", int32_value(1));
      reply.insert("electionId", fresh_id());
    }
    // Sent only to a client that asked, and only when a user is configured; the one mechanism
    // named is the one standin_sasl_start accepts.
    if (!s.options.user.empty() && command.find("saslSupportedMechs") != nullptr) {
      reply.insert("saslSupportedMechs", BsonArray{std::string("SCRAM-SHA-256")});
    }
    reply.insert("maxBsonObjectSize", int32_value(16777216));
    reply.insert("maxMessageSizeBytes", int32_value(48000000));
    reply.insert("maxWriteBatchSize", int32_value(100000));
    reply.insert("localTime", engines::BsonDateTime{0});
    reply.insert("minWireVersion", int32_value(0));
    reply.insert("maxWireVersion", int32_value(17));
    return ok(std::move(reply));
  }

  // The order of steps is fixed: filter, sort, skip, limit, then batch. With 12 matches, a skip of
  // 10 and a limit of 5, two documents are left.
  BsonDoc find() {
    const std::string coll = collection_name();
    auto docs = filtered(collection().docs, filter_of("filter"));
    if (const auto* sort = as_doc(arg("sort")); sort != nullptr && !sort->empty()) {
      // Only the first sort key counts. The stable sort keeps documents with equal values in their
      // stored order.
      const auto& [key, direction] = sort->entries().front();
      const bool descending = integer(&direction, 1) < 0;
      std::stable_sort(docs.begin(), docs.end(), [&](const BsonDoc& a, const BsonDoc& b) {
        const auto* x = standin_path(a, key);
        const auto* y = standin_path(b, key);
        const auto order = x && y ? compare(*x, *y) : std::nullopt;
        return order && (descending ? *order > 0 : *order < 0);
      });
    }
    // A negative skip is raised to 0 before the cast, which would otherwise turn it into a huge
    // number. The erase below is clamped as well, so a skip past the end leaves an empty result.
    const auto skip = static_cast<std::size_t>(std::max<std::int64_t>(integer(arg("skip"), 0), 0));
    docs.erase(docs.begin(),
               docs.begin() + static_cast<std::ptrdiff_t>(std::min(skip, docs.size())));
    // The sign is dropped, so -5 limits like 5, and 0 means no limit.
    const auto limit = std::abs(integer(arg("limit"), 0));
    if (limit > 0 && static_cast<std::size_t>(limit) < docs.size()) {
      docs.resize(static_cast<std::size_t>(limit));
    }
    return cursor_reply(db + "." + coll, std::move(docs), integer(arg("batchSize"), 101));
  }

  // Feeds the documents through the stages in order, each working on the output of the one before.
  // A stage that no branch names passes them on unchanged. On a stage error it fills failed and
  // returns nothing; the caller has to look at failed first, since an empty result is also a
  // normal outcome.
  std::vector<BsonDoc> run_pipeline(std::vector<BsonDoc> docs, const BsonArray& stages,
                                    std::optional<BsonDoc>& failed) {
    for (const auto& stage_value : stages) {
      const auto* stage = stage_value.get<BsonDoc>();
      if (stage == nullptr || stage->empty()) {
        continue;
      }
      const auto& [op, spec] = stage->entries().front();
      if (op == "$match") {
        docs = filtered(docs, doc_or_empty(&spec));
      } else if (op == "$limit" || op == "$sample") {
        // "$sample" takes the first documents instead of random ones, so its results are
        // repeatable. Its count sits in the "size" field, while "$limit" holds the number
        // directly.
        const auto n = static_cast<std::size_t>(
            op == "$limit" ? integer(&spec, 0) : integer(doc_or_empty(&spec).find("size"), 0));
        if (n < docs.size()) {
          docs.resize(n);
        }
      } else if (op == "$skip") {
        // Clamped to the number of documents, so that skipping too many empties the list instead
        // of erasing past its end.
        const auto n = std::min(docs.size(), static_cast<std::size_t>(integer(&spec, 0)));
        docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(n));
      } else if (op == "$count") {
        BsonDoc counted;
        const auto* field = as_string(&spec);
        counted.insert(field == nullptr ? "count" : *field,
                       int32_value(static_cast<std::int32_t>(docs.size())));
        // No input gives no output document, not a count of 0. Three documents with {$count:
        // "total"} become the single document {total: 3}.
        docs = docs.empty() ? std::vector<BsonDoc>{} : std::vector<BsonDoc>{counted};
      } else if (op == "$group") {
        // Counting groups only: {_id: <constant>, field: {$sum: 1}}.
        BsonDoc group;
        // The _id is copied as written and every other field receives the number of input
        // documents. Over three documents, {_id: null, n: {$sum: 1}} gives {_id: null, n: 3}.
        for (const auto& [key, value] : doc_or_empty(&spec).entries()) {
          group.insert(key, key == "_id"
                                ? value
                                : BsonValue(int32_value(static_cast<std::int32_t>(docs.size()))));
        }
        docs = docs.empty() ? std::vector<BsonDoc>{} : std::vector<BsonDoc>{group};
      } else if (op == "$listSearchIndexes") {
        failed = failure(31082, "SearchNotEnabled",
                         "Using Atlas Search Database Commands and the $listSearchIndexes "
                         "aggregation stage requires additional configuration.");
        return {};
      }
    }
    return docs;
  }

  BsonDoc aggregate() {
    const auto* stages = arg("pipeline") == nullptr ? nullptr : arg("pipeline")->get<BsonArray>();
    std::optional<BsonDoc> failed;
    // The documents are passed by value, so the stages work on a copy and the collection stays as
    // it was.
    auto docs = run_pipeline(collection().docs, stages == nullptr ? BsonArray{} : *stages, failed);
    if (failed) {
      return *failed;
    }
    const auto* cursor = as_doc(arg("cursor"));
    return cursor_reply(db + "." + collection_name(), std::move(docs),
                        cursor == nullptr ? 101 : integer(cursor->find("batchSize"), 101));
  }

  // Takes the next batch off the front of a stored cursor. With 49 documents left and a batch size
  // of 20, three calls return 20, 20 and 9, and the third reports id 0.
  BsonDoc get_more() {
    const auto id = integer(arg("getMore"), 0);
    auto found = s.cursors.find(id);
    if (found == s.cursors.end()) {
      return failure(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
    }
    const auto batch = static_cast<std::size_t>(integer(arg("batchSize"), 101));
    auto& rest = found->second.rest;
    // A batch size of 0 takes all that is left.
    const std::size_t take = batch == 0 ? rest.size() : std::min(batch, rest.size());
    BsonArray next(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    // Copied because erasing the cursor below destroys the entry, and with it the list that rest
    // refers to.
    const std::string ns = found->second.ns;
    std::int64_t left = id;
    if (rest.empty()) {
      s.cursors.erase(found);
      left = 0;
    }
    BsonDoc cursor;
    cursor.insert("nextBatch", std::move(next));
    cursor.insert("id", int64_value(left));
    cursor.insert("ns", ns);
    BsonDoc reply;
    reply.insert("cursor", std::move(cursor));
    return ok(std::move(reply));
  }

  // Works in order and stops at the first duplicate _id. Documents before it stay stored.
  // Inserting ids 1, 2, 1 into an empty collection gives n 2 and one error at index 2.
  BsonDoc insert() {
    auto& target = collection();
    std::int32_t n = 0;
    BsonArray errors;
    for (const auto& item : array_or_empty(arg("documents"))) {
      const auto& doc = doc_or_empty(&item);
      const auto* id = doc.find("_id");
      // Each stored document is visible to the next check, so duplicates within one command are
      // found too. A document without an _id can't clash.
      const bool duplicate =
          id != nullptr &&
          std::any_of(target.docs.begin(), target.docs.end(), [&](const BsonDoc& d) {
            return d.find("_id") != nullptr && *d.find("_id") == *id;
          });
      if (duplicate) {
        // Every earlier document was stored, so the count so far is also the position of the
        // failing one.
        errors.push_back(duplicate_key_error(n));
        break;
      }
      target.docs.push_back(doc);
      ++n;
    }
    BsonDoc reply;
    reply.insert("n", int32_value(n));
    // A write error travels inside a reply that is otherwise ok, since the command itself ran.
    if (!errors.empty()) {
      reply.insert("writeErrors", std::move(errors));
    }
    return ok(std::move(reply));
  }

  BsonDoc duplicate_key_error(std::int32_t index) const {
    BsonDoc error;
    error.insert("index", int32_value(index));
    error.insert("code", int32_value(11000));
    error.insert("errmsg", "E11000 duplicate key error collection: " + db + "." +
                               collection_name() + " index: _id_");
    return error;
  }

  // Whether another document of the collection holds the same _id.
  static bool duplicate_id(const StandInCollection& target, const BsonDoc& doc) {
    const auto* id = doc.find("_id");
    return id != nullptr &&
           std::any_of(target.docs.begin(), target.docs.end(), [&](const BsonDoc& d) {
             // The document is told apart from the others by its address, so the argument must be
             // the element in target.docs and not a copy, which would find its own original and
             // report a duplicate.
             return &d != &doc && d.find("_id") != nullptr && *d.find("_id") == *id;
           });
  }

  // Changes one document in place. The first key of the update decides its form: with a "$" it
  // holds operators, otherwise, or when empty, it replaces the whole document.
  static void apply(BsonDoc& doc, const BsonDoc& update) {
    if (update.empty() || !update.entries().front().first.starts_with("$")) {
      BsonDoc replaced;
      // The old _id is carried over so that a replacement that doesn't name one keeps the
      // document's identity.
      if (const auto* id = doc.find("_id")) {
        replaced.insert("_id", *id);
      }
      for (const auto& [key, value] : update.entries()) {
        replaced.insert(key, value);
      }
      doc = std::move(replaced);
      return;
    }
    for (const auto& [op, fields] : update.entries()) {
      for (const auto& [key, value] : doc_or_empty(&fields).entries()) {
        if (op == "$inc") {
          // A field that is missing or not a number counts as 0: adding 2 to {n: 5} gives 7, and
          // to a document without n gives 2.
          const auto* current = doc.find(key);
          const double sum =
              (current ? number(*current).value_or(0) : 0) + number(value).value_or(0);
          doc.insert(key, int32_value(static_cast<std::int32_t>(sum)));
        } else {
          doc.insert(key, value);
        }
      }
    }
  }

  // Runs the statements in order, each on the first matching document or, with "multi", on all of
  // them. An error ends the command, while changes already made remain. The reply counts matched
  // documents in n and really changed ones in nModified.
  BsonDoc update() {
    auto& target = collection();
    std::int32_t n = 0;
    std::int32_t modified = 0;
    BsonArray upserted;
    BsonArray errors;
    for (const auto& item : array_or_empty(arg("updates"))) {
      const auto& statement = doc_or_empty(&item);
      const BsonDoc q = doc_or_empty(statement.find("q"));
      const auto* u = as_doc(statement.find("u"));
      const auto* multi = statement.find("multi");
      const bool many = multi != nullptr && multi->is<bool>() && *multi->get<bool>();
      std::int32_t matched = 0;
      for (auto& doc : target.docs) {
        if (!standin_matches(doc, q)) {
          continue;
        }
        ++matched;
        if (u != nullptr) {
          // The copy serves twice: it restores the document if the update gave it an _id that is
          // taken, and it shows whether anything changed. Setting a field to the value it already
          // has adds to n but not to nModified.
          const BsonDoc before = doc;
          apply(doc, *u);
          // Checked after the change, because only then is the final _id known.
          if (duplicate_id(target, doc)) {
            doc = before;
            errors.push_back(duplicate_key_error(0));
            break;
          }
          modified += doc == before ? 0 : 1;
        }
        if (!many) {
          break;
        }
      }
      if (!errors.empty()) {
        // The failing document was already counted as matched, so it is taken off again. If the
        // third match of a "multi" update fails, n grows by 2.
        n += matched - 1;
        break;
      }
      const auto* upsert = statement.find("upsert");
      // An upsert inserts only if the statement matched nothing.
      if (matched == 0 && upsert != nullptr && upsert->is<bool>() && *upsert->get<bool>()) {
        BsonDoc fresh;
        fresh.insert("_id", fresh_id());
        for (const auto& [key, value] : q.entries()) {
          // Only plain equality conditions name a value to store. {sku: "a", qty: {$gt: 5}} seeds
          // the new document with sku alone.
          if (!key.starts_with("$") && !is_operator_doc(value)) {
            fresh.insert(key, value);
          }
        }
        if (u != nullptr) {
          apply(fresh, *u);
        }
        BsonDoc entry;
        entry.insert("index", int32_value(0));
        // Read after the update was applied and before fresh is moved into the collection, so the
        // reply reports the _id that is stored.
        entry.insert("_id", *fresh.find("_id"));
        upserted.push_back(std::move(entry));
        target.docs.push_back(std::move(fresh));
        // The inserted document counts in n, while nModified stays as it was.
        matched = 1;
      }
      n += matched;
    }
    BsonDoc reply;
    reply.insert("n", int32_value(n));
    reply.insert("nModified", int32_value(modified));
    if (!upserted.empty()) {
      reply.insert("upserted", std::move(upserted));
    }
    if (!errors.empty()) {
      reply.insert("writeErrors", std::move(errors));
    }
    return ok(std::move(reply));
  }

  BsonDoc remove() {
    auto& target = collection();
    std::int32_t n = 0;
    for (const auto& item : array_or_empty(arg("deletes"))) {
      const auto& statement = doc_or_empty(&item);
      const BsonDoc q = doc_or_empty(statement.find("q"));
      // A limit of 1 removes the first match only; any other value removes all of them.
      const bool one = integer(statement.find("limit"), 0) == 1;
      for (auto it = target.docs.begin(); it != target.docs.end();) {
        if (standin_matches(*it, q)) {
          // erase returns the position after the removed document. Advancing as well would skip
          // that one, so only the other branch steps forward.
          it = target.docs.erase(it);
          ++n;
          if (one) {
            break;
          }
        } else {
          ++it;
        }
      }
    }
    BsonDoc reply;
    reply.insert("n", int32_value(n));
    return ok(std::move(reply));
  }

  // Acts on the first match alone and returns a document with it. For an update that is the state
  // before the change, unless "new" is true.
  BsonDoc find_and_modify() {
    auto& target = collection();
    const BsonDoc q = filter_of("query");
    const auto* remove_flag = arg("remove");
    const auto* fresh = arg("new");
    BsonDoc last;
    BsonValue value = engines::BsonNull{};
    for (auto it = target.docs.begin(); it != target.docs.end(); ++it) {
      if (!standin_matches(*it, q)) {
        continue;
      }
      if (remove_flag != nullptr) {
        value = *it;
        // The erase invalidates the iterator; the break below leaves the loop before it is
        // advanced.
        target.docs.erase(it);
      } else {
        const BsonDoc before = *it;
        apply(*it, doc_or_empty(arg("update")));
        value = fresh != nullptr && *fresh == BsonValue(true) ? *it : before;
      }
      last.insert("n", int32_value(1));
      break;
    }
    // Still empty means that no document matched: the count is 0 and value keeps its null.
    if (last.empty()) {
      last.insert("n", int32_value(0));
    }
    BsonDoc reply;
    reply.insert("lastErrorObject", std::move(last));
    reply.insert("value", std::move(value));
    return ok(std::move(reply));
  }

  // The _id index is made up here for each reply and not stored with the collection's indexes.
  // That is why createIndexes adds one to its counts and why dropIndexes can clear the whole list.
  BsonDoc list_indexes() {
    BsonDoc id_index;
    id_index.insert("v", int32_value(2));
    id_index.insert("key", engines::command_doc("_id", int32_value(1)));
    id_index.insert("name", std::string("_id_"));
    std::vector<BsonDoc> specs{id_index};
    for (const auto& spec : collection().indexes) {
      specs.push_back(spec);
    }
    return cursor_reply(db + "." + collection_name(), std::move(specs), 0);
  }

  BsonDoc list_collections() {
    const auto filter = filter_of("filter");
    // Only a name given as a plain string narrows the list.
    const auto* wanted = as_string(filter.find("name"));
    std::vector<BsonDoc> records;
    for (const auto& [coll, contents] : s.data[db]) {
      if (wanted != nullptr && *wanted != coll) {
        continue;
      }
      BsonDoc record;
      record.insert("name", coll);
      record.insert("type", std::string("collection"));
      record.insert("options", BsonDoc{});
      records.push_back(std::move(record));
    }
    return cursor_reply(db + ".$cmd.listCollections", std::move(records), 0);
  }

  BsonDoc list_databases() {
    BsonArray databases;
    for (const auto& [name_, colls] : s.data) {
      BsonDoc entry;
      entry.insert("name", name_);
      entry.insert("sizeOnDisk",
                   int64_value(static_cast<std::int64_t>(40960 * (colls.size() + 1))));
      entry.insert("empty", colls.empty());
      databases.push_back(std::move(entry));
    }
    BsonDoc reply;
    reply.insert("databases", std::move(databases));
    return ok(std::move(reply));
  }

  BsonDoc rename_collection() {
    const auto* from = as_string(arg("renameCollection"));
    const auto* to = as_string(arg("to"));
    if (db != "admin" || from == nullptr || to == nullptr) {
      return failure(20, "IllegalOperation",
                     "renameCollection may only be run against the admin "
                     "database with full namespaces");
    }
    // Splits at the first dot only, since a collection name may contain dots itself:
    // "shop.orders.old" gives "shop" and "orders.old". Without a dot the collection part is empty.
    const auto split = [](const std::string& ns) {
      const auto dot = ns.find('.');
      return std::pair(ns.substr(0, dot), dot == std::string::npos ? "" : ns.substr(dot + 1));
    };
    const auto [from_db, from_name] = split(*from);
    const auto [to_db, to_name] = split(*to);
    auto& source = s.data[from_db];
    auto found = source.find(from_name);
    if (found == source.end()) {
      return failure(26, "NamespaceNotFound", "source namespace does not exist");
    }
    // The contents are taken out before the erase destroys their entry, and stored last. A
    // collection already at the target name is replaced.
    StandInCollection moved = std::move(found->second);
    source.erase(found);
    s.data[to_db][to_name] = std::move(moved);
    return ok();
  }

  // The order of the checks matters: first the sign-in gate, then the planned failures, then the
  // real handlers. A name that no handler knows falls through to the error at the end.
  BsonDoc dispatch() {
    // Without a configured user there is no gate. With one, a session passes once
    // standin_sasl_continue has marked it authenticated.
    if (!s.options.user.empty() && !session.authenticated && !open_to_all(name)) {
      return failure(13, "Unauthorized", "command " + name + " requires authentication");
    }
    // Placed before all handlers so that a test can make any command fail, hello and the sign-in
    // included. The first entry for a name wins, and it isn't used up: the command fails each
    // time.
    for (const auto& planned : s.options.failures) {
      if (planned.command == name) {
        return failure(planned.code, planned.code_name, planned.message);
      }
    }
    if (name == "hello" || name == "isMaster" || name == "ismaster") {
      return hello();
    }
    if (name == "saslStart") {
      return standin_sasl_start(s.options, command, session);
    }
    if (name == "saslContinue") {
      return standin_sasl_continue(s.options, command, session);
    }
    if (name == "renameCollection") {
      return rename_collection();
    }
    if (name == "buildInfo" || name == "buildinfo") {
      BsonDoc reply;
      // With an empty version option the reply leaves the field out.
      if (!s.options.version.empty()) {
        reply.insert("version", s.options.version);
      }
      return ok(std::move(reply));
    }
    if (name == "ping" || name == "endSessions") {
      return ok();
    }
    if (name == "listDatabases") {
      return list_databases();
    }
    if (name == "listCollections") {
      return list_collections();
    }
    if (name == "find") {
      return find();
    }
    if (name == "aggregate") {
      return aggregate();
    }
    if (name == "getMore") {
      return get_more();
    }
    if (name == "killCursors") {
      for (const auto& id : array_or_empty(arg("cursors"))) {
        // An id that is not held is passed over, and the reply is ok all the same.
        s.cursors.erase(integer(&id, 0));
      }
      return ok();
    }
    if (name == "count") {
      const auto n = filtered(collection().docs, filter_of("query")).size();
      BsonDoc reply;
      reply.insert("n", int32_value(static_cast<std::int32_t>(n)));
      return ok(std::move(reply));
    }
    if (name == "distinct") {
      BsonArray values;
      const auto* key_text = as_string(arg("key"));
      const std::string key = key_text == nullptr ? "" : *key_text;
      for (const auto& doc : filtered(collection().docs, filter_of("query"))) {
        const auto* value = standin_path(doc, key);
        // Keeps each value once, in the order first met. Documents without the field add nothing.
        if (value != nullptr && std::find(values.begin(), values.end(), *value) == values.end()) {
          values.push_back(*value);
        }
      }
      BsonDoc reply;
      reply.insert("values", std::move(values));
      return ok(std::move(reply));
    }
    if (name == "insert") {
      return insert();
    }
    if (name == "update") {
      return update();
    }
    if (name == "delete") {
      return remove();
    }
    if (name == "findAndModify") {
      return find_and_modify();
    }
    if (name == "createIndexes") {
      auto& target = collection();
      // The added one stands for the _id index. Two specs on a collection with none stored give 1
      // before and 3 after.
      const auto before = static_cast<std::int32_t>(target.indexes.size() + 1);
      for (const auto& spec : array_or_empty(arg("indexes"))) {
        target.indexes.push_back(doc_or_empty(&spec));
      }
      BsonDoc reply;
      reply.insert("numIndexesBefore", int32_value(before));
      reply.insert("numIndexesAfter",
                   int32_value(static_cast<std::int32_t>(target.indexes.size() + 1)));
      return ok(std::move(reply));
    }
    if (name == "listIndexes") {
      return list_indexes();
    }
    if (name == "dropIndexes") {
      collection().indexes.clear();
      return ok();
    }
    if (name == "create") {
      collection();
      return ok();
    }
    if (name == "drop") {
      // Dropping a collection that doesn't exist is ok too.
      s.data[db].erase(collection_name());
      return ok();
    }
    if (name == "explain") {
      BsonDoc planner;
      planner.insert("namespace", db);
      planner.insert("winningPlan", engines::command_doc("stage", std::string("COLLSCAN")));
      BsonDoc reply;
      reply.insert("queryPlanner", std::move(planner));
      reply.insert("command", doc_or_empty(arg("explain")));
      return ok(std::move(reply));
    }
    if (name == "features") {
      // oidReset gives the server's ObjectId generator a new machine part, as a real server does.
      if (const auto* reset = arg("oidReset");
          reset != nullptr && reset->is<bool>() && *reset->get<bool>()) {
        // The number is part of the shared state, so later commands from other sessions see the
        // change; the reply already carries the new value.
        ++s.oid_machine;
      }
      BsonDoc reply;
      reply.insert("oidMachine", int32_value(s.oid_machine));
      return ok(std::move(reply));
    }
    if (name == "dbStats" || name == "collStats") {
      BsonDoc reply;
      reply.insert(name == "dbStats" ? "db" : "ns", db);
      return ok(std::move(reply));
    }
    return failure(59, "CommandNotFound", "no such command: '" + name + "'");
  }
};

} // namespace

// Follows a dotted path one level per call: "a.b" looks up "a", then "b" inside it. A missing
// step, or one that isn't a document, gives null, so callers treat both as a missing field. The
// result points into doc and is valid only as long as doc is unchanged.
const BsonValue* standin_path(const BsonDoc& doc, std::string_view path) {
  const auto dot = path.find('.');
  const auto* value = doc.find(path.substr(0, dot));
  if (dot == std::string_view::npos || value == nullptr) {
    return value;
  }
  const auto* inner = value->get<BsonDoc>();
  return inner == nullptr ? nullptr : standin_path(*inner, path.substr(dot + 1));
}

// Every entry of the filter must hold, so an empty filter matches every document. "$and" and "$or"
// call this again for each clause, to any depth.
bool standin_matches(const BsonDoc& doc, const BsonDoc& filter) {
  for (const auto& [key, wanted] : filter.entries()) {
    if (key == "$and" || key == "$or") {
      const auto* list = wanted.get<BsonArray>();
      const auto test = [&](const BsonValue& clause) {
        const auto* sub = clause.get<BsonDoc>();
        return sub != nullptr && standin_matches(doc, *sub);
      };
      // An empty list makes "$and" true and "$or" false. A value that isn't a list, like a clause
      // that isn't a document, doesn't match.
      const bool hit =
          list != nullptr && (key == "$and" ? std::all_of(list->begin(), list->end(), test)
                                            : std::any_of(list->begin(), list->end(), test));
      if (!hit) {
        return false;
      }
      continue;
    }
    const auto* field = standin_path(doc, key);
    const bool hit = is_operator_doc(wanted) ? operators_match(field, *wanted.get<BsonDoc>())
                                             : equal(field, wanted);
    if (!hit) {
      return false;
    }
  }
  return true;
}

BsonDoc standin_ok(BsonDoc doc) {
  doc.insert("ok", 1.0);
  return doc;
}

// Errors are ordinary reply documents with ok 0, not exceptions; the driver builds its own error
// from the code and message.
BsonDoc standin_failure(std::int32_t code, std::string code_name, std::string message) {
  BsonDoc doc;
  doc.insert("ok", 0.0);
  doc.insert("errmsg", std::move(message));
  doc.insert("code", int32_value(code));
  doc.insert("codeName", std::move(code_name));
  return doc;
}

BsonDoc MongoStandIn::State::answer(const BsonDoc& command, StandInSession& session) {
  if (command.empty()) {
    return failure(9, "FailedToParse", "empty command");
  }
  const auto* db_name = as_string(command.find("$db"));
  // Held until the reply is complete, so commands from different connections run one at a time and
  // each sees the data and cursors in a finished state.
  std::lock_guard lock(mutex);
  // The command's name is its first key, so the order of the fields in the document matters.
  // Without a "$db" the command runs against admin.
  Answerer answerer{*this, session, command, db_name == nullptr ? "admin" : *db_name,
                    command.entries().front().first};
  return answerer.dispatch();
}

} // namespace lanternix::testing
