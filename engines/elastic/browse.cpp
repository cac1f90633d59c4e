/*
 * Turns listing and search requests into Elasticsearch calls and reshapes the JSON answers into
 * rows, hits and console texts. A search first fetches the index's field types, because the filter
 * clauses and the sort column are chosen from them, and then builds its body and sends it. The
 * delete and update builders take the same first step and reuse the same query builder, but they
 * return texts and send no write. Transport errors and error statuses are passed to the caller,
 * except that a 404 on the index list or the field types counts as empty.
 */
#include "engines/elastic/browse.hpp"

#include "engines/elastic/read_routes.hpp"
#include "engines/elastic/reply_read.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Matches the server's default limit on the result window; a larger page would be refused on an
// index with default settings.
constexpr std::uint64_t max_search_size = 10000;
constexpr std::string_view keyword_suffix = ".keyword";

// Gives the sort array of a search. Without a chosen column the best score comes first; in both
// cases index order (_doc) breaks ties.
json::array search_sort(const EsSearchRequest& request, const FieldTypes& types) {
  json::object by_doc{{"_doc", json::object{{"order", "asc"}}}};
  if (!request.sort) {
    return json::array{json::object{{"_score", json::object{{"order", "desc"}}}}, by_doc};
  }
  const auto& [field, descending] = *request.sort;
  std::string sorted = field;
  const auto type = types.find(field);
  // Text fields cannot normally be sorted on, so the keyword sub-field takes over when the index
  // has one: title becomes title.keyword if both are known and title is text. Without that
  // sub-field the name is sent as given and the server decides.
  if (type != types.end() && type->second == "text" &&
      types.contains(field + std::string(keyword_suffix))) {
    sorted += keyword_suffix;
  }
  json::object order;
  order[sorted] = json::object{{"order", descending ? "desc" : "asc"}};
  return json::array{order, by_doc};
}

// Cuts a hit down to the five keys the caller reads. A key the server left out, such as sort, is
// still written, as null, so each hit has the same shape.
json::object search_hit(const json::value& hit) {
  json::object out;
  for (const char* key : {"_index", "_id", "_score", "_source", "sort"}) {
    out[key] = es_member_or_null(hit, key);
  }
  return out;
}

// The request line and pretty body of a console request.
std::string console_text(std::string_view method, std::string_view path, const json::value& body) {
  return std::string(method) + " " + std::string(path) + "\n" + es_pretty_json(body);
}

} // namespace

// A blank pattern drops the path segment and so asks for every index. The pattern is encoded as
// one path segment, which keeps its characters from altering the rest of the URL.
asio::awaitable<EngineResult<std::vector<json::object>>> es_indices_list(EsClient client,
                                                                         std::string pattern) {
  const std::string_view trimmed = trim_white_space(pattern);
  const std::string segment = trimmed.empty() ? "" : "/" + es_path_encode(trimmed);
  const std::string path = "/_cat/indices" + segment +
                           "?format=json&h=index,health,status,docs.count,store.size&s=index";
  auto response = co_await es_read(client, es_call("GET", path));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  std::vector<json::object> rows;
  // This has to come before es_check_status, which would turn the 404 of a pattern without matches
  // into a query error.
  if (response->status == 404) {
    co_return rows;
  }
  if (auto checked = es_check_status(*response); !checked) {
    co_return std::unexpected(checked.error());
  }
  if (!response->json || !response->json->is_array()) {
    co_return rows;
  }
  // Only the first character of the whole pattern counts: .kib* keeps the dot names, while
  // logs*,.kib* drops them. A row without a readable index name is kept either way.
  const bool hidden_too = trimmed.starts_with('.');
  for (auto& element : response->json->as_array()) {
    if (!element.is_object()) {
      continue;
    }
    const auto name = es_text_member(element, "index");
    if (!hidden_too && name && name->starts_with('.')) {
      continue;
    }
    rows.push_back(std::move(element.as_object()));
  }
  co_return rows;
}

