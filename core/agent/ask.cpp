// The full-screen conversations of a workspace: "ask.list" (with its search and the automatic
// archiving of conversations idle for seven days) and "ask.update" (rename, pin, archive).
#include "agent/lang.hpp"
#include "base/time.hpp"
#include "core/agent/agent_text.hpp"
#include "core/agent/ask.hpp"
#include "core/core.hpp"
#include "core/params.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Seven days in seconds: 7 × 24 × 3600 = 604800.
constexpr auto idle_limit = std::chrono::seconds(604800);
// Applies when a title is taken from the first user message for the list; the stored message is
// not shortened. A title the user types has its own, longer limit and is cut before it is stored.
constexpr std::size_t derived_title_chars = 80;
constexpr std::size_t title_chars = 120;

// One row of the chats table, with its fields in the order the list query selects them. The
// optional fields are those read as possibly NULL; pinned and archived stay integers here and
// become booleans in the summary.
struct AskRow {
  std::string tab_id;
  std::string data;
  std::optional<std::string> updated_at;
  std::optional<std::string> title;
  std::int64_t pinned = 0;
  std::int64_t archived = 0;
  std::optional<std::string> model;
  std::optional<std::string> created_at;
  std::optional<std::string> model_ref;
};

// The search text as a LIKE pattern with its own wildcards escaped; none for no search.
std::optional<std::string> search_pattern(const json::value& params) {
  auto q = param_text_opt(params, "q");
  if (!q) {
    return std::nullopt;
  }
  // The trimmed text is a view into q, so q has to stay alive and unchanged until the loop below
  // has copied it.
  const std::string_view text = trim_space(*q);
  if (text.empty()) {
    return std::nullopt;
  }
  std::string escaped;
  for (char c : text) {
    // The backslash is escaped along with the wildcards because the query names it as the ESCAPE
    // character. A search for 50%_a becomes %50\%\_a%, which finds that literal text anywhere in a
    // title or message.
    if (c == '\\' || c == '%' || c == '_') {
      escaped += '\\';
    }
    escaped += c;
  }
  return "%" + escaped + "%";
}

json::value opt_json_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value();
}

// Builds the list entry from the stored messages and the row's columns. Gives nothing when the
// data is not a JSON array or holds no user message, and the caller then leaves the conversation
// out of the list.
std::optional<json::object> summary_of(Core& core, AskRow row) {
  boost::system::error_code failed;
  json::value data = json::parse(row.data, failed);
  if (failed || !data.is_array()) {
    return std::nullopt;
  }
  // Points into data, which therefore must live and stay unmoved until the title is taken.
  const json::object* first_user = nullptr;
  for (const auto& message : data.get_array()) {
    const auto* object = message.if_object();
    const auto* role = object ? object->if_contains("role") : nullptr;
    if (role && role->is_string() && role->get_string() == "user") {
      first_user = object;
      break;
    }
  }
  if (first_user == nullptr) {
    return std::nullopt;
  }
  std::string title;
  // A title of nothing but spaces counts as none, so the entry falls back to the text of the first
  // user message. If that message has no text either, the title is cut from an empty string.
  if (row.title && !trim_space(*row.title).empty()) {
    title = *row.title;
  } else {
    const auto* text = first_user->if_contains("text");
    title = cut_with_note(text && text->is_string() ? std::string_view(text->get_string()) : "",
                          derived_title_chars);
  }
  bool running = false;
  {
    // Turns start and stop on other threads, so the lookup needs the turns' lock. It is held for
    // the lookup alone, not while the summary is built.
    std::lock_guard lock(core.agent.mutex);
    running = core.agent.running.contains(row.tab_id);
  }
  json::value model_ref;
  if (row.model_ref) {
    boost::system::error_code bad;
    model_ref = json::parse(*row.model_ref, bad);
    // A model reference that does not parse is listed as null; it does not cost the conversation
    // its place in the list.
    if (bad) {
      model_ref = nullptr;
    }
  }
  json::object summary;
  summary["id"] = row.tab_id;
  summary["title"] = std::move(title);
  summary["updatedAt"] = opt_json_text(row.updated_at);
  summary["createdAt"] = opt_json_text(row.created_at);
  summary["messages"] = data.get_array().size();
  summary["running"] = running;
  summary["pinned"] = row.pinned != 0;
  summary["archived"] = row.archived != 0;
  summary["model"] = opt_json_text(row.model);
  summary["modelRef"] = std::move(model_ref);
  return summary;
}

// The closing colon belongs to the prefix: "ask:w1:" matches the conversations of workspace w1 but
// not those of w12.
std::string ask_prefix(Core& core, const RequestScope& scope) {
  return "ask:" + current_workspace_id(core, scope) + ":";
}

} // namespace

