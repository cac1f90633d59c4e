/*
 * Builds a find statement from the request, parses it back to confirm its shape, runs it through
 * the gate and then counts the matches on a pooled handle. The builder, the expected cursor chain
 * and the shape check describe the same statement and have to change together. A failed find ends
 * the request, while a failed count leaves the total null. The count and the find share the
 * collection expression and the filter text, so both look at the same documents.
 */
#include "core/browse/mongo_browse_find.hpp"

#include "base/json_text.hpp"
#include "base/time.hpp"
#include "core/browse/common.hpp"
#include "core/connections/pool.hpp"
#include "core/gate/gate.hpp"
#include "core/gate/origin.hpp"
#include "core/params.hpp"
#include "core/workspaces/text.hpp"
#include "engines/mongo/shell.hpp"
#include "engines/run.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>

namespace lanternix::core {

namespace json = boost::json;

namespace {

using boost::asio::awaitable;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// `orders_1` passes, while an empty name, `1orders` and `my-orders` do not. The letter and digit
// tests are ASCII ranges, so the locale has no say and an accented letter fails.
bool is_plain_name(std::string_view name) {
  return !name.empty() && !is_ascii_digit(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

// The cursor calls the request adds, in the order the statement writes them.
std::vector<std::string_view> expected_chain(const FindRequest& request) {
  // Has to follow the same conditions and order as find_statement, or check_find_shape would
  // refuse statements built from ordinary requests. A sort with skip 0 gives sort, limit; a skip
  // of 40 without a sort gives skip, limit.
  std::vector<std::string_view> chain;
  if (request.sort) {
    chain.push_back("sort");
  }
  if (request.skip > 0) {
    chain.push_back("skip");
  }
  chain.push_back("limit");
  return chain;
}

bool is_find_of(const FindRequest& request, const engines::ShellStatement& statement) {
  const auto* call = std::get_if<engines::CollectionCall>(&statement.kind);
  // The statement may name no database of its own, and the argument count must fit the request: a
  // filter typed as `{}, {a: 1}` without a projection makes two arguments where one is expected,
  // so it is refused.
  if (statement.db || call == nullptr || call->op != "find" || call->collection != request.coll ||
      call->args.size() != (request.projection ? 2u : 1u)) {
    return false;
  }
  const auto chain = expected_chain(request);
  // Both ranges are given with their ends, so a chain that is longer or shorter fails as well. The
  // names of the calls are compared, not their arguments.
  return std::equal(call->chain.begin(), call->chain.end(), chain.begin(), chain.end(),
                    [](const engines::CursorCall& made, std::string_view wanted) {
                      return made.method == wanted;
                    });
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tried. A negative
// number gives none, and so does a double, even 5.0.
std::optional<std::uint64_t> unsigned_of(const json::value& value) {
  if (value.is_uint64()) {
    return value.get_uint64();
  }
  if (value.is_int64() && value.get_int64() >= 0) {
    return static_cast<std::uint64_t>(value.get_int64());
  }
  return std::nullopt;
}

// The documents of the gate's first result; none gives an empty list.
json::array first_docs(const json::value& gated) {
  const auto* answer = gated.if_object();
  const auto* results = answer ? answer->if_contains("results") : nullptr;
  if (results == nullptr || !results->is_array() || results->get_array().empty()) {
    return {};
  }
  const auto* result = results->get_array().front().if_object();
  const auto* docs = result ? result->if_contains("docs") : nullptr;
  if (docs == nullptr || !docs->is_array()) {
    return {};
  }
  return docs->get_array();
}

std::optional<std::string> trimmed_param(const json::value& params, std::string_view name) {
  return trimmed_text(param(params, name));
}

} // namespace

Rpc<FindRequest> read_find_request(const json::value& params) {
  auto conn_id = param_text(params, "connId");
  if (!conn_id) {
    return std::unexpected(conn_id.error());
  }
  auto coll = param_text(params, "coll");
  if (!coll) {
    return std::unexpected(coll.error());
  }
  FindRequest request;
  request.tab_id = param_non_empty(params, "tabId");
  request.conn_id = std::move(*conn_id);
  request.db = param_text_opt(params, "db").value_or(std::string());
  request.coll = std::move(*coll);
  // Blank text counts as absent: a blank filter becomes {}, which matches every document, and a
  // blank projection or sort leaves its part out of the statement.
  request.filter = trimmed_param(params, "filter").value_or("{}");
  request.projection = trimmed_param(params, "projection");
  request.sort = trimmed_param(params, "sort");
  request.skip = param_count(params, "skip", 0);
  // A limit of 0 becomes 1 and 5000 becomes 1000. MongoDB takes a limit of 0 as no limit, so the
  // floor also keeps the page bounded.
  request.limit =
      std::clamp<std::uint64_t>(param_count(params, "limit", find_default_limit), 1, find_most);
  return request;
}

// `orders` gives db.orders and `my-orders` gives db.getCollection("my-orders"). JSON writing
// escapes quotes and backslashes, so such a character in the name does not end the string early.
std::string collection_expression(std::string_view coll) {
  if (is_plain_name(coll)) {
    return "db." + std::string(coll);
  }
  return "db.getCollection(" + base::to_json_text(json::value(json::string_view(coll))) + ")";
}

// On `orders` with filter {a: 1}, sort {b: -1}, skip 40 and limit 20 this gives db.orders.find({a:
// 1}).sort({b: -1}).skip(40).limit(20).
std::string find_statement(const FindRequest& request) {
  std::string statement = collection_expression(request.coll) + ".find(" + request.filter;
  if (request.projection) {
    statement += ", " + *request.projection;
  }
  statement += ")";
  if (request.sort) {
    statement += ".sort(" + *request.sort + ")";
  }
  if (request.skip > 0) {
    statement += ".skip(" + std::to_string(request.skip) + ")";
  }
  statement += ".limit(" + std::to_string(request.limit) + ")";
  return statement;
}

// Sort, skip and limit stay out, so the total covers the whole match and not just the page shown.
std::string count_statement(const FindRequest& request) {
  return collection_expression(request.coll) + ".countDocuments(" + request.filter + ")";
}

Rpc<void> check_find_shape(const FindRequest& request, std::string_view statement) {
  auto parsed = engines::parse_shell(statement);
  // With limit 20, a filter typed as `{}).limit(5` builds find({}).limit(5).limit(20): two cursor
  // calls where one is expected, so it is refused.
  if (!parsed || (parsed->size() == 1 && is_find_of(request, parsed->front()))) {
    return {};
  }
  return std::unexpected(bilingual_error("bad_request",
                                         "筛选、投影和排序只能各写一个值，不能接着写别的调用",
                                         "The filter, projection and sort must each be one "
                                         "value, with no further calls"));
}

std::optional<std::uint64_t> count_total(const std::vector<engines::StatementResult>& results) {
  if (results.empty()) {
    return std::nullopt;
  }
  const engines::StatementResult& first = results.front();
  if (first.total) {
    return first.total;
  }
  // A first cell that is no count does not settle the matter; the documents are tried next. A
  // first document {count: 42} gives 42, and {count: -1} gives none.
  if (!first.rows.empty() && !first.rows.front().empty()) {
    if (auto cell = unsigned_of(first.rows.front().front())) {
      return cell;
    }
  }
  if (!first.docs || first.docs->empty()) {
    return std::nullopt;
  }
  const json::value& doc = first.docs->front();
  if (auto whole = unsigned_of(doc)) {
    return whole;
  }
  const auto* object = doc.if_object();
  const auto* count = object ? object->if_contains("count") : nullptr;
  return count ? unsigned_of(*count) : std::nullopt;
}

awaitable<RpcResult> mongo_find(std::shared_ptr<Core> core, RequestScope scope,
                                FindRequest request) {
  std::string statement = find_statement(request);
  if (auto shape = check_find_shape(request, statement); !shape) {
    co_return std::unexpected(shape.error());
  }
  const auto started = std::chrono::steady_clock::now();

  StatementRequest find_run;
  find_run.scope = scope;
  find_run.origin = ui_run_origin(scope, request.tab_id);
  find_run.conn_id = request.conn_id;
  find_run.statement = statement;
  find_run.db = request.db;
  find_run.limit = request.limit;
  // The statement already ends in its own limit call.
  find_run.auto_limit = false;
  auto gated = co_await run_statement(core, std::move(find_run));
  if (!gated) {
    co_return std::unexpected(gated.error());
  }
  json::array docs = first_docs(*gated);

  // The count is the browser's own bookkeeping, not a statement of the user's: it goes straight
  // to the read handle, read-only, past neither gate nor history.
  std::optional<std::string> database;
  if (!request.db.empty()) {
    database = request.db;
  }
  auto pooled = co_await get_pooled(core, scope, request.conn_id, std::move(database), false);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  std::string count_db = request.db;
  std::string count_text = count_statement(request);
  auto counted = co_await run_browser_count(pooled->engine, std::move(count_db),
                                            std::move(count_text), find_count_timeout_ms);
  // An unknown total shows as unknown: a count that failed is not "no documents".
  json::value total = nullptr;
  if (counted) {
    if (auto n = count_total(*counted)) {
      total = *n;
    }
  }
  json::object answer;
  answer["docs"] = std::move(docs);
  answer["total"] = std::move(total);
  // Covers the count as well as the find, because the clock started before the gate run.
  answer["elapsedMs"] = base::elapsed_ms(started);
  answer["statement"] = std::move(statement);
  co_return answer;
}

} // namespace lanternix::core
