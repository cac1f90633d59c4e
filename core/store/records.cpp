/*
 * Keeps JSON documents as text in SQLite rows and reads them back, with key columns beside them
 * for lookup. Saving turns the record into text first and then runs a single statement; loading
 * collects the texts and parses them afterwards. A stored conversation that does not parse is an
 * error, while the document lists drop bad entries and carry on. The row readers near the end take
 * columns by position, so each one depends on the column order of the SELECT it is used with.
 */
#include "core/store/records.hpp"

#include "base/json_text.hpp"
#include "base/time.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Drops the count of changed rows, so a statement that touched nothing is still a success, such as
// deleting a token id that is not stored.
Rpc<void> done(const Rpc<int64_t>& changed) {
  if (!changed) {
    return std::unexpected(changed.error());
  }
  return {};
}

// A stored document that must be a JSON array; the error names the column.
Rpc<json::array> parse_array(std::string_view text, std::string_view column) {
  // With an error code the parser reports bad text here instead of throwing. An empty text is bad
  // too, because a JSON document needs a value.
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) {
    return std::unexpected(invalid_data(std::string(column) + ": " + ec.message()));
  }
  if (!value.is_array()) {
    return std::unexpected(invalid_data(std::string(column) + ": expected a JSON array"));
  }
  return std::move(value.get_array());
}

std::string member_text(const json::object& object, std::string_view key) {
  // A missing member and one that is not a string both end as the empty text, so the caller cannot
  // tell them apart.
  const json::value* member = object.if_contains(key);
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

struct ChatRow {
  std::string data;
  std::optional<std::string> session_id;
  std::optional<std::string> api_history;
};

} // namespace

