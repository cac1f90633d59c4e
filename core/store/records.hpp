// Row operations on the store's record tables: tab sets, agent conversations, environments, MCP
// grants and tokens, queued audit records, and the row readers other modules' queries share.
//
// Each operation holds the store lock for its one statement and decodes JSON outside it. Every
// failure reaches the caller: a record that cannot be read is an error, never an empty value that
// a later save would write back over the stored one.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// ---- tab sets: key is the workspace id, or "{ws}#screen:{screen}" for a tablet screen ----

// Nothing when the key was never saved; a store failure is an error.
Rpc<std::optional<std::string>> tabs_load(Store& store, std::string_view key);
Rpc<void> tabs_save(Store& store, std::string_view key, std::string_view document);

// ---- agent conversations ----

struct Conversation {
  boost::json::array messages;
  std::optional<std::string> session_id; // the agent session to resume
  boost::json::array api_history;        // the conversation as kept for a model endpoint
};

// A tab without a row gives an empty conversation; a row whose documents are not JSON arrays,
// or a store failure, is an error.
Rpc<Conversation> load_chat(Store& store, std::string_view tab_id);

// Without a session id or an API history the stored ones are kept; `created_at` is written once.
Rpc<void> save_chat(Store& store, std::string_view tab_id, const boost::json::array& messages,
                    const std::optional<std::string>& session_id,
                    const std::optional<boost::json::array>& api_history);

// ---- environments ----

struct EnvRec {
  std::string id;
  std::string name;
  bool is_protected = false;
  bool require_tls = false;
  std::string ai_policy = "full"; // "full", "schema" or "off"
  int64_t order = 0;
  int64_t version = 0;
};

// {"id", "name", "protected", "requireTls", "aiPolicy", "order", "version"} in that order.
boost::json::object env_rec_json(const EnvRec& env);

// Creates or replaces the environment, bringing a soft-deleted one back.
Rpc<void> upsert_env(Store& store, std::string_view workspace_id, const EnvRec& env);

// ---- MCP grants and tokens ----

// Key columns from "id", "clientId", "workspaceId" (the empty text when absent or not text); an
// existing grant keeps its key columns and takes the new document.
Rpc<void> upsert_grant(Store& store, const boost::json::object& grant);
Rpc<void> mcp_token_delete(Store& store, std::string_view token_id);

// ---- audit records waiting for upload ----

Rpc<void> queue_audit(Store& store, std::string_view id, std::string_view workspace_id,
                      const boost::json::value& record);

// ---- documents ----

// The first column of every row decoded as JSON, in row order; rows that are not JSON are
// skipped. The statement must bind exactly as many parameters as given.
Rpc<std::vector<boost::json::value>> query_docs(Store& store, std::string_view sql,
                                                const std::vector<std::string>& params);
// The documents of stored texts, in order; a text that is not JSON is skipped.
std::vector<boost::json::value> decode_docs(const std::vector<std::string>& texts);

// ---- row readers for `Store::query` ----

struct ObjectRow {
  std::string id;
  std::string env_id;
  std::string type;
  int64_t epoch = 0;
  std::optional<std::string> sealed_read;
  std::optional<std::string> sealed_write;
  int64_t version = 0;
  std::optional<std::string> updated_at;
  std::optional<std::string> meta;
};
// Columns: id, env_id, type, epoch, sealed_read, sealed_write, version, updated_at, meta.
sqlite::Result<ObjectRow> collect_object_rows(const sqlite::Statement& row);

struct TextPair {
  std::string first;
  std::string second;
};
sqlite::Result<TextPair> collect_text_pairs(const sqlite::Statement& row);

struct AskListRow {
  std::string tab_id;
  std::string data;
  std::optional<std::string> updated_at;
  std::optional<std::string> title;
  int64_t pinned = 0;
  int64_t archived = 0;
  std::optional<std::string> model;
  std::optional<std::string> created_at;
  std::optional<std::string> model_ref;
};
// Columns: tab_id, data, updated_at, title, pinned, archived, model, created_at, model_ref.
sqlite::Result<AskListRow> ask_list_rows(const sqlite::Statement& row);

struct AuditOutboxRow {
  std::string id;
  std::string workspace_id;
  std::string data;
};
inline constexpr std::string_view audit_outbox_batch_sql =
    "SELECT id, ws, data FROM audit_outbox ORDER BY rowid LIMIT 200";
sqlite::Result<AuditOutboxRow> audit_outbox_rows(const sqlite::Statement& row);

// An optional text column read as JSON: nothing when null, not text or not JSON.
std::optional<boost::json::value> json_opt(const sqlite::Statement& row, int column);

// The member under `first` when present and not null, else the one under `second`, else null;
// reads records stored with either camelCase or snake_case names.
boost::json::value field_either(const boost::json::object& object, std::string_view first,
                                std::string_view second);

} // namespace lanternix::core
