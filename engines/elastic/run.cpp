/*
 * Runs console text in two phases. All of it is parsed, and in a read-only run classified, before
 * the first request goes out; then the requests are sent strictly one after another. Each request
 * passes through the body cap, the send and the status checks, and its reply is shaped into a
 * result with an optional hit table and affected count. The first failure ends the run and returns
 * the error alone, so results already gathered are dropped although their requests were sent. The
 * row cap ties two steps together: the body asks for one hit beyond it, and the table reads that
 * extra hit as the sign of a cut.
 */
#include "engines/elastic/run.hpp"

#include "base/text.hpp"
#include "base/time.hpp"
#include "engines/elastic/browse.hpp"
#include "engines/elastic/reply_read.hpp"
#include "engines/value.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <chrono>

namespace lanternix::engines {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Bounds the distinct source fields that become columns. The fixed _index, _id and _score come on
// top, so a table has at most 203 columns.
constexpr std::size_t max_source_columns = 200;

using Clock = std::chrono::steady_clock;

// The hits of a search reply as the result's table.
void hits_table(const json::array& hits, const json::value& reply, std::uint64_t row_cap,
                StatementResult& result) {
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(hits.size(), row_cap));
  std::vector<std::string> fields;
  // Fields are gathered in order of first appearance over the shown hits, since documents may
  // differ in shape: {"a","b"} followed by {"b","c"} gives a, b, c.
  for (std::size_t i = 0; i < shown && fields.size() < max_source_columns; ++i) {
    const auto* source = es_member(hits[i], "_source");
    if (source == nullptr || !source->is_object()) {
      continue;
    }
    for (const auto& entry : source->as_object()) {
      if (fields.size() == max_source_columns) {
        break;
      }
      if (std::find(fields.begin(), fields.end(), entry.key()) == fields.end()) {
        fields.emplace_back(entry.key());
      }
    }
  }
  result.columns = {column("_index", "keyword"), column("_id", "keyword"),
                    column("_score", "float")};
  for (const auto& field : fields) {
    result.columns.push_back(column(field, "source"));
  }
  result.rows.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const json::value& hit = hits[i];
    Row row;
    row.reserve(result.columns.size());
    row.push_back(es_member_or_null(hit, "_index"));
    row.push_back(es_member_or_null(hit, "_id"));
    row.push_back(js_safe_number(es_member_or_null(hit, "_score")));
    const auto* source = es_member(hit, "_source");
    // Walks the same field list that built the columns, so cells stay aligned with them; a hit
    // without a source still gets a null for each field.
    for (const auto& field : fields) {
      row.push_back(js_safe_number(source != nullptr ? es_member_or_null(*source, field)
                                                     : json::value(nullptr)));
    }
    result.rows.push_back(std::move(row));
  }
  result.total = es_total_hits(reply);
  // Compares the hits received, not the total: 10 hits out of a total of 5000 are not truncated
  // under a cap of 100, while 101 hits are.
  result.truncated = hits.size() > row_cap;
}

// Only query errors in a text of two or more requests get the prefix; `position` counts from one.
EngineError numbered(EngineError error, std::size_t position, std::size_t count) {
  if (error.kind == EngineErrorKind::Query && count >= 2) {
    error.text =
        base::format_placeholders("request {}: {}", {std::to_string(position), error.text});
  }
  return error;
}

} // namespace

EsBody es_capped_body(const EsRequest& request, std::uint64_t row_cap) {
  const auto* body = std::get_if<json::value>(&request.body);
  // A scroll continuation has the endpoint _search as well, so the path text has to tell it apart.
  if (body == nullptr || !body->is_object() || es_endpoint(request.path) != "_search" ||
      strip_query(request.path).find("/scroll") != std::string_view::npos) {
    return request.body;
  }
  const auto size = es_non_negative(body->as_object().if_contains("size"));
  if (!size || *size <= row_cap) {
    return request.body;
  }
  json::value capped = *body;
  // With a cap of 1000, a size of 5000 becomes 1001 while a size of 1000 returned early above. The
  // copy keeps the request itself as typed.
  capped.as_object()["size"] = row_cap + 1;
  return capped;
}