// Unlike the index list, a 404 here is reported as an error. A row missing either name is skipped,
// since half a pair is of no use.
asio::awaitable<EngineResult<std::vector<EsAlias>>> es_aliases(EsClient client) {
  auto response =
      co_await es_read(client, es_call("GET", "/_cat/aliases?format=json&h=alias,index"));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  if (auto checked = es_check_status(*response); !checked) {
    co_return std::unexpected(checked.error());
  }
  std::vector<EsAlias> pairs;
  if (!response->json || !response->json->is_array()) {
    co_return pairs;
  }
  for (const auto& element : response->json->as_array()) {
    const auto alias = es_text_member(element, "alias");
    const auto index = es_text_member(element, "index");
    if (!alias || !index || alias->starts_with('.')) {
      continue;
    }
    pairs.push_back(EsAlias{std::string(*alias), std::string(*index)});
  }
  co_return pairs;
}

// The answer is keyed by index name, with the alias names as the keys of each entry's aliases
// object. An alias shared by two indices is therefore collected twice; callers that need unique
// names must remove repeats.
std::vector<std::string> collect_alias_names(const json::value& answer) {
  std::vector<std::string> names;
  if (!answer.is_object()) {
    return names;
  }
  for (const auto& entry : answer.as_object()) {
    const auto* aliases = es_member(entry.value(), "aliases");
    if (aliases == nullptr || !aliases->is_object()) {
      continue;
    }
    for (const auto& alias : aliases->as_object()) {
      names.emplace_back(alias.key());
    }
  }
  return names;
}

// Walks the mapping depth first, with prefix carrying the dotted path of the parent: under user,
// the key name gives user.name. Rows are appended, so the caller's existing rows stay in front.
void es_flatten_mapping(std::string_view prefix, const json::value& properties, json::array& rows) {
  if (!properties.is_object()) {
    return;
  }
  for (const auto& entry : properties.as_object()) {
    const json::value& definition = entry.value();
    const std::string path = prefix.empty() ? std::string(entry.key())
                                            : std::string(prefix) + "." + std::string(entry.key());
    const auto* nested = es_member(definition, "properties");
    std::string type;
    if (auto named = es_text_member(definition, "type")) {
      type = std::string(*named);
    } else {
      // Mappings commonly omit the type of an object field, so the presence of sub-properties
      // stands in for it.
      type = nested != nullptr ? "object" : "unknown";
    }
    json::object row{{"path", path}, {"type", type}};
    if (auto dims = es_non_negative(es_member(definition, "dims"))) {
      row["dims"] = *dims;
    }
    if (auto similarity = es_text_member(definition, "similarity")) {
      row["similarity"] = *similarity;
    }
    rows.push_back(std::move(row));
    // Recursing before the multi-fields are read keeps a field's own sub-tree directly below its
    // row. The end of the recursion is a definition without properties.
    if (nested != nullptr) {
      es_flatten_mapping(path, *nested, rows);
    }
    const auto* fields = es_member(definition, "fields");
    if (fields == nullptr || !fields->is_object()) {
      continue;
    }
    for (const auto& sub : fields->as_object()) {
      rows.push_back(json::object{
          {"path", path + "." + std::string(sub.key())},
          {"type", std::string(es_text_member(sub.value(), "type").value_or("unknown"))},
          {"multiField", true}});
    }
  }
}

// Servers report the total either as a bare number or as an object with a value member, and both
// are read here. A missing total gives none, which es_build_search shows as 0.
std::optional<std::uint64_t> es_total_hits(const json::value& answer) {
  const auto* hits = es_member(answer, "hits");
  const auto* total = hits != nullptr ? es_member(*hits, "total") : nullptr;
  if (total == nullptr) {
    return std::nullopt;
  }
  if (total->is_object()) {
    return es_non_negative(es_member(*total, "value"));
  }
  return es_non_negative(total);
}

