// The endpoints of the Elasticsearch stand-in: the request target split into its path segments
// and parameters, index expressions resolved, and each endpoint answered from the data in
// memory.
#include "testing/peers/elastic/standin_state.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <expected>
#include <set>

namespace lanternix::testing {

namespace json = boost::json;
using es_standin::FieldMap;
using es_standin::glob;
using es_standin::Index;
using es_standin::parse_target;
using es_standin::QueryError;
using es_standin::Reply;
using es_standin::Target;

namespace es_standin {

// Builds the error body used for failed requests: the type and reason stand both at the top of
// "error" and in the one entry of its "root_cause" array, and the status is repeated in the body.
// "error" is an object here, which missing_index relies on when it adds a member to it.
Reply error_reply(unsigned status, std::string_view type, std::string_view reason) {
  json::object cause{{"type", type}, {"reason", reason}};
  json::object error{{"root_cause", json::array{cause}}, {"type", type}, {"reason", reason}};
  return Reply{status,
               json::object{{"error", std::move(error)}, {"status", status}},
               {},
               "application/json"};
}

} // namespace es_standin

namespace {

// Used for two separate limits: search refuses a page whose from + size goes beyond it, and
// total_hits stops counting exactly above it unless the request sets track_total_hits.
constexpr std::uint64_t max_result_window = 10000;

// Wraps a body as a JSON reply. The status need not be a success: unknown() passes 400, and a
// document that isn't found passes 404, because their bodies don't have the error_reply shape.
Reply ok(json::value body, unsigned status = 200) {
  return Reply{status, std::move(body), {}, "application/json"};
}

json::object shards() {
  return json::object{{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}};
}

// Returns null both for an absent key and for a value that isn't an object. This lets handlers
// look into body_ directly even when the request had no body and body_ is still null.
const json::value* member(const json::value& value, std::string_view key) {
  return value.is_object() ? value.as_object().if_contains(key) : nullptr;
}

// A number in the body wins over the URL parameter of the same name, and the fallback applies when
// neither is there. With "size": 5 in the body and size=20 in the URL, the result is 5. A body
// member that isn't a number is passed over, and the parameter is tried.
std::uint64_t number_param(const json::value& body, const Target& target, std::string_view key,
                           std::uint64_t fallback) {
  if (const auto* value = member(body, key); value != nullptr && value->is_number()) {
    return value->to_number<std::uint64_t>();
  }
  const auto found = target.params.find(std::string(key));
  return found != target.params.end() ? std::stoull(found->second) : fallback;
}

// Lives for one request. The constructor splits the target, answer() parses the body and picks a
// handler by the first segments, and the handlers read target_ and body_ and work directly on the
// shared state. It takes no lock itself; route() holds the state's mutex around it.
class Router {
public:
  Router(EsStandIn::State& state, const EsStandInRequest& request)
      : state_(state), request_(request), target_(parse_target(request.target)) {}

  // The order of the tests matters: the endpoints with a fixed first segment come before the
  // general test for a leading underscore, which would otherwise treat "_cat" or "_bulk" as an
  // endpoint over all indices. What is left starts with an index expression.
  Reply answer() {
    const auto& seg = target_.segments;
    const std::string& method = request_.method;
    // A bulk body is several JSON values on separate lines, so parsing it as one value would fail.
    // It is left alone here, and bulk() parses it line by line.
    if (!request_.body.empty() && !ndjson()) {
      boost::system::error_code error;
      body_ = json::parse(request_.body, error);
      if (error) {
        return es_standin::error_reply(400, "x_content_parse_exception",
                                       "Failed to parse request body: " + error.message());
      }
    }
    if (seg.empty()) {
      return root();
    }
    if (seg[0] == "_cat" && seg.size() >= 2 && seg[1] == "indices") {
      return cat_indices(seg.size() > 2 ? seg[2] : "*");
    }
    if (seg[0] == "_cat" && seg.size() >= 2 && seg[1] == "aliases") {
      return cat_aliases();
    }
    if (seg[0] == "_bulk") {
      return bulk("");
    }
    if (seg[0] == "_search" && seg.size() >= 2 && seg[1] == "scroll") {
      return continue_scroll(seg);
    }
    if (seg[0] == "_async_search" && seg.size() >= 2) {
      return async_result(seg);
    }
    // An endpoint with no index in front works on "_all", and its own segment is at position 0. So
    // "/_search" becomes on_indices("_all", seg, 0), while "/logs/_search" becomes
    // on_indices("logs", seg, 1).
    if (seg[0].starts_with('_')) {
      return on_indices("_all", seg, 0);
    }
    if (seg.size() == 1) {
      return index_itself(seg[0], method);
    }
    return on_indices(seg[0], seg, 1);
  }

private:
  // Looks at every segment, so both "/_bulk" and "/logs/_bulk" count.
  bool ndjson() const {
    return std::find(target_.segments.begin(), target_.segments.end(), "_bulk") !=
           target_.segments.end();
  }

