/*
 * Fetches pages of a team's audit log from the cloud, decrypts each record on this computer and
 * hands the result out as JSON or as a CSV file. A query turns the caller's filter into a query
 * string, calls the cloud, decodes each returned record and applies the text filter last, because
 * statements arrive sealed and can be searched only once opened. The export runs that same query
 * page after page, moving a cursor taken from the last record kept, and writes the file once all
 * pages are in memory. A record whose details can't be opened is still shown, with a placeholder
 * for its statement.
 */
#include "core/gate/audit_log.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/core.hpp"
#include "core/csv.hpp"
#include "core/dispatch.hpp"
#include "core/gate/history.hpp"
#include "core/language.hpp"
#include "core/params.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/spaces.hpp"
#include "engines/sql/chars.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace lanternix::core {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Both the ceiling for a caller's limit and the page size of the export.
constexpr std::uint64_t page_limit = 500;
constexpr std::uint64_t default_limit = 100;
// Tested after a whole page has been added, so an export can end slightly above it: 199,900
// records plus a page of 500 gives 200,400.
constexpr std::size_t export_cap = 200000;

// ---- the request ----

// The filter keys passed on, with the query key the cloud knows each by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> passed_keys{{
    {"member", "member"},
    {"envId", "env"},
    {"source", "source"},
    {"result", "result"},
    {"kind", "kind"},
    {"from", "from"},
    {"to", "to"},
    {"before", "before"},
    {"beforeId", "beforeId"},
}};

// A limit of 900 gives 500 and 0 stays 0, while -5, 2.5 or "50" count as not given and yield 100.
std::uint64_t filter_limit(const json::object& filter) {
  const json::value* limit = filter.if_contains("limit");
  std::optional<std::uint64_t> whole;
  if (limit && limit->is_int64() && limit->get_int64() >= 0) {
    whole = static_cast<std::uint64_t>(limit->get_int64());
  } else if (limit && limit->is_uint64()) {
    // The export's own limit comes through here: it is assigned from an unsigned constant, whereas
    // Boost.JSON parses whole numbers as int64 whenever they fit.
    whole = limit->get_uint64();
  }
  return whole ? std::min(*whole, page_limit) : default_limit;
}

// Each passed pair ends in "&" and the limit always comes last, so the string needs no trimming:
// {"envId": "e1", "limit": 900} becomes "env=e1&limit=500". Members that are not strings are
// dropped without an error.
std::string audit_query_string(const json::object& filter) {
  std::string query;
  for (const auto& [key, query_key] : passed_keys) {
    const json::value* value = filter.if_contains(key);
    if (value && value->is_string() && !value->get_string().empty()) {
      query += std::string(query_key) + "=" + base::url_encode(value->get_string()) + "&";
    }
  }
  return query + "limit=" + std::to_string(filter_limit(filter));
}

// ---- decoding one cloud record ----

json::value member_or(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  return value ? *value : json::value(nullptr);
}

// Accepts either spelling of the member; a value of another type under the first one falls through
// to the second.
std::optional<std::string> sealed_text(const json::object& record) {
  for (std::string_view key : {"stmtSealed", "stmt_sealed"}) {
    const json::value* value = record.if_contains(key);
    if (value && value->is_string()) {
      return std::string(value->get_string());
    }
  }
  return std::nullopt;
}

// The epoch picks which team key is loaded. It is 0 when neither spelling holds a whole number
// that fits a signed 64-bit integer.
std::int64_t record_epoch(const json::object& record) {
  for (std::string_view key : {"teamEpoch", "team_epoch"}) {
    const json::value* value = record.if_contains(key);
    if (value && value->is_int64()) {
      return value->get_int64();
    }
    if (value && value->is_uint64() &&
        value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value->get_uint64());
    }
  }
  return 0;
}