asio::awaitable<EngineResult<FieldTypes>> es_field_types(EsClient client, std::string index) {
  const std::string path = "/" + es_path_encode(index) + "/_field_caps?fields=*";
  auto response = co_await es_read(client, es_call("GET", path));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  FieldTypes types;
  // An unknown index gives no types rather than an error. A search then goes on to its own
  // request, and a 404 there is what reaches the user as a query error.
  if (response->status == 404) {
    co_return types;
  }
  if (auto checked = es_check_status(*response); !checked) {
    co_return std::unexpected(checked.error());
  }
  const auto* fields = response->json ? es_member(*response->json, "fields") : nullptr;
  if (fields == nullptr || !fields->is_object()) {
    co_return types;
  }
  for (const auto& entry : fields->as_object()) {
    const std::string_view name = entry.key();
    // Filters on names dropped here, such as _id, are later treated as unknown fields and sent as
    // match_phrase.
    if (name.starts_with('_')) {
      continue;
    }
    std::string type;
    // The keys of a field's entry are its types. When indices behind one pattern disagree, the
    // first type in the answer is taken; an empty entry leaves an empty type, which filters treat
    // as an exact-match field.
    if (entry.value().is_object() && !entry.value().as_object().empty()) {
      type = std::string(entry.value().as_object().begin()->key());
    }
    if (type == "object" || type == "nested") {
      continue;
    }
    types.emplace(std::string(name), std::move(type));
  }
  co_return types;
}

// An analysed field has to be matched by phrase, because term compares the raw value with single
// tokens. For example, the value New York on a text field becomes match_phrase, while 200 on a
// long field becomes term. The field name is trimmed only for the blank check and is sent as
// written.
std::optional<json::value> es_filter_clause(const std::pair<std::string, std::string>& filter,
                                            const FieldTypes& types) {
  const auto& [field, value] = filter;
  if (trim_white_space(field).empty()) {
    return std::nullopt;
  }
  const auto type = types.find(field);
  const bool phrase =
      type == types.end() || type->second == "text" || type->second == "match_only_text";
  json::object inner;
  inner[field] = value;
  json::object clause;
  clause[phrase ? "match_phrase" : "term"] = std::move(inner);
  return json::value(std::move(clause));
}

// Hides the duplicate that a text field's keyword sub-field would make in the field list. The bare
// name .keyword is listed, since nothing precedes the suffix to look up.
bool es_listed_field(std::string_view name, const FieldTypes& types) {
  if (name.size() <= keyword_suffix.size() || !name.ends_with(keyword_suffix)) {
    return true;
  }
  const auto base = types.find(std::string(name.substr(0, name.size() - keyword_suffix.size())));
  return base == types.end() || base->second != "text";
}

// The typed text goes into must, where it contributes to the score, and the field filters into
// filter, where they narrow the result without changing it. With AND as default operator, red car
// needs both words; lenient lets fields ignore a value that does not fit their type. The bulk
// writes use this query too, so a change here also changes which documents they touch.
json::value es_search_query(const EsSearchRequest& request, const FieldTypes& types) {
  json::array must;
  const std::string_view text = trim_white_space(request.text);
  if (!text.empty()) {
    must.push_back(json::object{
        {"query_string",
         json::object{{"query", text}, {"default_operator", "AND"}, {"lenient", true}}}});
  } else {
    must.push_back(json::object{{"match_all", json::object{}}});
  }
  json::array filter;
  for (const auto& entry : request.filters) {
    if (auto clause = es_filter_clause(entry, types)) {
      filter.push_back(std::move(*clause));
    }
  }
  return json::object{
      {"bool", json::object{{"must", std::move(must)}, {"filter", std::move(filter)}}}};
}

std::string es_search_index(const EsSearchRequest& request) {
  const std::string_view trimmed = trim_white_space(request.index);
  return trimmed.empty() ? std::string("_all") : std::string(trimmed);
}