  Reply unknown() const {
    return ok(json::object{{"error", "no handler found for uri [" + request_.target +
                                         "] and method [" + request_.method + "]"}},
              400);
  }

  Reply missing_index(std::string_view name) const {
    Reply reply = es_standin::error_reply(404, "index_not_found_exception",
                                          "no such index [" + std::string(name) + "]");
    reply.body.as_object()["error"].as_object()["index"] = name;
    return reply;
  }

  // The indices an expression names, in name order; a concrete name that names nothing is a 404.
  std::expected<std::vector<std::string>, Reply> resolve(std::string_view expression,
                                                         bool dotted_too) const {
    // The set removes duplicates when several items, or an index and its alias, lead to the same
    // index, and it gives the name order that later decides hit positions.
    std::set<std::string> names;
    std::size_t pos = 0;
    // The loop runs while pos is at most the size, and each pass moves pos beyond the comma or the
    // end. For "a,b" pos goes 0, 2, 4 and stops after two items. An empty expression yields one
    // empty item, which is skipped, so the result is an empty list and not an error.
    while (pos <= expression.size()) {
      const std::size_t comma = std::min(expression.find(',', pos), expression.size());
      const std::string item(expression.substr(pos, comma - pos));
      pos = comma + 1;
      if (item.empty()) {
        continue;
      }
      const bool wildcard = item == "_all" || item.find('*') != std::string::npos;
      const std::string pattern = item == "_all" ? "*" : item;
      bool found = false;
      for (const auto& [name, index] : state_.indices) {
        // A dotted index stays out of a plain wildcard unless the caller asks for it: "*" skips
        // ".logs", while ".l*" or the exact name ".logs" finds it, because the pattern itself
        // starts with a dot.
        const bool hidden = name.starts_with('.') && !pattern.starts_with('.') && !dotted_too;
        if ((wildcard ? glob(pattern, name) : name == pattern) && !hidden) {
          names.insert(name);
          found = true;
        }
      }
      // An alias adds the index it points to, not its own name, so callers can look each result up
      // in state_.indices with at(). Aliases whose index doesn't exist are passed over for the
      // same reason.
      for (const auto& [alias, index] : state_.aliases) {
        if ((wildcard ? glob(pattern, alias) : alias == pattern) &&
            state_.indices.contains(index)) {
          names.insert(index);
          found = true;
        }
      }
      // A wildcard may match nothing and simply adds nothing. A concrete name that matches nothing
      // ends the whole resolution, even if earlier items were found.
      if (!found && !wildcard) {
        return std::unexpected(missing_index(item));
      }
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  Reply root() const {
    json::object version{{"number", state_.options.version}, {"build_flavor", "default"}};
    if (!state_.options.distribution.empty()) {
      version["distribution"] = state_.options.distribution;
    }
    return ok(json::object{{"name", "standin"},
                           {"cluster_name", "lanternix-test"},
                           {"version", std::move(version)},
                           {"tagline", "You Know, for Search"}});
  }

  // The size is the length of the serialized sources, added up anew on each call. Below 1024 it is
  // printed in whole bytes, and from there on in kilobytes with one decimal: 500 gives "500b" and
  // 1536 gives "1.5kb".
  static std::string store_size(const Index& index) {
    std::size_t bytes = 0;
    for (const auto& [id, source] : index.docs) {
      bytes += json::serialize(source).size();
    }
    char text[32];
    if (bytes < 1024) {
      std::snprintf(text, sizeof text, "%zub", bytes);
    } else {
      std::snprintf(text, sizeof text, "%.1fkb", static_cast<double>(bytes) / 1024.0);
    }
    return text;
  }

  // A cat row cut down to the columns of the "h" parameter, in that order.
  json::object cat_row(const json::object& full) const {
    const auto columns = target_.params.find("h");
    if (columns == target_.params.end()) {
      return full;
    }
    json::object row;
    std::string_view rest = columns->second;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      const std::string key(rest.substr(0, comma));
      // Column names that the full row doesn't have are dropped without an error, so the row may
      // hold fewer columns than were asked for.
      if (const auto* value = full.if_contains(key)) {
        row[key] = *value;
      }
      rest = comma == rest.size() ? std::string_view() : rest.substr(comma + 1);
    }
    return row;
  }

  Reply cat_indices(const std::string& pattern) const {
    // Dotted indices are included here even for the default "*" pattern, unlike in index_itself
    // and most of the endpoints in on_indices.
    auto names = resolve(pattern, true);
    if (!names) {
      return names.error();
    }
    json::array rows;
    for (const auto& name : *names) {
      const Index& index = state_.indices.at(name);
      json::object full{{"health", index.health},
                        {"status", "open"},
                        {"index", name},
                        {"pri", "1"},
                        {"rep", "1"},
                        {"docs.count", std::to_string(index.docs.size())},
                        {"store.size", store_size(index)}};
      rows.push_back(cat_row(full));
    }
    return ok(std::move(rows));
  }

  Reply cat_aliases() const {
    json::array rows;
    for (const auto& [alias, index] : state_.aliases) {
      json::object full{{"alias", alias}, {"index", index}, {"filter", "-"}};
      rows.push_back(cat_row(full));
    }
    return ok(std::move(rows));
  }

  // HEAD, PUT and DELETE take the name literally, with no wildcards or aliases. Only GET passes it
  // through resolve, so a GET may answer for several indices, or under the name of the index
  // behind an alias.
  Reply index_itself(const std::string& name, const std::string& method) {
    const bool exists = state_.indices.contains(name);
    if (method == "HEAD") {
      return ok(nullptr, exists ? 200 : 404);
    }
    if (method == "PUT") {
      if (exists) {
        Reply reply = es_standin::error_reply(400, "resource_already_exists_exception",
                                              "index [" + name + "] already exists");
        return reply;
      }
      Index index;
      if (const auto* mappings = member(body_, "mappings"); mappings && mappings->is_object()) {
        index.mappings = mappings->as_object();
        // The _mapping update calls as_object() on "properties", which needs an object to be
        // there, so mappings sent without that member get an empty one.
        if (!index.mappings.contains("properties")) {
          index.mappings["properties"] = json::object{};
        }
      }
      state_.indices[name] = std::move(index);
      return ok(
          json::object{{"acknowledged", true}, {"shards_acknowledged", true}, {"index", name}});
    }
    if (method == "DELETE") {
      if (!exists) {
        return missing_index(name);
      }
      state_.indices.erase(name);
      // Aliases of the deleted index go with it, so that none is left pointing at a name that no
      // longer exists.
      std::erase_if(state_.aliases, [&](const auto& pair) { return pair.second == name; });
      return ok(json::object{{"acknowledged", true}});
    }
    if (method == "GET") {
      auto names = resolve(name, false);
      if (!names) {
        return names.error();
      }
      json::object out;
      for (const auto& index : *names) {
        out[index] = json::object{{"aliases", aliases_of(index, "")},
                                  {"mappings", state_.indices.at(index).mappings},
                                  {"settings", settings_of(index)}};
      }
      return ok(std::move(out));
    }
    return unknown();
  }

  // An empty `only` lists every alias of the index; otherwise at most the one alias with that name
  // is returned.
  json::object aliases_of(const std::string& index, std::string_view only) const {
    json::object aliases;
    for (const auto& [alias, target] : state_.aliases) {
      if (target == index && (only.empty() || alias == only)) {
        aliases[alias] = json::object{};
      }
    }
    return aliases;
  }

  static json::object settings_of(const std::string& index) {
    return json::object{{"index", json::object{{"number_of_shards", "1"},
                                               {"number_of_replicas", "1"},
                                               {"provided_name", index}}}};
  }

  // `at` is the position of the endpoint within seg: 0 when the path starts with the endpoint, 1
  // when an index expression comes first. The segment after it, if there is one, serves as the
  // document id or as a sub-endpoint such as "point_in_time".
  Reply on_indices(const std::string& expression, const std::vector<std::string>& seg,
                   std::size_t at) {
    const std::string endpoint = at < seg.size() ? seg[at] : "";
    const std::string id = at + 1 < seg.size() ? seg[at + 1] : "";
    const std::string& method = request_.method;
    // Document and bulk requests are handed on before resolve, because a write may create its
    // index and resolve would answer 404 for a name that doesn't exist yet. The expression is then
    // taken as one literal index name.
    if (endpoint == "_doc" || endpoint == "_create" || endpoint == "_update") {
      return document(expression, endpoint, id, method);
    }
    if (endpoint == "_bulk") {
      return bulk(expression);
    }
    // The leading dot of the whole expression decides for every item in it: with ".logs,*" the
    // star reaches dotted indices too, while with "logs,*" it doesn't.
    const bool dotted = expression.starts_with('.');
    auto names = resolve(expression, dotted);
    if (!names) {
      return names.error();
    }
    if (endpoint == "_pit" && method == "POST") {
      return open_pit(*names, false);
    }
    if (endpoint == "_search" && id == "point_in_time" && method == "POST") {
      return open_pit(*names, true);
    }
    if (endpoint == "_async_search" && method == "POST") {
      return submit_async(*names);
    }
    if (endpoint == "_search") {
      return search(*names, false);
    }
    if (endpoint == "_count") {
      return search(*names, true);
    }
    // Only PUT and POST change the mapping; other methods fall through to the branch below, which
    // reads it. Definitions are merged by field: a field sent again is replaced, and fields not
    // mentioned stay as they are.
    if (endpoint == "_mapping" && (method == "PUT" || method == "POST")) {
      for (const auto& name : *names) {
        if (const auto* properties = member(body_, "properties");
            properties && properties->is_object()) {
          auto& mapped = state_.indices.at(name).mappings["properties"].as_object();
          for (const auto& [field, definition] : properties->as_object()) {
            mapped[field] = definition;
          }
        }
      }
      return ok(json::object{{"acknowledged", true}});
    }
    if (endpoint == "_mapping") {
      json::object out;
      for (const auto& name : *names) {
        out[name] = json::object{{"mappings", state_.indices.at(name).mappings}};
      }
      return ok(std::move(out));
    }
    if (endpoint == "_settings") {
      json::object out;
      for (const auto& name : *names) {
        out[name] = json::object{{"settings", settings_of(name)}};
      }
      return ok(std::move(out));
    }
    if (endpoint == "_alias" || endpoint == "_aliases") {
      // True when the expression can be read as an alias name: no leading underscore, no star and
      // no index called that. If "current" is an alias of "logs-1", the answer is keyed by
      // "logs-1" and lists only "current", while asking for "logs-1" lists all of its aliases.
      const bool named = !expression.starts_with('_') &&
                         expression.find('*') == std::string::npos &&
                         !state_.indices.contains(expression);
      json::object out;
      for (const auto& name : *names) {
        out[name] = json::object{{"aliases", aliases_of(name, named ? expression : "")}};
      }
      return ok(std::move(out));
    }
    if (endpoint == "_field_caps") {
      return field_caps(*names);
    }
    if (endpoint == "_validate") {
      return validate(*names);
    }
    if (endpoint == "_delete_by_query" || endpoint == "_update_by_query") {
      return by_query(*names, endpoint == "_update_by_query");
    }
    if (endpoint == "_refresh") {
      return ok(json::object{{"_shards", shards()}});
    }
    return unknown();
  }

  // The body's "query" comes first, then the "q" parameter wrapped as a query_string query, and
  // with neither every document matches. Search, count, validate and the by-query endpoints share
  // this choice.
  json::value query() const {
    if (const auto* query = member(body_, "query")) {
      return *query;
    }
    if (const auto q = target_.params.find("q"); q != target_.params.end()) {
      return json::object{{"query_string", json::object{{"query", q->second}}}};
    }
    return json::object{{"match_all", json::object{}}};
  }

  // `source` points into the documents of the index and is not a copy, so a hit is usable only
  // while those documents stay unchanged. sort_values remains empty until search fills it with one
  // value for each sort key.
  struct Hit {
    std::string index;
    std::string id;
    const json::object* source;
    std::size_t position;
    json::array sort_values;
  };

  std::vector<Hit> matching(const std::vector<std::string>& names, const json::value& q) const {
    std::vector<Hit> hits;
    std::size_t position = 0;
    for (const auto& name : names) {
      const Index& index = state_.indices.at(name);
      const auto types = es_standin::field_types(index.mappings);
      for (const auto& [id, source] : index.docs) {
        if (es_standin::matches(q, source, id, types)) {
          hits.push_back(Hit{name, id, &source, position, {}});
        }
        // Counts every document, matching or not, across all the indices in order. If the first
        // index holds 3 documents, the first document of the second one has position 3. Sorting by
        // "_doc" uses this number.
        ++position;
      }
    }
    return hits;
  }

  // Search contexts

  Reply missing_context(std::string_view id) const {
    return es_standin::error_reply(404, "search_context_missing_exception",
                                   "No search context found for id [" + std::string(id) + "]");
  }

  std::string param(std::string_view name) const {
    const auto found = target_.params.find(std::string(name));
    return found == target_.params.end() ? std::string() : found->second;
  }

  // The context of `id` when it is of `kind`.
  EsStandInContext* context(const std::string& id, std::string_view kind) {
    const auto found = state_.contexts.find(id);
    // An unknown id and an id of another kind give the same null, so a point-in-time id sent to
    // the scroll endpoint is answered as a missing context.
    return found == state_.contexts.end() || found->second.kind != kind ? nullptr : &found->second;
  }

  // The context keeps only the first resolved name, and that is the index a later search with this
  // id runs on. The flag chooses between the two reply shapes, "id" alone or "pit_id" with shards
  // and a creation time.
  Reply open_pit(const std::vector<std::string>& names, bool opensearch_shape) {
    const std::string id = state_.new_context("pit", names.empty() ? "" : names.front());
    state_.contexts[id].keep_alive = param("keep_alive");
    if (opensearch_shape) {
      return ok(json::object{{"pit_id", id}, {"_shards", shards()}, {"creation_time", 0}});
    }
    return ok(json::object{{"id", id}});
  }

  Reply continue_scroll(const std::vector<std::string>& seg) {
    std::string id = seg.size() > 2 ? seg[2] : param("scroll_id");
    // A scroll id in the body overrides one from the path or the parameter.
    if (const auto* value = member(body_, "scroll_id"); value != nullptr && value->is_string()) {
      id = value->get_string();
    }
    EsStandInContext* scroll = context(id, "scroll");
    if (scroll == nullptr) {
      return missing_context(id);
    }
    if (const auto* keep = member(body_, "scroll"); keep != nullptr && keep->is_string()) {
      scroll->keep_alive = keep->get_string();
    }
    json::array hits;
    const auto found = state_.indices.find(scroll->index);
    const std::size_t total = found == state_.indices.end() ? 0 : found->second.docs.size();
    // `served` is the offset of the next document to hand out. With 5 documents, a page of 2 and
    // served at 2, this call returns documents 2 and 3 and moves served to 4; the next returns
    // one, and after that the pages are empty. A deleted index gives a total of 0, so `found` is
    // never dereferenced at the end of the map.
    for (std::size_t i = scroll->served; i < total && hits.size() < scroll->page; ++i) {
      const auto& [doc_id, source] = found->second.docs[i];
      hits.push_back(json::object{
          {"_index", scroll->index}, {"_id", doc_id}, {"_score", 1.0}, {"_source", source}});
    }
    scroll->served += hits.size();
    return ok(json::object{{"_scroll_id", id},
                           {"took", 1},
                           {"timed_out", false},
                           {"_shards", shards()},
                           {"hits", json::object{{"total", total}, {"hits", std::move(hits)}}}});
  }

  // The search runs to its end right here, so the reply is already complete and never marked as
  // running. If it fails, its error is returned as it is and no context is made.
  Reply submit_async(const std::vector<std::string>& names) {
    Reply searched = search(names, false);
    if (searched.status != 200) {
      return searched;
    }
    const std::string id = state_.new_context("async", names.empty() ? "" : names.front());
    state_.contexts[id].keep_alive = param("keep_alive");
    // The body is copied into the stored results first, because the reply below moves it away.
    // async_result later answers from this copy.
    state_.async_results[id] = searched.body;
    return ok(json::object{{"id", id},
                           {"is_partial", false},
                           {"is_running", false},
                           {"response", std::move(searched.body)}});
  }

  // Takes both "_async_search/<id>" and "_async_search/status/<id>"; answer() has already made
  // sure of at least two segments. The status form leaves out the stored response and gives a
  // completion status instead.
  Reply async_result(const std::vector<std::string>& seg) {
    const bool status = seg.size() == 3 && seg[1] == "status";
    const std::string& id = status ? seg[2] : seg[1];
    EsStandInContext* async = context(id, "async");
    if (async == nullptr || request_.method != "GET") {
      return es_standin::error_reply(404, "resource_not_found_exception", id);
    }
    if (const std::string keep = param("keep_alive"); !keep.empty()) {
      async->keep_alive = keep;
    }
    json::object answer{{"id", id}, {"is_partial", false}, {"is_running", false}};
    if (status) {
      answer["completion_status"] = 200;
    } else {
      answer["response"] = state_.async_results[id];
    }
    return ok(std::move(answer));
  }

  Reply search(const std::vector<std::string>& listed_names, bool count_only) {
    std::vector<std::string> names = listed_names;
    std::string pit_id;
    // A point in time replaces the indices from the path with the one its context was opened on.
    // It also renews keep_alive when the request sends one. Counting ignores it.
    if (const auto* pit = member(body_, "pit"); pit != nullptr && !count_only) {
      const auto* id = member(*pit, "id");
      pit_id = id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
      EsStandInContext* open = context(pit_id, "pit");
      if (open == nullptr) {
        return missing_context(pit_id);
      }
      if (const auto* keep = member(*pit, "keep_alive"); keep != nullptr && keep->is_string()) {
        open->keep_alive = keep->get_string();
      }
      names = {open->index};
    }
    const json::value q = query();
    // Matching and the sorting below run inside this block so that a QueryError becomes a 400
    // reply instead of leaving the handler.
    try {
      std::vector<Hit> hits = matching(names, q);
      if (count_only) {
        return ok(json::object{{"count", hits.size()}, {"_shards", shards()}});
      }
      const std::uint64_t size = number_param(body_, target_, "size", 10);
      const std::uint64_t from = number_param(body_, target_, "from", 0);
      // The limit itself is still allowed: from 9990 with size 10 makes 10000 and passes, while
      // from 9991 makes 10001 and is refused.
      if (from + size > max_result_window) {
        return es_standin::error_reply(
            400, "illegal_argument_exception",
            "Result window is too large, from + size must be less than or equal to: [10000] but "
            "was [" +
                std::to_string(from + size) + "].");
      }
      const auto* sort = member(body_, "sort");
      // Becomes true once a sort key is a real field and not "_score" or "_doc". Scores are then
      // reported as null, both in each hit and in max_score.
      bool by_field = false;
      if (sort != nullptr) {
        FieldMap types;
        for (const auto& name : names) {
          auto more = es_standin::field_types(state_.indices.at(name).mappings);
          types.insert(more.begin(), more.end());
        }
        const auto keys = es_standin::sort_keys(*sort, types, names.empty() ? "" : names[0]);
        // Each hit gets exactly one value for each key, in key order, because the comparison below
        // reads sort_values[k] beside keys[k]. A new kind of key must also add a value.
        for (auto& hit : hits) {
          for (const auto& key : keys) {
            if (key.field == "_score") {
              hit.sort_values.emplace_back(1.0);
            } else if (key.field == "_doc") {
              hit.sort_values.emplace_back(hit.position);
            } else {
              by_field = true;
              hit.sort_values.push_back(es_standin::field_value(*hit.source, key.field, types));
            }
          }
        }
        // The sort is stable, so hits that tie on every key keep the order in which matching()
        // found them, and paging through ties gives repeatable results.
        std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
          for (std::size_t k = 0; k < keys.size(); ++k) {
            int order = es_standin::compare_values(a.sort_values[k], b.sort_values[k]);
            // A descending key reverses the comparison only when both values are present. A
            // missing value therefore lands on the same side in either direction.
            const bool either_missing = a.sort_values[k].is_null() || b.sort_values[k].is_null();
            if (keys[k].descending && !either_missing) {
              order = -order;
            }
            if (order != 0) {
              return order < 0;
            }
          }
          return false;
        });
      }
      json::array listed;
      // `from` may lie beyond the last hit, which gives an empty page. With 5 hits, from 2 and
      // size 2, the hits at 2 and 3 are listed, while the total still reports 5.
      for (std::size_t i = from; i < hits.size() && i < from + size; ++i) {
        json::object hit{{"_index", hits[i].index},
                         {"_id", hits[i].id},
                         {"_score", by_field ? json::value(nullptr) : json::value(1.0)},
                         {"_source", *hits[i].source}};
        if (sort != nullptr) {
          hit["sort"] = hits[i].sort_values;
        }
        listed.push_back(std::move(hit));
      }
      json::object outer;
      if (auto total = total_hits(hits.size())) {
        outer["total"] = std::move(*total);
      }
      outer["max_score"] = hits.empty() || by_field ? json::value(nullptr) : json::value(1.0);
      // Read before `listed` is moved into the reply, since the scroll context below needs the
      // count afterwards.
      const std::size_t handed = listed.size();
      outer["hits"] = std::move(listed);
      json::object answer{
          {"took", 3}, {"timed_out", false}, {"_shards", shards()}, {"hits", std::move(outer)}};
      if (!pit_id.empty()) {
        answer["pit_id"] = pit_id;
      }
      if (const std::string keep = param("scroll"); !keep.empty() && !names.empty()) {
        const std::string id = state_.new_context("scroll", names.front());
        state_.contexts[id].keep_alive = keep;
        // The scroll starts after the page returned here: from 0 with 2 hits handed out stores 2,
        // and continue_scroll goes on from there with the same page size.
        state_.contexts[id].served = from + handed;
        state_.contexts[id].page = size;
        answer["_scroll_id"] = id;
      }
      return ok(std::move(answer));
    } catch (const QueryError& error) {
      return es_standin::error_reply(400, "illegal_argument_exception", error.what());
    }
  }