Rpc<std::optional<std::string>> tabs_load(Store& store, std::string_view key) {
  auto rows = store.query(
      "SELECT data FROM tabs WHERE ws = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, key);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // No row is a success holding an empty optional, kept apart from the error above; callers have
  // two levels to test.
  if (rows->empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(rows->front()));
}

Rpc<void> tabs_save(Store& store, std::string_view key, std::string_view document) {
  // The upsert relies on `ws` being unique in the table. It replaces the document in one
  // statement, with no read beforehand to see whether the row exists.
  return done(store.execute("INSERT INTO tabs (ws, data) VALUES (?, ?) ON CONFLICT(ws) DO UPDATE "
                            "SET data = excluded.data",
                            key, document));
}

Rpc<Conversation> load_chat(Store& store, std::string_view tab_id) {
  auto rows = store.query(
      "SELECT data, session_id, api_history FROM chats WHERE tab_id = ?",
      [](const sqlite::Statement& row) {
        sqlite::RowReader read(row);
        // Braced initialisers run left to right, so the reads follow the SELECT's column order;
        // reordering the struct's fields means reordering the query. The reads give plain values,
        // so a bad column can only be reported through `finish`.
        ChatRow out{read.text(), read.opt_text(), read.opt_text()};
        return read.finish(std::move(out));
      },
      tab_id);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  Conversation conversation;
  if (rows->empty()) {
    return conversation;
  }
  ChatRow& row = rows->front();
  auto messages = parse_array(row.data, "chats.data");
  if (!messages) {
    return std::unexpected(messages.error());
  }
  conversation.messages = std::move(*messages);
  conversation.session_id = std::move(row.session_id);
  // A null column leaves `api_history` as an empty array, the same as a stored `[]`. Handing that
  // array back to `save_chat` writes `[]` in place of the null.
  if (row.api_history) {
    auto history = parse_array(*row.api_history, "chats.api_history");
    if (!history) {
      return std::unexpected(history.error());
    }
    conversation.api_history = std::move(*history);
  }
  return conversation;
}

Rpc<void> save_chat(Store& store, std::string_view tab_id, const json::array& messages,
                    const std::optional<std::string>& session_id,
                    const std::optional<json::array>& api_history) {
  std::string messages_text = base::to_json_text(messages);
  // Remains empty when no history is given, and the COALESCE below depends on that being bound as
  // null. An empty array that is given becomes the text `[]` and does replace the stored history.
  std::optional<std::string> history_text;
  if (api_history) {
    history_text = base::to_json_text(*api_history);
  }
  // Bound once as ?5 for both time columns, so a new row starts with equal times. The conflict
  // branch sets only `updated_at`.
  std::string now = base::rfc3339_now();
  return done(store.execute(
      "INSERT INTO chats (tab_id, data, session_id, api_history, updated_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(tab_id) DO UPDATE SET data = excluded.data, "
      "session_id = COALESCE(?3, chats.session_id), api_history = COALESCE(?4, chats.api_history), "
      "updated_at = excluded.updated_at",
      tab_id, messages_text, session_id, history_text, now));
}

json::object env_rec_json(const EnvRec& env) {
  json::object out;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the key order of
  // the stored text.
  out["id"] = env.id;
  out["name"] = env.name;
  out["protected"] = env.is_protected;
  out["requireTls"] = env.require_tls;
  out["aiPolicy"] = env.ai_policy;
  out["order"] = env.order;
  out["version"] = env.version;
  return out;
}

Rpc<void> upsert_env(Store& store, std::string_view workspace_id, const EnvRec& env) {
  // The id and version go into the document and into their own columns from the same `env`, which
  // keeps the two in agreement. The update takes whatever version it is given, lower ones
  // included, so ordering is up to the caller.
  std::string document = base::to_json_text(env_rec_json(env));
  return done(
      store.execute("INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, ?, 0) "
                    "ON CONFLICT(ws, id) DO UPDATE SET data = excluded.data, "
                    "version = excluded.version, deleted = 0",
                    workspace_id, env.id, document, env.version));
}

Rpc<void> upsert_grant(Store& store, const json::object& grant) {
  std::string document = base::to_json_text(grant);
  // The conflict is on `id` alone. Grants without a text id share the empty id, so a second one
  // replaces the document of the first.
  return done(
      store.execute("INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(id) DO UPDATE SET data = excluded.data",
                    member_text(grant, "id"), member_text(grant, "clientId"),
                    member_text(grant, "workspaceId"), document));
}

Rpc<void> mcp_token_delete(Store& store, std::string_view token_id) {
  return done(store.execute("DELETE FROM mcp_tokens WHERE id = ?", token_id));
}

Rpc<void> queue_audit(Store& store, std::string_view id, std::string_view workspace_id,
                      const json::value& record) {
  std::string document = base::to_json_text(record);
  // A plain insert: a repeated id is not merged into the earlier record. `audit_outbox_batch_sql`
  // later reads by rowid, which normally follows the order of these inserts.
  return done(store.execute("INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, ?)", id,
                            workspace_id, document));
}

Rpc<std::vector<json::value>> query_docs(Store& store, std::string_view sql,
                                         const std::vector<std::string>& params) {
  std::vector<std::string> texts;
  {
    auto locked = store.lock();
    auto statement = locked->cached(sql);
    if (!statement) {
      return std::unexpected(store_error(statement.error().message));
    }
    // Checked up front because SQLite raises no error for a parameter that was never bound; the
    // statement would run with null there and quietly match other rows.
    if (static_cast<size_t>((*statement)->parameter_count()) != params.size()) {
      return std::unexpected(store_error("wrong number of parameters: the statement takes " +
                                         std::to_string((*statement)->parameter_count()) + ", " +
                                         std::to_string(params.size()) + " given"));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, hence the shift from the vector's index.
      if (auto bound = (*statement)->bind(static_cast<int>(i + 1), params[i]); !bound) {
        return std::unexpected(store_error(bound.error().message));
      }
    }
    while (true) {
      // True means a row is ready and false means the end. An error partway discards the texts
      // gathered so far, so the caller gets the complete list or none of it.
      auto more = (*statement)->step();
      if (!more) {
        return std::unexpected(store_error(more.error().message));
      }
      if (!*more) {
        break;
      }
      texts.push_back((*statement)->column_as_text(0));
    }
  }
  return decode_docs(texts);
}

std::vector<json::value> decode_docs(const std::vector<std::string>& texts) {
  std::vector<json::value> docs;
  docs.reserve(texts.size());
  for (const std::string& text : texts) {
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    // Skipping shortens the result, so positions in `docs` need not match those in `texts`.
    if (!ec) {
      docs.push_back(std::move(value));
    }
  }
  return docs;
}

sqlite::Result<ObjectRow> collect_object_rows(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  // The initialisers run in written order, one column each; two neighbouring text columns swapped
  // in the SELECT would be read without any error.
  ObjectRow out{read.text(),     read.text(),    read.text(),     read.integer(), read.opt_text(),
                read.opt_text(), read.integer(), read.opt_text(), read.opt_text()};
  return read.finish(std::move(out));
}

sqlite::Result<TextPair> collect_text_pairs(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  TextPair out{read.text(), read.text()};
  return read.finish(std::move(out));
}

sqlite::Result<AskListRow> ask_list_rows(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  AskListRow out{read.text(),    read.text(),     read.opt_text(), read.opt_text(), read.integer(),
                 read.integer(), read.opt_text(), read.opt_text(), read.opt_text()};
  return read.finish(std::move(out));
}

sqlite::Result<AuditOutboxRow> audit_outbox_rows(const sqlite::Statement& row) {
  sqlite::RowReader read(row);
  AuditOutboxRow out{read.text(), read.text(), read.text()};
  return read.finish(std::move(out));
}

std::optional<json::value> json_opt(const sqlite::Statement& row, int column) {
  auto text = row.column_opt_text(column);
  // The outer level is empty when the column could not be read as text, the inner one when it is
  // null. The stored text `null` passes both and comes back as a JSON null, not as nothing.
  if (!text || !*text) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value value = json::parse(**text, ec);
  if (ec) {
    return std::nullopt;
  }
  return value;
}

json::value field_either(const json::object& object, std::string_view first,
                         std::string_view second) {
  // A null here counts as absent: {"envId": null, "env_id": "e1"} gives "e1". A null under
  // `second` needs no such test, since the fallback is null as well.
  if (const json::value* member = object.if_contains(first); member && !member->is_null()) {
    return *member;
  }
  if (const json::value* member = object.if_contains(second)) {
    return *member;
  }
  return nullptr;
}

} // namespace lanternix::core