std::optional<std::uint64_t> es_affected(const json::value& reply) {
  if (const auto* items = es_member(reply, "items"); items != nullptr && items->is_array()) {
    return items->as_array().size();
  }
  // Stays empty until one of the counts is present, so "deleted": 0 gives 0, while a reply without
  // counts goes on to the result word.
  std::optional<std::uint64_t> sum;
  for (const char* key : {"deleted", "updated", "created"}) {
    if (auto count = es_non_negative(es_member(reply, key))) {
      sum = sum.value_or(0) + *count;
    }
  }
  if (sum) {
    return sum;
  }
  const auto* word = es_member(reply, "result");
  if (word == nullptr || !word->is_string()) {
    return std::nullopt;
  }
  if (*word == "noop" || *word == "not_found") {
    return 0;
  }
  if (*word == "created" || *word == "updated" || *word == "deleted") {
    return 1;
  }
  return std::nullopt;
}

StatementResult es_request_result(const EsRequest& request, bool write, const EsResponse& response,
                                  std::uint64_t row_cap, std::uint64_t elapsed_ms) {
  StatementResult result;
  result.statement = request.text;
  result.elapsed_ms = elapsed_ms;
  // A HEAD reply is told by its status alone, for example "404 - Not Found"; a code Beast does not
  // know leaves the phrase empty.
  if (request.method == "HEAD") {
    const auto status = boost::beast::http::int_to_status(response.status);
    std::string phrase;
    if (status != boost::beast::http::status::unknown) {
      phrase = std::string(boost::beast::http::obsolete_reason(status));
    }
    result.text = base::format_placeholders("{} - {}", {std::to_string(response.status), phrase});
    return result;
  }
  result.write = write;
  if (!response.json) {
    result.text = response.text;
    return result;
  }
  const json::value& reply = *response.json;
  result.docs = std::vector<json::value>{reply};
  const auto* outer = es_member(reply, "hits");
  const auto* hits = outer != nullptr ? es_member(*outer, "hits") : nullptr;
  if (hits != nullptr && hits->is_array()) {
    hits_table(hits->as_array(), reply, row_cap, result);
  }
  if (write) {
    result.affected = es_affected(reply);
  }
  return result;
}

asio::awaitable<EngineResult<std::vector<StatementResult>>>
es_run(EsClient client, std::string text, RunOptions options) {
  auto requests = parse_es_requests(text);
  if (!requests) {
    co_return std::unexpected(requests.error());
  }
  if (requests->empty()) {
    co_return std::unexpected(parse_error("empty request"));
  }
  if (options.read_only) {
    for (const auto& request : *requests) {
      if (auto verdict = classify_es(request, client.opened.get()); verdict.write) {
        co_return std::unexpected(read_only_error(verdict.reason.value_or(verdict.label)));
      }
    }
  }
  const std::uint64_t cap = row_cap(options);
  // Computed once, outside the loop, so a slow first request leaves less time for the later ones.
  const SteadyTime deadline = Clock::now() + std::chrono::milliseconds(run_timeout_ms(options));
  const std::size_t count = requests->size();
  std::vector<StatementResult> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const EsRequest& request = (*requests)[i];
    const auto start = Clock::now();
    // Classified again because the check above runs only for read-only runs and keeps no verdict.
    const bool write = classify_es(request, client.opened.get()).write;
    EsCall call = es_call(request.method, request.path, es_capped_body(request, cap));
    auto response = co_await es_send(client, std::move(call), deadline);
    if (!response) {
      co_return std::unexpected(numbered(response.error(), i + 1, count));
    }
    // Tested ahead of the general status check, so refused credentials become an auth error for
    // HEAD too, and carry no request number.
    if (response->status == 401 || response->status == 403) {
      co_return std::unexpected(auth_error(engine_error_detail(es_error_reply(*response))));
    }
    // For HEAD a status such as 404 is the answer, not a failure, so it becomes a result.
    if (request.method != "HEAD") {
      if (auto checked = es_check_status(*response); !checked) {
        co_return std::unexpected(numbered(checked.error(), i + 1, count));
      }
    }
    results.push_back(es_request_result(request, write, *response, cap, base::elapsed_ms(start)));
  }
  co_return results;
}

} // namespace lanternix::engines