  // With track_total_hits false the result is empty and search leaves "total" out. True removes
  // the limit, a number sets it, and otherwise it is 10000. For 12000 hits the default gives value
  // 10000 with "gte", and true gives 12000 with "eq". A count equal to the limit is still exact.
  std::optional<json::value> total_hits(std::size_t count) const {
    const auto* track = member(body_, "track_total_hits");
    std::uint64_t limit = max_result_window;
    if (track != nullptr && track->is_bool()) {
      if (!track->get_bool()) {
        return std::nullopt;
      }
      limit = UINT64_MAX;
    } else if (track != nullptr && track->is_number()) {
      limit = track->to_number<std::uint64_t>();
    }
    const bool exact = count <= limit;
    return json::object{{"value", exact ? count : limit}, {"relation", exact ? "eq" : "gte"}};
  }

  Reply field_caps(const std::vector<std::string>& names) const {
    json::object fields;
    fields["_id"] = json::object{{"_id", json::object{{"type", "_id"}, {"metadata_field", true}}}};
    fields["_index"] =
        json::object{{"_index", json::object{{"type", "_index"}, {"metadata_field", true}}}};
    for (const auto& name : names) {
      for (const auto& [field, type] : es_standin::field_types(state_.indices.at(name).mappings)) {
        // Indexing creates a null entry for a new field, which the next step turns into an object.
        // Entries are keyed by type below the field, so a field that is "text" in one index and
        // "keyword" in another ends up with both.
        json::value& slot = fields[field];
        if (!slot.is_object()) {
          slot = json::object{};
        }
        slot.as_object()[type] = json::object{{"type", type},
                                              {"metadata_field", false},
                                              {"searchable", type != "object"},
                                              {"aggregatable", type != "text" && type != "object"}};
      }
    }
    json::array indices(names.begin(), names.end());
    return ok(json::object{{"indices", std::move(indices)}, {"fields", std::move(fields)}});
  }

