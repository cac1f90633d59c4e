// Collection structure inferred by sampling: kind, validator, field paths with their types,
// presence and vector dimensions, regular and search indexes.
#include "engines/mongo/describe.hpp"

#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace lanternix::engines {

namespace {

namespace json = boost::json;

// Also the limit for reading a collection whole: up to this many estimated documents are read
// directly instead of sampled at random.
constexpr std::size_t sample_size = 1000;
// Bounds the answer for documents with free-form keys. Once it is reached, new paths are dropped
// while known ones keep counting.
constexpr std::size_t max_paths = 500;
// Top-level fields have depth 0, and fields at depth 6 are recorded but not entered, so a path has
// at most seven parts.
constexpr std::size_t max_depth = 6;
// Only this many leading elements of an array are searched for documents. The vector test still
// looks at the whole array.
constexpr std::size_t array_elements = 50;
// Shorter numeric arrays, such as a pair of coordinates, are not taken for vectors.
constexpr std::size_t min_vector_length = 16;

// Only a real boolean is accepted, and a value of another type gives the fallback just like a
// missing one.
json::value bool_or(const BsonDoc& doc, std::string_view key, json::value fallback) {
  const auto* value = doc.find(key);
  return value != nullptr && value->is<bool>() ? json::value(*value->get<bool>()) : fallback;
}

// Special key types are looked for across all keys before wildcards: {a: 1, b: "hashed"} is
// hashed, {"$**": "text"} is text, and {"a.$**": 1} is wildcard. A plain 2d index is reported as
// 2dsphere.
std::string index_kind(const BsonDoc& keys) {
  for (const auto& [name, value] : keys.entries()) {
    if (const auto* text = value.get<std::string>()) {
      if (*text == "text") {
        return "text";
      }
      if (*text == "2dsphere" || *text == "2d") {
        return "2dsphere";
      }
      if (*text == "hashed") {
        return "hashed";
      }
    }
  }
  for (const auto& [name, value] : keys.entries()) {
    if (name.find("$**") != std::string::npos) {
      return "wildcard";
    }
  }
  return "btree";
}

json::object regular_index(const BsonDoc& spec) {
  const auto* name = as_string(spec.find("name"));
  const auto* keys = as_doc(spec.find("key"));
  const auto* ttl = spec.find("expireAfterSeconds");
  const auto ttl_value = bson_integer_at(ttl);
  BsonDoc details;
  for (const auto& [key, value] : spec.entries()) {
    // Fields with their own place in the entry, and the internal v and ns, are left out. What
    // remains, such as a partial filter or a collation, goes into the details.
    if (key != "v" && key != "key" && key != "name" && key != "unique" && key != "sparse" &&
        key != "expireAfterSeconds" && key != "ns") {
      details.insert(key, value);
    }
  }
  json::object entry;
  entry["name"] = name == nullptr ? "" : *name;
  entry["keys"] = keys == nullptr ? json::object() : document_to_json(*keys);
  entry["unique"] = bool_or(spec, "unique", false);
  entry["sparse"] = bool_or(spec, "sparse", false);
  entry["ttl"] = ttl_value ? json::value(*ttl_value) : json::value(nullptr);
  entry["type"] = keys == nullptr ? "btree" : index_kind(*keys);
  entry["atlas"] = false;
  entry["details"] = document_to_json(details);
  return entry;
}

// Besides building the entry, this records the declared dimensions of each vector path in vectors,
// which fields_json reads later.
json::object search_index(const BsonDoc& spec, std::map<std::string, std::int64_t>& vectors) {
  const auto* name = as_string(spec.find("name"));
  const BsonDoc* definition = as_doc(spec.find("latestDefinition"));
  if (definition == nullptr) {
    definition = as_doc(spec.find("definition"));
  }
  // Declared at function level because definition may point to it until the details are written at
  // the end.
  const BsonDoc empty;
  if (definition == nullptr) {
    definition = &empty;
  }
  const auto* type = as_string(spec.find("type"));
  const bool vector = type != nullptr && *type == "vectorSearch";
  if (vector) {
    const auto* fields = definition->find("fields");
    const auto* list = fields == nullptr ? nullptr : fields->get<BsonArray>();
    for (const auto& field : list == nullptr ? BsonArray{} : *list) {
      const auto* doc = field.get<BsonDoc>();
      const auto* path = doc == nullptr ? nullptr : as_string(doc->find("path"));
      const auto* dims = doc == nullptr ? nullptr : doc->find("numDimensions");
      const auto n = bson_integer_at(dims);
      if (path != nullptr && n) {
        // If several vector indexes declare the same path, the last one read decides.
        vectors[*path] = *n;
      }
    }
  }
  const auto* status = as_string(spec.find("status"));
  json::object entry;
  entry["name"] = name == nullptr ? "" : *name;
  entry["keys"] = json::object();
  entry["unique"] = false;
  entry["sparse"] = false;
  entry["ttl"] = nullptr;
  entry["type"] = vector ? "vector" : "search";
  entry["atlas"] = true;
  entry["status"] = status == nullptr ? json::value(nullptr) : json::value(*status);
  entry["queryable"] = bool_or(spec, "queryable", nullptr);
  entry["details"] = document_to_json(*definition);
  return entry;
}

bool is_number(const BsonValue& value) {
  return value.is<double>() || value.is<std::int32_t>() || value.is<std::int64_t>();
}

} // namespace

