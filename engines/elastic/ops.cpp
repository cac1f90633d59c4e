/*
 * Answers the questions asked about a server or a request text: what a text would do, how many
 * documents its writes touch, how a query is understood, and what indices and aliases exist.
 * Request texts are first parsed and then judged by the read-route rules, with the ids the
 * connection has opened taken into account. Everything sent from here goes out as a read, also
 * when the text being estimated is a write. Facts about indices are joined from several replies,
 * where the main one must succeed and the secondary ones may fail and leave a gap.
 */
#include "engines/elastic/ops.hpp"

#include "base/time.hpp"
#include "engines/elastic/read_routes.hpp"
#include "engines/elastic/reply_read.hpp"
#include "engines/json_read.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// A missing key and a value of another type both give "", so one odd row does not fail a whole
// listing.
std::string text_or_empty(const json::object& row, std::string_view key) {
  const auto* value = row.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The worse the health, the higher the rank. Unknown words rank 0, which still beats the starting
// value of -1 in es_describe, so an unknown health is shown when nothing better known turns up.
int health_rank(std::string_view health) {
  if (health == "red") {
    return 3;
  }
  if (health == "yellow") {
    return 2;
  }
  return health == "green" ? 1 : 0;
}

// The query of a request body, or match_all.
json::value body_query(const EsRequest& request) {
  // A request without a JSON body, NDJSON included, falls through to match_all and so stands for
  // every document of its target.
  const auto* body = std::get_if<json::value>(&request.body);
  if (body != nullptr) {
    if (const auto* query = es_member(*body, "query")) {
      return *query;
    }
  }
  return json::object{{"match_all", json::object{}}};
}

// A mapping written under a type name ({"_doc": {"properties": ...}}) as the mapping itself.
json::value untyped_mapping(json::value mappings) {
  // Only a single key whose value holds "properties" counts as a type name. A mapping such as
  // {"dynamic": "strict"} also has one key but comes back unchanged.
  if (!mappings.is_object() || mappings.as_object().contains("properties") ||
      mappings.as_object().size() != 1) {
    return mappings;
  }
  const json::value& inner = mappings.as_object().begin()->value();
  if (es_member(inner, "properties") != nullptr) {
    return inner;
  }
  return mappings;
}

asio::awaitable<EngineResult<std::optional<std::uint64_t>>> reply_count(EsClient client,
                                                                        EsCall call) {
  // A failed exchange is an error, while a reply without JSON only means that there is no number.
  // The status is not looked at here.
  auto response = co_await es_read(std::move(client), std::move(call));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  if (!response->json) {
    co_return std::nullopt;
  }
  co_return es_non_negative(es_member(*response->json, "count"));
}

// The estimate of one write request; none when it has none.
asio::awaitable<EngineResult<std::optional<std::uint64_t>>> request_estimate(EsClient client,
                                                                             EsRequest request) {
  const std::string endpoint(es_endpoint(request.path).value_or(""));
  const auto target = es_target(request.path);
  // The count runs the same query over the same target: POST /logs/_delete_by_query becomes POST
  // /logs/_count with that query. Without a target the count covers `_all`.
  if (endpoint == "_delete_by_query" || endpoint == "_update_by_query") {
    const std::string path = "/" + std::string(target.value_or("_all")) + "/_count";
    const json::value body = json::object{{"query", body_query(request)}};
    EsCall call = es_call("POST", path, body);
    co_return co_await reply_count(client, std::move(call));
  }
  // These requests address a single document, so the answer is 1 without asking the server.
  if ((request.method == "POST" || request.method == "PUT") &&
      (endpoint == "_doc" || endpoint == "_create" || endpoint == "_update")) {
    co_return std::uint64_t{1};
  }
  if (endpoint == "_bulk") {
    // The actions are counted from the text alone, without a request; a body of another kind
    // counts as empty text.
    const auto* ndjson = std::get_if<NdjsonText>(&request.body);
    co_return count_bulk_actions(ndjson != nullptr ? ndjson->text : std::string());
  }
  // A document that exists is the one a delete removes; a path that names no document
  // (its HEAD no read) has no estimate.
  const std::string document(strip_query(request.path));
  if (request.method == "DELETE" && endpoint == "_doc" &&
      !es_write_reason("HEAD", document, EsBody())) {
    EsCall call = es_call("HEAD", document);
    auto response = co_await es_read(client, std::move(call));
    if (!response) {
      co_return std::unexpected(response.error());
    }
    const bool exists = response->status >= 200 && response->status <= 299;
    // A 404 for a document that is not there gives 0, which is a real estimate and differs from
    // none.
    co_return std::uint64_t{exists ? 1u : 0u};
  }
  // No endpoint but a target means that the index itself goes, so all its documents count: DELETE
  // /logs asks GET /logs/_count.
  if (request.method == "DELETE" && endpoint.empty() && target) {
    EsCall call = es_call("GET", "/" + std::string(*target) + "/_count");
    co_return co_await reply_count(client, std::move(call));
  }
  co_return std::nullopt;
}

} // namespace