  // Tries the query on an empty document in each index, only to see whether it throws a
  // QueryError; the match result is not used. The first failure ends the loop, adds its own
  // explanation after those already collected and sets "valid" to false. The reply status is 200
  // either way.
  Reply validate(const std::vector<std::string>& names) const {
    const json::value q = query();
    json::array explanations;
    bool valid = true;
    try {
      for (const auto& name : names) {
        const Index& index = state_.indices.at(name);
        const auto types = es_standin::field_types(index.mappings);
        const json::object empty;
        es_standin::matches(q, empty, "", types);
        explanations.push_back(
            json::object{{"index", name}, {"valid", true}, {"explanation", json::serialize(q)}});
      }
    } catch (const QueryError& error) {
      valid = false;
      explanations.push_back(json::object{{"valid", false}, {"error", error.what()}});
    }
    return ok(json::object{
        {"_shards", shards()}, {"valid", valid}, {"explanations", std::move(explanations)}});
  }

  Reply by_query(const std::vector<std::string>& names, bool update) {
    const json::value q = query();
    std::string script;
    if (const auto* script_member = member(body_, "script")) {
      // The script may be a plain string or an object that holds the text under "source".
      const auto* source =
          script_member->is_string() ? script_member : member(*script_member, "source");
      if (source != nullptr && source->is_string()) {
        script = std::string(source->get_string());
      }
    }
    std::uint64_t touched = 0;
    try {
      for (const auto& name : names) {
        Index& index = state_.indices.at(name);
        const auto types = es_standin::field_types(index.mappings);
        // Erasing invalidates the iterator, so a deletion continues from the one erase() returns,
        // and only the other two branches step forward. An extra increment after a deletion would
        // skip a document.
        for (auto it = index.docs.begin(); it != index.docs.end();) {
          if (!es_standin::matches(q, it->second, it->first, types)) {
            ++it;
            continue;
          }
          ++touched;
          if (update) {
            es_standin::apply_script(script, it->second);
            ++it;
          } else {
            it = index.docs.erase(it);
          }
        }
      }
    } catch (const QueryError& error) {
      return es_standin::error_reply(400, "illegal_argument_exception", error.what());
    }
    json::object out{{"took", 2}, {"timed_out", false}, {"total", touched}};
    out[update ? "updated" : "deleted"] = touched;
    out["batches"] = 1;
    out["version_conflicts"] = 0;
    out["noops"] = 0;
    out["failures"] = json::array{};
    return ok(std::move(out));
  }