// Walks one document and adds to the shared totals. The prefix is null at the top level, and
// counted holds the paths already seen in this document, so the caller must pass a fresh set for
// each document.
void collect_field_types(FieldWalk& walk, const std::string* prefix, const BsonDoc& doc,
                         std::size_t depth, std::set<std::string>& counted) {
  for (const auto& [name, value] : doc.entries()) {
    const std::string path = prefix == nullptr ? name : *prefix + "." + name;
    auto found = walk.stats.find(path);
    if (found == walk.stats.end()) {
      // Skipping the field also skips everything nested in it.
      if (walk.paths.size() >= max_paths) {
        continue;
      }
      walk.paths.push_back(path);
      found = walk.stats.emplace(path, FieldStats{}).first;
    }
    FieldStats& stats = found->second;
    // Presence counts documents, types count occurrences: in {items: [{sku: 1}, {sku: "a"}]} the
    // path items.sku gains one presence but two types.
    if (counted.insert(path).second) {
      ++stats.presence;
    }
    ++stats.types[std::string(bson_type_name(value))];
    const auto* array = value.get<BsonArray>();
    // A null says nothing about the field's shape, so it leaves the vector verdict alone.
    // Otherwise the first long numeric array sets the length, and a different length later, such
    // as 768 and then 1536, withdraws it.
    if (!value.is<BsonNull>()) {
      const bool vector_like = array != nullptr && array->size() >= min_vector_length &&
                               std::all_of(array->begin(), array->end(), is_number);
      if (!vector_like) {
        stats.vector = FieldStats::not_vector;
      } else if (stats.vector == FieldStats::unseen) {
        stats.vector = static_cast<std::int64_t>(array->size());
      } else if (stats.vector != static_cast<std::int64_t>(array->size())) {
        stats.vector = FieldStats::not_vector;
      }
    }
    if (depth >= max_depth) {
      continue;
    }
    if (const auto* inner = value.get<BsonDoc>()) {
      collect_field_types(walk, &path, *inner, depth + 1, counted);
    } else if (array != nullptr) {
      const std::size_t looked = std::min(array->size(), array_elements);
      for (std::size_t i = 0; i < looked; ++i) {
        // Documents inside an array share the array's path without an index. Arrays nested
        // directly in arrays are not entered.
        if (const auto* element = (*array)[i].get<BsonDoc>()) {
          collect_field_types(walk, &path, *element, depth + 1, counted);
        }
      }
    }
  }
}