// The details' plaintext when the team key of the record's epoch opens them.
std::optional<std::string> opened_details(Core& core, const std::string& workspace_id,
                                          const std::string& id, const json::object& record) {
  // The upload pass seals waiting entries with the key looked up the same way, an empty
  // environment id and "team", and sends its epoch along as teamEpoch. Both sides must keep these
  // arguments alike.
  auto key = load_env_key(core.store, core.vault_key.bytes(), workspace_id, "", "team",
                          record_epoch(record));
  if (!key) {
    return std::nullopt;
  }
  // The context is built from the record's id, as it is when the upload seals the entry, so the id
  // has to reach this point unchanged.
  auto bytes = open_sealed_b64(key->view(), sealed_text(record).value_or(""),
                               audit_seal_context(id));
  if (!bytes) {
    return std::nullopt;
  }
  std::string plaintext(bytes->begin(), bytes->end());
  // The text goes into a JSON answer, which must be UTF-8; other bytes are treated like details
  // that did not open.
  if (!base::is_utf8(plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

std::string_view undecryptable_text() {
  return pick_text("（这台设备没有当时的团队钥，无法解密）",
                   "(this device doesn't hold that team key — can't decrypt)");
}

// There are three outcomes. Details that don't open leave the cloud's own connection name and
// reason beside the placeholder. Opened text that is not a JSON object with "s" is itself the
// statement. Otherwise the details win: {"s": "DELETE FROM t", "c": "main"} gives that statement
// and connection, and a null reason even if the cloud record carried one.
json::object decode_audit_record(Core& core, const std::string& workspace_id,
                                 const json::object& record) {
  const json::value* id_value = record.if_contains("id");
  const std::string id = id_value && id_value->is_string() ? std::string(id_value->get_string()) : "";
  const auto plaintext = opened_details(core, workspace_id, id, record);
  std::optional<json::object> detail;
  if (plaintext) {
    boost::system::error_code error;
    json::value parsed = json::parse(*plaintext, error);
    // Requiring "s" separates the structured details from plain statement text that happens to
    // parse as JSON, and it keeps the at("s") below from throwing.
    if (!error && parsed.is_object() && parsed.as_object().contains("s")) {
      detail = std::move(parsed.as_object());
    }
  }
  json::value conn_name = field_either(record, "connName", "conn_name");
  json::value reason = member_or(record, "reason");
  json::value statement = plaintext ? json::value(*plaintext) : json::value(undecryptable_text());
  json::value screen = nullptr;
  json::value approved_on = nullptr;
  if (detail) {
    conn_name = member_or(*detail, "c");
    reason = member_or(*detail, "r");
    const json::value& s = detail->at("s");
    statement = s.is_string() ? s : json::value("");
    screen = member_or(*detail, "d");
    approved_on = member_or(*detail, "a");
  }
  // Every key is set whatever the record lacks; matches_text reads two of them with at(), which
  // throws on a missing key.
  return json::object{{"id", id},
                      {"at", member_or(record, "at")},
                      {"memberEmail", field_either(record, "memberEmail", "member_email")},
                      {"envName", field_either(record, "envName", "env_name")},
                      {"envId", field_either(record, "envId", "env_id")},
                      {"connName", std::move(conn_name)},
                      {"source", member_or(record, "source")},
                      {"result", member_or(record, "result")},
                      {"reason", std::move(reason)},
                      {"rows", member_or(record, "rows")},
                      {"statement", std::move(statement)},
                      {"kind", member_or(record, "kind")},
                      {"screen", std::move(screen)},
                      {"approvedOn", std::move(approved_on)}};
}

// The lower-cased filter text is in the statement or in the connection's name.
bool matches_text(const json::object& record, const std::string& lowered) {
  // Expects a filter already lowered with to_lower_full, the function applied to the record's side
  // below; any other folding would miss matches.
  if (lowered.empty()) {
    return true;
  }
  for (std::string_view key : {"statement", "connName"}) {
    const json::value& value = record.at(key);
    if (value.is_string() &&
        engines::to_lower_full(value.get_string()).find(lowered) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// ---- the CSV file ----

std::string name_of(const json::value& screen) {
  // Serves both tablet columns. Anything but an object with a text name, such as the null of a
  // record without a tablet, becomes an empty cell.
  const json::value* name = screen.is_object() ? screen.get_object().if_contains("name") : nullptr;
  return name && name->is_string() ? csv_neutralised(name->get_string()) : "";
}

std::string audit_csv(const json::array& records) {
  std::string out;
  append_csv_record(out, {std::string(pick_text("时间", "Time")),
                          std::string(pick_text("成员", "Member")),
                          std::string(pick_text("环境", "Environment")),
                          std::string(pick_text("连接", "Connection")),
                          std::string(pick_text("来源", "Source")),
                          std::string(pick_text("结果", "Result")),
                          std::string(pick_text("原因", "Reason")),
                          std::string(pick_text("行数", "Rows")),
                          std::string(pick_text("类型", "Kind")),
                          std::string(pick_text("语句", "Statement")),
                          std::string(pick_text("平板", "Tablet")),
                          std::string(pick_text("批准于", "Approved on"))});
  // The order must follow the header above; the two tablet names are appended after these ten to
  // fill its twelve columns.
  constexpr std::array<std::string_view, 10> cells{"at",     "memberEmail", "envName", "connName",
                                                   "source", "result",      "reason",  "rows",
                                                   "kind",   "statement"};
  for (const auto& value : records) {
    const json::object& record = value.as_object();
    std::vector<std::string> fields;
    for (std::string_view key : cells) {
      const json::value* cell = record.if_contains(key);
      fields.push_back(cell ? csv_cell_text(*cell) : "");
    }
    fields.push_back(name_of(member_or(record, "screen")));
    fields.push_back(name_of(member_or(record, "approvedOn")));
    append_csv_record(out, fields);
  }
  return out;
}

// Returning a string copies the message at once, since a later strerror call may overwrite its
// buffer.
std::string errno_text(int error) {
  return std::strerror(error);
}

// Creates or truncates the file and writes the text: "Can't write" when it cannot be created, the
// writer's error when a write fails, "internal" when closing fails.
Rpc<void> write_audit_file(const std::filesystem::path& path, std::string_view text) {
  // An existing file is emptied as soon as this succeeds. The mode is narrowed by the process's
  // umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is read before anything else runs, because building the error could change it.
    const std::string reason = errno_text(errno);
    return std::unexpected(
        bilingual_error("bad_request", "无法写入 {}：{}", "Can't write {}: {}", {path.string(), reason}));
  }
  while (!text.empty()) {
    // A write may take only part of the text; the loop drops what was taken and goes on with the
    // rest.
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A return of 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (written <= 0) {
      const std::string reason = errno_text(written < 0 ? errno : EIO);
      ::close(fd);
      return std::unexpected(rpc_error("bad_request", reason));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only on close, so success is not claimed before it.
  if (::close(fd) != 0) {
    return std::unexpected(rpc_error("internal", errno_text(errno)));
  }
  return {};
}

std::string text_member(const json::object& record, std::string_view key) {
  const json::value* value = record.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : "";
}

} // namespace

// The text filter runs on the page the cloud returned, so an answer can hold fewer records than
// the limit, while "more" still speaks of the cloud's unfiltered log.
asio::awaitable<RpcResult> query_audit(std::shared_ptr<Core> core, RequestScope scope,
                                       json::value filter_value) {
  std::string workspace_id;
  {
    auto workspace = current_workspace(*core, scope);
    if (!workspace->team) {
      co_return json::object{{"records", json::array{}}, {"more", false}};
    }
    // Only the id is carried past this block; the workspace handle is released before the
    // coroutine suspends on the cloud call.
    workspace_id = workspace->id;
  }
  // A filter that is not an object acts as an empty one, which asks for 100 records.
  const json::object filter =
      filter_value.is_object() ? filter_value.as_object() : json::object{};
  CloudRequest get{"GET",
                   "/v1/workspaces/" + base::url_encode(workspace_id) + "/audit?" +
                       audit_query_string(filter),
                   std::nullopt};
  RpcResult page = co_await cloud_call_json(core, scope, std::move(get));
  if (!page) {
    co_return page;
  }
  const json::value* text = filter.if_contains("text");
  const std::string lowered =
      text && text->is_string() ? engines::to_lower_full(text->get_string()) : "";
  json::array kept;
  const json::object* answer = page->is_object() ? &page->as_object() : nullptr;
  const json::value* records = answer ? answer->if_contains("records") : nullptr;
  if (records && records->is_array()) {
    for (const auto& record : records->as_array()) {
      // Stands in for an array element that is not an object, on which as_object() would throw.
      const json::object empty;
      json::object decoded = decode_audit_record(
          *core, workspace_id, record.is_object() ? record.as_object() : empty);
      if (matches_text(decoded, lowered)) {
        kept.push_back(std::move(decoded));
      }
    }
  }
  // Anything but a true boolean counts as false, so a malformed answer ends the paging.
  const json::value* more = answer ? answer->if_contains("more") : nullptr;
  co_return json::object{{"records", std::move(kept)},
                         {"more", more && more->is_bool() && more->get_bool()}};
}

asio::awaitable<RpcResult> export_audit_csv(std::shared_ptr<Core> core, RequestScope scope,
                                            json::value filter_value,
                                            std::filesystem::path path) {
  {
    auto workspace = current_workspace(*core, scope);
    if (!workspace->team || !workspace->me.is_admin) {
      co_return std::unexpected(bilingual_error("forbidden", "只有 Admin 可以导出审计记录",
                                                "Only Admins can export the audit log"));
    }
  }
  json::object filter = filter_value.is_object() ? filter_value.as_object() : json::object{};
  // Replaces whatever limit the caller gave, so that each request asks for a full page.
  filter["limit"] = page_limit;
  json::array collected;
  while (true) {
    const json::value asked = filter;
    RpcResult page = co_await query_audit(core, scope, asked);
    if (!page) {
      co_return page;
    }
    // Relies on query_audit setting "records" and "more" in every successful answer, including
    // that of a Personal workspace.
    json::array& records = page->as_object()["records"].as_array();
    const bool more = page->as_object()["more"].as_bool();
    const bool empty = records.empty();
    for (auto& record : records) {
      collected.push_back(std::move(record));
    }
    if (!more || empty || collected.size() >= export_cap) {
      break;
    }
    // The page just added was not empty, so back() is valid. The cursor overwrites the caller's
    // own before and beforeId, which therefore shape only the first page; the other filters stay
    // in force.
    const json::object& last = collected.back().as_object();
    filter["before"] = text_member(last, "at");
    filter["beforeId"] = text_member(last, "id");
  }
  // The file is opened only now, so a failed page leaves an existing file at this path untouched.
  if (auto written = write_audit_file(path, audit_csv(collected)); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // The count leaves out the header line.
  co_return json::object{{"rows", collected.size()}, {"path", path.string()}};
}

std::string audit_export_name(const std::optional<std::string>& name) {
  return name ? *name : "lanternix-audit.csv";
}

void add_audit_methods(MethodTable& table) {
  // The lambda captures nothing, so the coroutine it returns does not depend on the lambda object
  // staying alive.
  table.add("team.audit", [](Call& call) -> asio::awaitable<RpcResult> {
    json::value filter = param_json(call.params, "filter");
    co_return co_await query_audit(call.core, call.scope, std::move(filter));
  });
}

} // namespace lanternix::core