  // One document action; the answer and whether it changed anything.
  json::object write_document(const std::string& index_name, const std::string& action,
                              std::string id, const json::value& source, unsigned& status) {
    // Indexing the map creates the index when it doesn't exist, which is how a write to a new name
    // succeeds. Callers that want a 404 must check before calling, as document() does for DELETE.
    Index& index = state_.indices[index_name];
    if (id.empty()) {
      // An empty id stands for "choose one": the counter belongs to the index and moves on with
      // each use, so successive documents get different numbers.
      id = "auto-" + std::to_string(index.next_id++);
    }
    json::object* existing = index.find(id);
    std::string result;
    if (action == "delete") {
      if (existing == nullptr) {
        status = 404;
        result = "not_found";
      } else {
        std::erase_if(index.docs, [&](const auto& doc) { return doc.first == id; });
        status = 200;
        result = "deleted";
      }
    } else if (action == "create" && existing != nullptr) {
      status = 409;
      return es_standin::error_reply(409, "version_conflict_engine_exception",
                                     "[" + id + "]: version conflict, document already exists")
          .body.as_object();
    } else if (action == "update") {
      if (existing == nullptr) {
        status = 404;
        return es_standin::error_reply(404, "document_missing_exception",
                                       "[" + id + "]: document missing")
            .body.as_object();
      }
      const auto* doc = member(source, "doc");
      json::object merged = *existing;
      // The merge goes only one level deep. With {"a":1,"b":{"x":1}} stored and a doc of
      // {"b":{"y":2}}, the result is {"a":1,"b":{"y":2}}: "b" is replaced as a whole.
      if (doc != nullptr && doc->is_object()) {
        for (const auto& [field, value] : doc->as_object()) {
          merged[field] = value;
        }
      }
      status = 200;
      // Compared before the stored document is overwritten; afterwards the two would be equal and
      // every update would report "noop". This is why the merge works on a copy.
      result = merged == *existing ? "noop" : "updated";
      es_standin::grow_mapping(index.mappings, merged);
      *existing = std::move(merged);
    } else {
      // Reached by "index" and by "create" on a free id. A request without a body arrives here
      // with a null source and gets the 400.
      if (!source.is_object()) {
        status = 400;
        return es_standin::error_reply(400, "mapper_parsing_exception", "failed to parse")
            .body.as_object();
      }
      // The mapping grows with the fields of the document, so that later lookups through
      // field_types can take them into account. Unlike "update", this branch replaces an existing
      // document completely.
      es_standin::grow_mapping(index.mappings, source.as_object());
      if (existing != nullptr) {
        *existing = source.as_object();
        status = 200;
        result = "updated";
      } else {
        index.docs.emplace_back(id, source.as_object());
        status = 201;
        result = "created";
      }
    }
    // The status is given both here and through the output parameter: bulk() leaves it in each
    // item, while document() removes it and uses the parameter as the status of the reply.
    return json::object{{"_index", index_name}, {"_id", id},           {"_version", 1},
                        {"result", result},     {"_shards", shards()}, {"status", status}};
  }