RpcResult list_ask_chats(Core& core, const RequestScope& scope, const json::value& params) {
  const std::string prefix = ask_prefix(core, scope);
  // SQLite's substr counts characters of a text, not bytes, so the length bound to the queries
  // must be the character count of the prefix.
  const auto length = static_cast<std::int64_t>(char_count(prefix));
  // The cutoff is compared with updated_at as text, which orders times correctly only while both
  // are written in the same RFC 3339 form.
  const std::string cutoff = base::rfc3339(std::chrono::system_clock::now() - idle_limit);
  const std::optional<std::string> pattern = search_pattern(params);
  // Runs before the query so that the rows read below already carry the new flag. Comparing substr
  // for equality keeps % and _ in a prefix from acting as wildcards, and a row whose updated_at is
  // NULL is not archived, since the comparison is then not true.
  auto archived = core.store.execute("UPDATE chats SET archived = 1 WHERE substr(tab_id, 1, ?1) = "
                                     "?2 AND pinned = 0 AND archived = 0 AND updated_at < ?3",
                                     length, prefix, cutoff);
  if (!archived) {
    return std::unexpected(std::move(archived.error()));
  }
  // A missing pattern binds as NULL and switches the search off through ?3 IS NULL. The limit of
  // 500 counts rows before unusable ones are dropped, so the answer can be shorter even when more
  // conversations exist.
  auto rows = core.store.query(
      "SELECT tab_id, data, updated_at, title, pinned, archived, model, created_at, model_ref FROM "
      "chats\n                 WHERE substr(tab_id, 1, ?1) = ?2 AND (?3 IS NULL OR title LIKE ?3 "
      "ESCAPE '\\' OR data LIKE ?3 ESCAPE '\\')\n                 ORDER BY pinned DESC, updated_at "
      "DESC LIMIT 500",
      [](const sqlite::Statement& statement) {
        // The reader takes one column per call, so these calls must keep the order of the SELECT
        // list.
        sqlite::RowReader read(statement);
        AskRow row;
        row.tab_id = read.text();
        row.data = read.text();
        row.updated_at = read.opt_text();
        row.title = read.opt_text();
        row.pinned = read.integer();
        row.archived = read.integer();
        row.model = read.opt_text();
        row.created_at = read.opt_text();
        row.model_ref = read.opt_text();
        return read.finish(std::move(row));
      },
      length, prefix, pattern);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  json::array answer;
  for (auto& row : *rows) {
    if (auto summary = summary_of(core, std::move(row))) {
      answer.push_back(std::move(*summary));
    }
  }
  return answer;
}

RpcResult update_ask_chat(Core& core, const RequestScope& scope, const json::value& params) {
  auto id = param_text(params, "id");
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  // The updates below select by tab id alone, so this check is what confines them to the caller's
  // workspace. It has to stay ahead of the first write.
  if (!id->starts_with(ask_prefix(core, scope))) {
    return std::unexpected(bilingual_error("forbidden", "这个对话属于另一个工作区",
                                           "This conversation belongs to another workspace"));
  }
  std::int64_t changed = 0;
  const json::value& title = param(params, "title");
  // A missing or null title leaves the stored one untouched. A blank text or a value that is not a
  // text stores NULL, which brings back the title derived from the first message.
  if (params.is_object() && params.get_object().contains("title") && !title.is_null()) {
    std::optional<std::string> value;
    if (title.is_string() && !trim_space(title.get_string()).empty()) {
      value = std::string(take_chars(trim_space(title.get_string()), title_chars));
    }
    auto done = core.store.execute("UPDATE chats SET title = ?2 WHERE tab_id = ?1", *id, value);
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    changed += *done;
  }
  if (const json::value& pinned = param(params, "pinned"); pinned.is_bool()) {
    // Pinning also takes the conversation out of the archive; unpinning leaves the archive flag as
    // it is.
    auto done = core.store.execute("UPDATE chats SET pinned = ?2, archived = CASE WHEN ?2 = 1 THEN "
                                   "0 ELSE archived END WHERE tab_id = ?1",
                                   *id, static_cast<std::int64_t>(pinned.get_bool() ? 1 : 0));
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    changed += *done;
  }
  if (const json::value& archived = param(params, "archived"); archived.is_bool()) {
    // Archiving removes the pin. Taking a conversation out of the archive sets updated_at to now,
    // without which the next list call would archive an idle one again. As this runs after the pin
    // update, a request with both flags true ends up archived and unpinned.
    auto done = core.store.execute(
        "UPDATE chats SET archived = ?2, pinned = CASE WHEN ?2 = 1 THEN 0 ELSE pinned END, "
        "updated_at = CASE WHEN ?2 = 0 THEN ?3 ELSE updated_at END WHERE tab_id = ?1",
        *id, static_cast<std::int64_t>(archived.get_bool() ? 1 : 0), base::rfc3339_now());
    if (!done) {
      return std::unexpected(std::move(done.error()));
    }
    changed += *done;
  }
  // Sums the rows touched by the updates that ran, so a request with none of the three usable
  // fields ends here too, even for an existing conversation.
  if (changed == 0) {
    return std::unexpected(bilingual_error("not_found", "没有这个对话", "No such conversation"));
  }
  return json::object();
}

} // namespace lanternix::core