json::array fields_json(const FieldWalk& walk, const std::map<std::string, std::int64_t>& vectors) {
  std::vector<std::string> order = walk.paths;
  if (auto id = std::find(order.begin(), order.end(), "_id"); id != order.end()) {
    // Moves _id to the front and keeps the others in order of first sight: a, _id, b becomes _id,
    // a, b.
    std::rotate(order.begin(), id, id + 1);
  }
  json::array fields;
  for (const auto& path : order) {
    // The lookup cannot miss, because the walk adds a path to the list and to the statistics
    // together.
    const FieldStats& stats = walk.stats.at(path);
    std::vector<std::pair<std::string, std::uint64_t>> types(stats.types.begin(),
                                                             stats.types.end());
    // The most frequent type comes first, and the stable sort keeps equal counts in the order the
    // statistics gave them.
    std::stable_sort(types.begin(), types.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    json::array names;
    for (const auto& [name, count] : types) {
      names.push_back(json::string(name));
    }
    // The share of sampled documents holding the path, rounded to three decimals: 2 of 3 gives
    // 0.667. An empty sample gives 0 instead of dividing by zero.
    const double presence = walk.sample == 0
                                ? 0.0
                                : std::round(static_cast<double>(stats.presence) /
                                             static_cast<double>(walk.sample) * 1000.0) /
                                      1000.0;
    json::value vector = nullptr;
    // Dimensions declared by a search index take precedence over a length inferred from the
    // sample.
    if (auto declared = vectors.find(path); declared != vectors.end()) {
      vector = declared->second;
    } else if (stats.vector > 0) {
      vector = stats.vector;
    }
    json::object field;
    field["path"] = path;
    field["types"] = std::move(names);
    field["presence"] = presence;
    field["vector"] = std::move(vector);
    fields.push_back(std::move(field));
  }
  return fields;
}

// Looks up the collection, samples it, reads its indexes and then assembles the answer. Failures
// of the lookup, the sample or the regular index list end the call, while a failed count or search
// index list only leaves its part out.
EngineResult<json::value> describe_collection(MongoSession& session, const std::string& database,
                                              const std::string& collection) {
  const std::string& db = resolved_database(session.handle(), database);
  BsonDoc list = command_doc("listCollections", int32_value(1));
  list.insert("filter", command_doc("name", collection));
  auto records = session.cursor_command(db, list, 1);
  if (!records) {
    return std::unexpected(records.error());
  }
  if (records->docs.empty()) {
    return std::unexpected(query_error("collection " + collection + " not found"));
  }
  // This reference and the pointers taken from it point into records, which must stay alive until
  // the validator is written into the answer.
  const BsonDoc& record = records->docs.front();
  const auto* type_text = as_string(record.find("type"));
  const bool view = type_text != nullptr && *type_text == "view";
  const auto* options = as_doc(record.find("options"));
  const auto* validator = options == nullptr ? nullptr : as_doc(options->find("validator"));

  std::optional<std::int64_t> rows;
  if (!view) {
    auto counted = estimated_count(session, database, collection, BsonDoc{});
    // Without a count, rows stays unset, which is reported as null and leads to random sampling
    // below.
    if (counted) {
      rows = *counted;
    }
  }
  const auto size = int64_value(static_cast<std::int64_t>(sample_size));
  // At 1000 estimated rows or fewer, $limit reads the documents directly; from 1001 on $sample
  // picks at random. A view has no count, so it takes $sample too.
  BsonArray stages{rows && *rows <= static_cast<std::int64_t>(sample_size)
                       ? command_doc("$limit", size)
                       : command_doc("$sample", command_doc("size", size))};
  // The server is told to give up after 20 seconds, since sampling a large collection or a costly
  // view can be slow.
  auto sampled = run_aggregate(session, database, collection, std::move(stages),
                               command_doc("maxTimeMS", int64_value(20000)), 0);
  if (!sampled) {
    return std::unexpected(sampled.error());
  }
  FieldWalk walk;
  for (const auto& doc : sampled->docs) {
    ++walk.sample;
    std::set<std::string> counted;
    collect_field_types(walk, nullptr, doc, 0, counted);
  }

  json::array indexes;
  json::value search_error = nullptr;
  std::map<std::string, std::int64_t> vectors;
  // Views have no indexes of their own, so both index queries are skipped and the list stays
  // empty.
  if (!view) {
    auto regular = session.cursor_command(db, command_doc("listIndexes", collection));
    if (!regular) {
      return std::unexpected(regular.error());
    }
    for (const auto& spec : regular->docs) {
      indexes.push_back(regular_index(spec));
    }
    auto search =
        run_aggregate(session, database, collection,
                      BsonArray{command_doc("$listSearchIndexes", BsonDoc{})}, BsonDoc{}, 0);
    // Deployments without search support reject this stage, so the error is kept in the answer
    // beside the regular indexes.
    if (search) {
      for (const auto& spec : search->docs) {
        indexes.push_back(search_index(spec, vectors));
      }
    } else {
      // A server error's text already names its code: "{message} ({codeName})".
      search_error = json::string(search.error().text);
    }
  }
  json::object answer;
  answer["kind"] = view ? "view" : "collection";
  // Must come after the search indexes are read, since they fill vectors with the declared
  // dimensions.
  answer["fields"] = fields_json(walk, vectors);
  answer["sample"] = walk.sample;
  answer["indexes"] = std::move(indexes);
  answer["searchError"] = std::move(search_error);
  answer["validator"] =
      validator == nullptr ? json::value(nullptr) : json::value(document_to_json(*validator));
  answer["rows"] = rows ? json::value(*rows) : json::value(nullptr);
  return answer;
}

} // namespace lanternix::engines