  Reply document(const std::string& index_name, const std::string& endpoint, const std::string& id,
                 const std::string& method) {
    // Reads are answered before write_document is involved, so looking for a document never
    // creates an index. A missing index and a missing document both give 404, but with different
    // bodies.
    if (endpoint == "_doc" && (method == "GET" || method == "HEAD")) {
      if (!state_.indices.contains(index_name)) {
        return missing_index(index_name);
      }
      const json::object* found = state_.indices.at(index_name).find(id);
      if (found == nullptr) {
        return ok(json::object{{"_index", index_name}, {"_id", id}, {"found", false}}, 404);
      }
      return ok(json::object{{"_index", index_name},
                             {"_id", id},
                             {"_version", 1},
                             {"found", true},
                             {"_source", *found}});
    }
    std::string action = "index";
    if (method == "DELETE") {
      action = "delete";
      if (!state_.indices.contains(index_name)) {
        return missing_index(index_name);
      }
    } else if (endpoint == "_create") {
      action = "create";
    } else if (endpoint == "_update") {
      action = "update";
    }
    unsigned status = 200;
    json::object answer = write_document(index_name, action, id, body_, status);
    answer.erase("status");
    return ok(std::move(answer), status);
  }

  Reply bulk(const std::string& default_index) {
    // All lines are parsed before the first action runs, so a line that isn't valid JSON rejects
    // the request while the data is still untouched.
    std::vector<json::value> lines;
    std::string_view rest = request_.body;
    while (!rest.empty()) {
      const std::size_t lf = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, lf);
      rest = lf == rest.size() ? std::string_view() : rest.substr(lf + 1);
      // Blank lines, including one left by a carriage return, are dropped before the lines are
      // paired. The number in the malformed-action message therefore counts only the lines that
      // were kept.
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
        continue;
      }
      boost::system::error_code error;
      lines.push_back(json::parse(line, error));
      if (error) {
        return es_standin::error_reply(400, "x_content_parse_exception", "malformed bulk line");
      }
    }
    json::array items;
    bool errors = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].is_object() || lines[i].as_object().size() != 1) {
        return es_standin::error_reply(400, "illegal_argument_exception",
                                       "Malformed action/metadata line [" + std::to_string(i + 1) +
                                           "]");
      }
      // These refer into `lines`, not to copies. They stay valid when i advances to the source
      // line below, because the vector isn't changed during this loop.
      const auto& [action, meta] = *lines[i].as_object().begin();
      const auto* index = member(meta, "_index");
      const auto* id = member(meta, "_id");
      const std::string index_name =
          index != nullptr && index->is_string() ? std::string(index->get_string()) : default_index;
      const std::string doc_id =
          id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
      json::value source = nullptr;
      // Every action except "delete" takes the next line as its source and moves i past it. With
      // an index action, its source and then a delete, i handles 0 and 1 together and then 2
      // alone. An action on the last line keeps a null source.
      if (action != "delete" && i + 1 < lines.size()) {
        source = lines[++i];
      }
      unsigned status = 200;
      json::object item = write_document(index_name, std::string(action), doc_id, source, status);
      // Deleting a document that isn't there reports 404 in its item but doesn't set the overall
      // flag. Failed items don't stop the loop, and the reply itself still has status 200.
      errors = errors || (status >= 400 && action != "delete");
      items.push_back(json::object{{action, std::move(item)}});
    }
    return ok(json::object{{"took", 5}, {"errors", errors}, {"items", std::move(items)}});
  }

  EsStandIn::State& state_;
  // Held by reference, so the request must outlive the router; route() ensures this by using the
  // router only within its own call.
  const EsStandInRequest& request_;
  Target target_;
  json::value body_;
};

} // namespace

// The lock covers the whole request, including building the reply. Handlers keep pointers into the
// stored documents and contexts while they work, and another request changing the state in between
// could leave those dangling.
Reply EsStandIn::State::route(const EsStandInRequest& request) {
  std::lock_guard lock(mutex);
  Router router(*this, request);
  return router.answer();
}

} // namespace lanternix::testing