EngineResult<StatementBatch> es_classify(std::string_view text, const EsOpenedIds* opened) {
  // One request that does not parse fails the whole text, so a batch is never classified in part.
  // Statements keep the order of the text, and only verdicts that carry a reason add to `reasons`.
  auto requests = parse_es_requests(text);
  if (!requests) {
    return std::unexpected(requests.error());
  }
  std::vector<ClassifiedStatement> statements;
  std::vector<std::string> reasons;
  for (const auto& request : *requests) {
    StatementVerdict verdict = classify_es(request, opened);
    if (verdict.reason) {
      reasons.push_back(*verdict.reason);
    }
    statements.push_back(
        ClassifiedStatement{request.text, std::move(verdict.label), verdict.write});
  }
  return finish_batch(std::move(statements), reasons);
}

asio::awaitable<EngineResult<json::array>> es_index_stats(EsClient client, std::string pattern) {
  auto rows = co_await es_indices_list(client, std::move(pattern));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  auto listed = co_await es_aliases(client);
  // Aliases are secondary here: when their listing fails, the rows are still returned, each with
  // an empty alias list.
  const std::vector<EsAlias> aliases = listed ? std::move(*listed) : std::vector<EsAlias>();
  json::array stats;
  stats.reserve(rows->size());
  for (const auto& row : *rows) {
    const std::string name = text_or_empty(row, "index");
    const auto* docs = row.if_contains("docs.count");
    json::array names;
    // An alias over two indices is found once for each of them and appears in both rows.
    for (const auto& pair : aliases) {
      if (pair.index == name) {
        names.emplace_back(pair.alias);
      }
    }
    json::object entry;
    entry["name"] = name;
    // A missing or unreadable count becomes 0, so "docs" is always a number.
    entry["docs"] = docs != nullptr ? json_u64(*docs).value_or(0) : 0;
    entry["health"] = text_or_empty(row, "health");
    entry["status"] = text_or_empty(row, "status");
    entry["size"] = text_or_empty(row, "store.size");
    entry["aliases"] = std::move(names);
    stats.push_back(std::move(entry));
  }
  co_return stats;
}

