#include "engines/elastic/read_routes.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>

namespace lanternix::engines {

namespace json = boost::json;

namespace {

// The methods of a route. GET also answers HEAD: the server hands a HEAD to the GET handler.
enum Methods : unsigned { get = 1, post = 2, get_post = get | post };

// What the lines of a multi-search body must be.
enum class Lines { none, searches, templates };

// How a route names a search context someone opened (see opened_ids.hpp): a scroll id in the
// body, the query or the path; the point in time of a search body (of each body line of a
// multi-search), or of a search template's inline source; an SQL cursor; an async search, SQL,
// ES|QL or EQL id as the last segment.
enum class Ids { none, scroll, pit, template_pit, cursor, last_segment };

// One read route. A shape's segments are literal names, or:
//   {name}  an index, alias, pattern, list or other name: not starting with "_", or one of the
//           selector words the server gives a meaning there ("_all", "_local", "_master")
//   {id}    any one segment (document ids, field names, scroll and search ids)
//   {names} zero or more {name} segments, last in a shape only
struct ReadRoute {
  std::string_view shape;
  Methods methods;
  Lines lines = Lines::none;
  std::string_view read_param = {}; // an acting parameter that only waits on this route
  Ids ids = Ids::none;
};

// The read routes of Elasticsearch 7 and 8 and OpenSearch 1 and 2 that the console, the
// browsing screens, explain and the write preview use. POST reads on _cat and _resolve too: the
// server has no POST route there and refuses the method.
constexpr auto read_routes = std::to_array<ReadRoute>({
    // The server, its indices and their documents
    {"/", get},
    {"/{name}", get},
    {"/{name}/_doc/{id}", get},
    {"/{name}/_source/{id}", get},
    {"/_mapping", get},
    {"/{name}/_mapping", get},
    {"/_mapping/field/{id}", get},
    {"/{name}/_mapping/field/{id}", get},
    {"/_settings", get},
    {"/_settings/{id}", get},
    {"/{name}/_settings", get},
    {"/{name}/_settings/{id}", get},
    {"/_alias", get},
    {"/_alias/{name}", get},
    {"/{name}/_alias", get},
    {"/{name}/_alias/{name}", get},
    {"/_aliases", get},
    {"/{name}/_aliases", get},
    {"/_stats/{names}", get},
    {"/{name}/_stats/{names}", get},
    {"/_segments", get},
    {"/{name}/_segments", get},
    {"/_recovery", get},
    {"/{name}/_recovery", get},
    {"/_shard_stores", get},
    {"/{name}/_shard_stores", get},
    {"/_template/{names}", get},
    {"/_index_template/{names}", get},
    {"/_component_template/{names}", get},
    {"/_data_stream/{names}", get},
    {"/_ingest/pipeline/{names}", get},
    {"/_scripts/{id}", get},
    // Searches and the other read endpoints
    {"/_search", get_post, Lines::none, {}, Ids::pit},
    {"/{name}/_search", get_post, Lines::none, {}, Ids::pit},
    {"/_search/template", get_post, Lines::none, {}, Ids::template_pit},
    {"/{name}/_search/template", get_post, Lines::none, {}, Ids::template_pit},
    {"/_search/scroll", get_post, Lines::none, {}, Ids::scroll},
    {"/_search/scroll/{id}", get_post, Lines::none, {}, Ids::scroll},
    {"/_msearch", get_post, Lines::searches, {}, Ids::pit},
    {"/{name}/_msearch", get_post, Lines::searches, {}, Ids::pit},
    {"/_msearch/template", get_post, Lines::templates, {}, Ids::template_pit},
    {"/{name}/_msearch/template", get_post, Lines::templates, {}, Ids::template_pit},
    {"/_count", get_post},
    {"/{name}/_count", get_post},
    {"/_field_caps", get_post},
    {"/{name}/_field_caps", get_post},
    {"/_validate/query", get_post},
    {"/{name}/_validate/query", get_post},
    {"/{name}/_explain/{id}", get_post},
    {"/{name}/_termvectors", get_post},
    {"/{name}/_termvectors/{id}", get_post},
    {"/_mtermvectors", get_post},
    {"/{name}/_mtermvectors", get_post},
    {"/_mget", get_post},
    {"/{name}/_mget", get_post},
    {"/_analyze", get_post},
    {"/{name}/_analyze", get_post},
    {"/{name}/_knn_search", get_post},
    {"/{name}/_terms_enum", get_post},
    {"/_rank_eval", get_post},
    {"/{name}/_rank_eval", get_post},
    {"/_render/template", get_post},
    {"/_render/template/{id}", get_post},
    {"/_sql", get_post, Lines::none, {}, Ids::cursor},
    {"/_sql/translate", get_post},
    {"/_sql/async/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/_sql/async/status/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/_query", post},
    {"/_query/async", post},
    {"/_query/async/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/{name}/_eql/search", get_post},
    {"/_eql/search/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/_eql/search/status/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/_async_search", post},
    {"/{name}/_async_search", post},
    {"/_async_search/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/_async_search/status/{id}", get, Lines::none, {}, Ids::last_segment},
    {"/{name}/_pit", post},
    {"/{name}/_search/point_in_time", post},
    {"/_search/point_in_time/_all", get},
    {"/_resolve/index/{name}", get_post},
    {"/_resolve/cluster/{names}", get_post},
    {"/_cat/{names}", get_post},
    // The cluster, its nodes and tasks
    {"/_cluster/health/{names}", get, Lines::none, "wait_for_active_shards"},
    {"/_cluster/state/{names}", get},
    {"/_cluster/stats/{names}", get},
    {"/_cluster/settings", get},
    {"/_cluster/pending_tasks", get},
    {"/_cluster/allocation/explain", get_post},
    {"/_nodes/{names}", get},
    {"/_tasks/{names}", get},
    {"/_remote/info", get},
    // What the cluster reports of its licence, snapshots, lifecycle policies and the caller
    {"/_license", get},
    {"/_xpack", get},
    {"/_snapshot/{names}", get},
    {"/_ilm/policy/{names}", get},
    {"/_ilm/status", get},
    {"/{name}/_ilm/explain", get},
    {"/_security/_authenticate", get},
});

// Query parameters that make a read act: they refresh shards, or belong to writes only and so
// mean the request is not the read it looks like. "source" carries a body in the query string,
// which the checks of a multi-search's lines would not see.
constexpr std::array<std::string_view, 7> acting_params = {"refresh",
                                                           "op_type",
                                                           "pipeline",
                                                           "require_alias",
                                                           "if_seq_no",
                                                           "if_primary_term",
                                                           "wait_for_active_shards"};

// The members a multi-search header may have; the server refuses any other.
constexpr std::array<std::string_view, 12> search_header_keys = {"index",
                                                                 "indices",
                                                                 "search_type",
                                                                 "request_cache",
                                                                 "preference",
                                                                 "routing",
                                                                 "allow_no_indices",
                                                                 "expand_wildcards",
                                                                 "ignore_unavailable",
                                                                 "ignore_throttled",
                                                                 "allow_partial_search_results",
                                                                 "ccs_minimize_roundtrips"};

constexpr std::array<std::string_view, 21> read_endpoints = {
    "_search",      "_count",        "_msearch",    "_field_caps", "_validate",  "_explain",
    "_termvectors", "_mtermvectors", "_mget",       "_analyze",    "_sql",       "_async_search",
    "_pit",         "_knn_search",   "_terms_enum", "_eql",        "_rank_eval", "_render",
    "_cat",         "_query",        "_resolve"};

template <typename List> bool listed(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool name_segment(std::string_view segment) {
  return !segment.starts_with('_') || segment == "_all" || segment == "_local" ||
         segment == "_master";
}

bool shape_matches(std::string_view shape, const std::vector<std::string>& segments) {
  const auto parts = es_path_segments(shape);
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    if (part == "{names}") {
      return std::all_of(segments.begin() + static_cast<std::ptrdiff_t>(at), segments.end(),
                         [](const std::string& segment) { return name_segment(segment); });
    }
    if (at == segments.size()) {
      return false;
    }
    const std::string& segment = segments[at++];
    const bool fits =
        part == "{id}" || (part == "{name}" ? name_segment(segment) : part == segment);
    if (!fits) {
      return false;
    }
  }
  return at == segments.size();
}

Methods method_bit(std::string_view method) {
  if (method == "GET" || method == "HEAD") {
    return get;
  }
  return method == "POST" ? post : Methods{0};
}

const ReadRoute* find_route(std::string_view method, const std::vector<std::string>& segments) {
  const Methods bit = method_bit(method);
  for (const ReadRoute& route : read_routes) {
    if ((route.methods & bit) != 0 && shape_matches(route.shape, segments)) {
      return &route;
    }
  }
  return nullptr;
}

// The query string's parameters as the server decodes them: the name in lower case, the value.
std::vector<std::pair<std::string, std::string>> query_params(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> params;
  const std::size_t question = path.find('?');
  if (question == std::string_view::npos) {
    return params;
  }
  std::string_view query = path.substr(question + 1);
  while (!query.empty()) {
    const std::size_t end = std::min(query.find_first_of("&;"), query.size());
    const std::string_view pair = query.substr(0, end);
    const std::size_t equals = std::min(pair.find('='), pair.size());
    const std::string_view value = equals < pair.size() ? pair.substr(equals + 1) : "";
    params.emplace_back(
        base::ascii_lower(base::url_decode(pair.substr(0, equals), base::PlusSign::space)),
        base::url_decode(value, base::PlusSign::space));
    query = end == query.size() ? std::string_view() : query.substr(end + 1);
  }
  return params;
}

// The parameter that makes the read act, if any.
std::optional<std::string> acting_param(std::string_view path, const ReadRoute& route) {
  for (auto& [name, value] : query_params(path)) {
    const bool acts =
        listed(acting_params, name) || (route.lines != Lines::none && name == "source");
    if (acts && name != route.read_param) {
      return std::move(name);
    }
  }
  return std::nullopt;
}

std::vector<json::value> body_lines(const EsBody& body) {
  std::vector<json::value> lines;
  if (const auto* value = std::get_if<json::value>(&body)) {
    lines.push_back(*value);
  } else if (const auto* ndjson = std::get_if<NdjsonText>(&body)) {
    for (const std::string_view line : es_split_lines(ndjson->text)) {
      boost::system::error_code error;
      lines.push_back(json::parse(line, error));
      if (error) {
        lines.back() = nullptr; // a line that is no JSON is no search either
      }
    }
  }
  return lines;
}

// The index expression of a header's "index" or "indices": a text, or texts joined by ",".
std::optional<std::string> header_indices(const json::value& value) {
  if (value.is_string()) {
    return std::string(value.get_string());
  }
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::string joined;
  for (const auto& item : value.get_array()) {
    if (!item.is_string()) {
      return std::nullopt;
    }
    joined += (joined.empty() ? "" : ",") + std::string(item.get_string());
  }
  return joined;
}

// Whether a header line is a search header whose indices, put in the path of one search, make a
// request the table reads.
bool search_header(const json::value& line, Lines lines) {
  if (!line.is_object()) {
    return false;
  }
  for (const auto& [key, value] : line.get_object()) {
    if (!listed(search_header_keys, key)) {
      return false;
    }
    if (key != "index" && key != "indices") {
      continue;
    }
    const auto indices = header_indices(value);
    if (!indices) {
      return false;
    }
    const std::string path = "/" + es_path_encode(*indices) +
                             (lines == Lines::templates ? "/_search/template" : "/_search");
    if (!find_route("POST", es_route_segments(path))) {
      return false;
    }
  }
  return true;
}

// The 1-based number of the first line of a multi-search that is no search, if any.
std::optional<std::size_t> first_foreign_line(const EsBody& body, Lines lines) {
  const auto values = body_lines(body);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool header = i % 2 == 0;
    const bool fits = header ? search_header(values[i], lines) : values[i].is_object();
    if (!fits) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The texts of a JSON value: itself, or the texts of an array.
void add_texts(const json::value* value, std::vector<std::string>& out) {
  if (value == nullptr)
    return;
  if (value->is_string()) {
    out.emplace_back(value->get_string());
  } else if (value->is_array()) {
    for (const auto& item : value->get_array())
      add_texts(&item, out);
  }
}

const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

// The search contexts a request on `route` names.
std::vector<std::string> named_ids(const ReadRoute& route, const std::vector<std::string>& segments,
                                   std::string_view path, const EsBody& body) {
  std::vector<std::string> ids;
  const auto bodies = body_lines(body);
  switch (route.ids) {
  case Ids::none:
    break;
  case Ids::scroll:
    for (const auto& value : bodies)
      add_texts(member_of(value, "scroll_id"), ids);
    for (const auto& [name, value] : query_params(path)) {
      if (name == "scroll_id")
        ids.push_back(value);
    }
    if (segments.size() > 2)
      ids.push_back(segments.back());
    break;
  case Ids::pit:
    for (const auto& value : bodies) {
      if (const auto* pit = member_of(value, "pit"))
        add_texts(member_of(*pit, "id"), ids);
    }
    break;
  case Ids::template_pit:
    // A source written as text is filled in by the server; one that mentions a point in time
    // names one this program cannot read, which no connection opened.
    for (const auto& value : bodies) {
      const auto* source = member_of(value, "source");
      if (source != nullptr && source->is_string() &&
          source->get_string().find("pit") != json::string::npos) {
        ids.emplace_back();
      } else if (const auto* pit = source != nullptr ? member_of(*source, "pit") : nullptr) {
        add_texts(member_of(*pit, "id"), ids);
      }
    }
    break;
  case Ids::cursor:
    for (const auto& value : bodies)
      add_texts(member_of(value, "cursor"), ids);
    break;
  case Ids::last_segment:
    ids.push_back(segments.back());
    break;
  }
  return ids;
}

std::string foreign_context_reason(const std::string& label, Ids ids) {
  switch (ids) {
  case Ids::scroll:
    return label + " continues a scroll this connection did not open";
  case Ids::pit:
  case Ids::template_pit:
    return label + " uses a point in time this connection did not open";
  case Ids::cursor:
    return label + " continues an SQL cursor this connection did not open";
  default:
    return label + " reads an async search this connection did not open";
  }
}

} // namespace

std::vector<std::string> es_route_segments(std::string_view path) {
  std::vector<std::string> segments;
  for (const auto piece : es_path_segments(path)) {
    std::string segment = base::url_decode(piece);
    if (segment.empty() || segment == ".") {
      continue;
    }
    if (segment == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
      continue;
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::string es_request_label(std::string_view method, std::string_view path) {
  std::string endpoint;
  if (auto found = es_endpoint(path)) {
    endpoint = std::string(*found);
  } else {
    endpoint = es_target(path) ? "index" : "/";
  }
  return std::string(method) + " " + endpoint;
}

std::optional<std::string> es_write_reason(std::string_view method, std::string_view path,
                                           const EsBody& body, const EsOpenedIds* opened) {
  const std::string label = es_request_label(method, path);
  const auto segments = es_route_segments(path);
  const ReadRoute* route = find_route(method, segments);
  if (route == nullptr) {
    const std::string_view endpoint = std::string_view(label).substr(method.size() + 1);
    if (method == "POST" && endpoint == "_mapping") {
      return "POST _mapping updates the mapping";
    }
    if (listed(read_endpoints, endpoint)) {
      return std::string(method) + " " + es_normalize_path(strip_query(path)) +
             " matches no read route";
    }
    return label + " writes";
  }
  if (auto param = acting_param(path, *route)) {
    return label + " with ?" + *param + " writes";
  }
  if (route->lines != Lines::none) {
    if (auto line = first_foreign_line(body, route->lines)) {
      return label + " line " + std::to_string(*line) + " is not a search";
    }
  }
  for (const auto& id : named_ids(*route, segments, path, body)) {
    if (opened == nullptr || !opened->opened(id))
      return foreign_context_reason(label, route->ids);
  }
  return std::nullopt;
}

std::vector<EsReadRoute> es_read_routes() {
  std::vector<EsReadRoute> rows;
  for (const ReadRoute& route : read_routes) {
    rows.push_back({route.shape, (route.methods & get) != 0, (route.methods & post) != 0});
  }
  return rows;
}

boost::asio::awaitable<EngineResult<EsResponse>> es_read(EsClient client, EsCall call,
                                                         std::optional<SteadyTime> deadline) {
  call.path = es_normalize_path(call.path);
  if (auto reason = es_write_reason(call.method, call.path, call.body, client.opened.get())) {
    co_return std::unexpected(read_only_error(std::move(*reason)));
  }
  co_return co_await es_send(std::move(client), std::move(call), deadline);
}

} // namespace lanternix::engines