json::object es_search_body(const EsSearchRequest& request, const FieldTypes& types) {
  json::object body;
  body["query"] = es_search_query(request, types);
  // A size of 0 becomes 1 and a size of 50000 becomes 10000.
  body["size"] = request.size == 0 ? 1 : std::min(request.size, max_search_size);
  // Without this the server may stop counting at its default threshold and report a lower bound as
  // the total.
  body["track_total_hits"] = true;
  if (request.from != 0) {
    body["from"] = request.from;
  }
  body["sort"] = search_sort(request, types);
  return body;
}

// Runs the two requests in order and joins their answers into one object. An error from either
// ends the search, so no partial result is returned.
asio::awaitable<EngineResult<json::object>> es_build_search(EsClient client,
                                                            EsSearchRequest request) {
  const std::string index = es_search_index(request);
  auto types = co_await es_field_types(client, index);
  if (!types) {
    co_return std::unexpected(types.error());
  }
  // The same value is sent and later printed in the statement, so the console text shown to the
  // user is the request that ran.
  const json::value body = es_search_body(request, *types);
  const std::string path = "/" + es_path_encode(index) + "/_search";
  auto response = co_await es_read(client, es_call("POST", path, body));
  if (!response) {
    co_return std::unexpected(response.error());
  }
  if (auto checked = es_check_status(*response); !checked) {
    co_return std::unexpected(checked.error());
  }
  // A reply without JSON is read as null, which then yields no hits, a total of 0 and a null took.
  const json::value answer = response->json.value_or(json::value(nullptr));
  json::array hits;
  const auto* outer = es_member(answer, "hits");
  const auto* list = outer != nullptr ? es_member(*outer, "hits") : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& hit : list->as_array()) {
      hits.push_back(search_hit(hit));
    }
  }
  json::array fields;
  for (const auto& [name, type] : *types) {
    if (es_listed_field(name, *types)) {
      fields.emplace_back(name);
    }
  }
  json::object result;
  result["total"] = es_total_hits(answer).value_or(0);
  result["took"] = es_member_or_null(answer, "took");
  result["hits"] = std::move(hits);
  result["fields"] = std::move(fields);
  result["statement"] = console_text("POST", path, body);
  co_return result;
}

// Sends only the field types request; the delete itself is left to whoever runs the returned
// statement. The request's sort, size and from are not carried over, so the statement covers every
// match and not just the page on display.
asio::awaitable<EngineResult<EsMatchingWrite>> es_delete_matching(EsClient client,
                                                                  EsSearchRequest request) {
  const std::string index = es_search_index(request);
  auto types = co_await es_field_types(client, index);
  if (!types) {
    co_return std::unexpected(types.error());
  }
  const json::value query = json::object{{"query", es_search_query(request, *types)}};
  const std::string target = "/" + es_path_encode(index);
  EsMatchingWrite write;
  write.statement = console_text("POST", target + "/_delete_by_query", query);
  write.count_statement = console_text("GET", target + "/_count", query);
  co_return write;
}

asio::awaitable<EngineResult<EsMatchingWrite>>
es_update_matching(EsClient client, EsSearchRequest request, std::string script) {
  // The view points into script, which lives in the coroutine frame, so it stays valid across the
  // await below. A blank script is refused before any request is sent.
  const std::string_view source = trim_white_space(script);
  if (source.empty()) {
    co_return std::unexpected(parse_error("empty script"));
  }
  const std::string index = es_search_index(request);
  auto types = co_await es_field_types(client, index);
  if (!types) {
    co_return std::unexpected(types.error());
  }
  const json::value query = es_search_query(request, *types);
  const json::value body = json::object{
      {"query", query}, {"script", json::object{{"source", source}, {"lang", "painless"}}}};
  const std::string target = "/" + es_path_encode(index);
  EsMatchingWrite write;
  // With conflicts=proceed the server counts documents that changed in the meantime and carries
  // on, instead of stopping at the first version conflict.
  write.statement = console_text("POST", target + "/_update_by_query?conflicts=proceed", body);
  // The count takes the bare query, because the script belongs to the update alone and does not
  // affect which documents match.
  write.count_statement = console_text("GET", target + "/_count", json::object{{"query", query}});
  co_return write;
}

} // namespace lanternix::engines