asio::awaitable<EngineResult<std::vector<EsObject>>> es_list_objects(EsClient client) {
  auto stats = co_await es_index_stats(client, std::string());
  if (!stats) {
    co_return std::unexpected(stats.error());
  }
  auto listed = co_await es_aliases(client);
  std::vector<EsObject> objects;
  std::map<std::string, std::uint64_t> docs_by_index;
  for (const auto& row : *stats) {
    EsObject object;
    const auto* name = es_member(row, "name");
    object.name = name != nullptr && name->is_string() ? std::string(name->get_string()) : "";
    object.kind = "index";
    object.rows = es_non_negative(es_member(row, "docs"));
    for (const char* key : {"health", "size", "aliases", "status"}) {
      object.extra[key] = es_member_or_null(row, key);
    }
    // This has to run before the move below, which empties `object.name`.
    docs_by_index.emplace(object.name, object.rows.value_or(0));
    objects.push_back(std::move(object));
  }
  // The map groups the pairs by alias and also sorts them, so alias objects follow the index
  // objects in name order. A failed alias listing leaves the map empty and the indices stand
  // alone.
  std::map<std::string, std::vector<std::string>> grouped;
  if (listed) {
    for (auto& pair : *listed) {
      grouped[pair.alias].push_back(std::move(pair.index));
    }
  }
  for (auto& [alias, indices] : grouped) {
    EsObject object;
    object.name = alias;
    object.kind = "alias";
    std::uint64_t sum = 0;
    std::set<std::string> counted;
    json::array names;
    for (const auto& index : indices) {
      const auto found = docs_by_index.find(index);
      // An index counts once per alias even if the pair is listed twice. With 10 documents in one
      // index and 5 in another the alias shows 15; an index missing from the stats adds nothing
      // but is still named below.
      if (found != docs_by_index.end() && counted.insert(index).second) {
        sum += found->second;
      }
      names.emplace_back(index);
    }
    object.rows = sum;
    object.extra["indices"] = std::move(names);
    objects.push_back(std::move(object));
  }
  co_return objects;
}

asio::awaitable<EngineResult<json::object>> es_describe(EsClient client, std::string object) {
  const std::string encoded = es_path_encode(object);
  // The mapping decides whether the object exists, so its failure ends the call; the later
  // requests only add detail. For an alias the reply is keyed by the indices behind it, not by the
  // alias.
  auto mapping = co_await es_get(client, "/" + encoded + "/_mapping");
  if (!mapping) {
    co_return std::unexpected(mapping.error());
  }
  if (!mapping->is_object() || mapping->as_object().empty()) {
    co_return std::unexpected(query_error("index " + object + " not found"));
  }
  std::vector<std::string> indices;
  for (const auto& entry : mapping->as_object()) {
    indices.emplace_back(entry.key());
  }
  // Mappings, fields and settings are taken from one index, and sorting makes that choice
  // independent of the order in the reply. `first` refers into `indices`, so the vector must not
  // change from here on.
  std::sort(indices.begin(), indices.end());
  const std::string& first = indices.front();
  json::value mappings =
      untyped_mapping(es_member_or_null(mapping->as_object().at(first), "mappings"));
  json::array fields;
  if (const auto* properties = es_member(mappings, "properties")) {
    es_flatten_mapping("", *properties, fields);
  }

  json::value settings = nullptr;
  // This reply is keyed by index name too, hence the lookup by `first`. If the request fails,
  // settings stay null.
  if (auto answer = co_await es_get(client, "/" + encoded + "/_settings")) {
    if (const auto* entry = es_member(*answer, first)) {
      settings = es_member_or_null(*entry, "settings");
    }
  }
  std::vector<std::string> aliases;
  if (auto answer = co_await es_get(client, "/" + encoded + "/_alias");
      answer && answer->is_object()) {
    aliases = collect_alias_names(*answer);
    // `std::unique` removes only equal neighbours, so the names have to be sorted first.
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  }
  std::uint64_t docs = 0;
  json::value health = nullptr;
  int best = -1;
  // Unlike the mapping, these figures cover every index returned: documents are summed and the
  // worst health wins. Rows with 10 documents in green and 5 in yellow give 15 and yellow. If the
  // listing fails, 0 and null remain.
  if (auto rows = co_await es_indices_list(client, object)) {
    for (const auto& row : *rows) {
      if (const auto* count = row.if_contains("docs.count")) {
        docs += json_u64(*count).value_or(0);
      }
      const auto* text = row.if_contains("health");
      if (text != nullptr && text->is_string() && health_rank(text->get_string()) > best) {
        best = health_rank(text->get_string());
        health = *text;
      }
    }
  }
  std::string kind = "index";
  if (auto listed = co_await es_aliases(client)) {
    // The name has to match exactly. When the aliases cannot be listed, the object is reported as
    // an index.
    const bool is_alias = std::any_of(listed->begin(), listed->end(),
                                      [&](const EsAlias& pair) { return pair.alias == object; });
    kind = is_alias ? "alias" : "index";
  }

  json::array index_names(indices.begin(), indices.end());
  json::array alias_names(aliases.begin(), aliases.end());
  json::object structure;
  structure["kind"] = kind;
  structure["indices"] = std::move(index_names);
  structure["mappings"] = std::move(mappings);
  structure["fields"] = std::move(fields);
  structure["settings"] = std::move(settings);
  structure["aliases"] = std::move(alias_names);
  structure["docs"] = docs;
  structure["health"] = std::move(health);
  co_return structure;
}

asio::awaitable<EngineResult<StatementResult>> es_explain_statement(EsClient client,
                                                                    std::string text) {
  const auto start = Clock::now();
  auto requests = parse_es_requests(text);
  if (!requests) {
    co_return std::unexpected(requests.error());
  }
  if (requests->empty()) {
    co_return std::unexpected(parse_error("empty request"));
  }
  // Only the first request of the text is explained.
  const EsRequest& request = requests->front();
  const auto endpoint = es_endpoint(request.path);
  // A path without an endpoint equals neither word and is refused. So is a search or count that
  // the read routes judge to be a write.
  if ((endpoint != "_search" && endpoint != "_count") ||
      es_write_reason(request.method, request.path, request.body, client.opened.get())) {
    co_return std::unexpected(unsupported_error("explain works on _search / _count requests"));
  }
  const auto target = es_target(request.path);
  // The query is validated and not run: a search on /logs goes to /logs/_validate/query. Only the
  // query of the body travels along, so size, sort or aggregations have no part in the
  // explanation.
  const std::string path = target ? "/" + std::string(*target) + "/_validate/query?explain=true"
                                  : std::string("/_validate/query?explain=true");
  const json::value body = json::object{{"query", body_query(request)}};
  EsCall call = es_call("POST", path, body);
  auto response = co_await es_read(client, std::move(call));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  // es_read hands back error statuses as ordinary replies, so they are turned into errors here
  // before the body is shown as a result.
  if (auto checked = es_check_status(*response); !checked) {
    co_return std::unexpected(checked.error());
  }
  const std::uint64_t elapsed = base::elapsed_ms(start);
  std::vector<json::value> docs{response->json.value_or(json::value(nullptr))};
  co_return docs_result("POST " + path, false, std::move(docs), elapsed);
}

asio::awaitable<EngineResult<std::optional<std::uint64_t>>> es_preview_write(EsClient client,
                                                                             std::string text) {
  auto requests = parse_es_requests(text);
  if (!requests) {
    co_return std::unexpected(requests.error());
  }
  // Stays empty until some write yields a number, so "no estimate" and "0 documents" remain
  // distinct. Three writes with 1, none and 4 give 5, which leaves out the write that could not be
  // estimated.
  std::optional<std::uint64_t> sum;
  for (auto& request : *requests) {
    if (!classify_es(request, client.opened.get()).write) {
      continue;
    }
    // The estimate takes the request over, so it must not be used after this line; the
    // classification above has to come first. One failed estimate ends the preview without a
    // partial sum.
    auto estimate = co_await request_estimate(client, std::move(request));
    if (!estimate) {
      co_return std::unexpected(estimate.error());
    }
    if (*estimate) {
      sum = sum.value_or(0) + **estimate;
    }
  }
  co_return sum;
}

} // namespace lanternix::engines
