/*
 * Loads workspaces from the local store and saves their header rows. load_workspace lays the
 * header row over the Personal defaults, then adds the environments and the objects, whose sealed
 * bodies are opened with keys from the same store. A failing statement or a header that is not
 * JSON ends the load, while a single environment, object or body that does not read is skipped or
 * left empty. The key owner and the object context decide which key opens a body and under which
 * context, so whatever seals a body must use the same values.
 */
#include "core/workspaces/workspace_store.hpp"

#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <sodium.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Begins every object context; sealing and opening must use the same label.
constexpr std::string_view object_label = "lanternix-object";

struct HeaderRow {
  int64_t team;
  std::string data;
  int64_t version;
};

void sort_envs(std::vector<EnvRec>& envs) {
  // The sort must be stable to keep the row order of load_envs for full ties: two environments
  // with order 0 and the same name stay in creation order.
  std::stable_sort(envs.begin(), envs.end(), [](const EnvRec& a, const EnvRec& b) {
    if (a.order != b.order) {
      return a.order < b.order;
    }
    return a.name < b.name;
  });
}

Rpc<std::vector<EnvRec>> load_envs(Core& core, std::string_view id) {
  // Without an order SQLite walks the (ws, id) key, so ties of order and name would follow the
  // random ids; rowid keeps them in creation order.
  auto docs =
      query_docs(core.store, "SELECT data FROM envs WHERE ws = ? AND deleted = 0 ORDER BY rowid",
                 {std::string(id)});
  if (!docs) {
    return std::unexpected(docs.error());
  }
  std::vector<EnvRec> envs;
  for (const json::value& doc : *docs) {
    // An environment that does not read is left out and the others still load.
    if (auto env = env_rec_from_json(doc)) {
      envs.push_back(std::move(*env));
    }
  }
  sort_envs(envs);
  return envs;
}

// Holds a row with its bodies still sealed. Opening waits until load_object_rows has returned and
// released the store, because open_object_body goes back to the store for keys.
struct StoredObject {
  WsObject object;
  std::optional<std::string> sealed_read;
  std::optional<std::string> sealed_write;
};

// In creation order, which the tree, the tunnel users and the moves list objects in. Rows that do
// not read are skipped; only a failing statement fails.
Rpc<std::vector<StoredObject>> load_object_rows(Core& core, std::string_view id) {
  std::vector<StoredObject> rows;
  // Held for the whole walk, so that no other user of the store can disturb the cached statement
  // between two steps.
  auto locked = core.store.lock();
  auto statement = locked->cached(
      "SELECT id, env_id, type, epoch, sealed_read, sealed_write, version, updated_at, meta "
      "FROM objects WHERE ws = ? AND deleted = 0 ORDER BY rowid");
  if (!statement) {
    return std::unexpected(store_error(statement.error().message));
  }
  if (auto bound = (*statement)->bind_all(id); !bound) {
    return std::unexpected(store_error(bound.error().message));
  }
  while (true) {
    auto more = (*statement)->step();
    if (!more) {
      return std::unexpected(store_error(more.error().message));
    }
    if (!*more) {
      return rows;
    }
    sqlite::RowReader read(**statement);
    // The reads take the columns one after another, so their order must follow the SELECT list
    // above.
    StoredObject row;
    row.object.id = read.text();
    row.object.env_id = read.text();
    row.object.type = read.text();
    row.object.epoch = read.integer();
    row.sealed_read = read.opt_text();
    row.sealed_write = read.opt_text();
    row.object.version = read.integer();
    row.object.updated_at = read.opt_text().value_or("");
    auto meta = read.opt_text();
    if (!read.finish(0)) {
      continue;
    }
    if (meta) {
      // Metadata that does not read does not cost the object: it loads with no owner, parent or
      // shares. A team pipeline then lacks the parent that names its key owner.
      row.object.meta = obj_meta_from_text(*meta).value_or(ObjMeta{});
    }
    rows.push_back(std::move(row));
  }
}

void open_bodies(Core& core, const Workspace& workspace, StoredObject& row) {
  WsObject& object = row.object;
  // Needs the metadata already read and the workspace's team flag already set, as both decide the
  // key owner.
  std::string owner =
      key_owner_of(workspace.team, object.id, object.type, object.env_id, object.meta.parent);
  if (row.sealed_read) {
    object.read = open_object_body(core, workspace.id, object.id, object.type, owner, object.epoch,
                                   "read", *row.sealed_read);
  }
  if (row.sealed_write) {
    object.write = open_object_body(core, workspace.id, object.id, object.type, owner, object.epoch,
                                    "write", *row.sealed_write);
  }
}

} // namespace

Rpc<Workspace> load_workspace(Core& core, std::string_view id) {
  auto rows = core.store.query(
      "SELECT team, data, version FROM workspaces WHERE id = ?",
      [](const sqlite::Statement& row) {
        sqlite::RowReader read(row);
        // Braces evaluate their items from left to right, which the reader relies on to take team,
        // data and version in column order; a call with parentheses would not promise that.
        HeaderRow out{read.integer(), read.text(), read.integer()};
        return read.finish(std::move(out));
      },
      id);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  Workspace workspace = default_personal_workspace();
  workspace.id = std::string(id);
  if (rows->empty()) {
    // Only a Personal workspace is created on demand, and it is saved at once so that the next
    // load finds its row. An unknown team id is an error.
    if (!is_personal_id(id)) {
      return std::unexpected(bilingual_error("not_found", "没有这个工作区", "Workspace not found"));
    }
    if (auto saved = save_workspace(core, workspace); !saved) {
      return std::unexpected(saved.error());
    }
  } else {
    const HeaderRow& row = rows->front();
    boost::system::error_code ec;
    json::value document = json::parse(row.data, ec);
    if (ec) {
      return std::unexpected(invalid_data(ec.message()));
    }
    // The flag has to be set before the document is applied, because apply_workspace_document uses
    // it to decide whether to take more than the name.
    workspace.team = row.team != 0;
    workspace.version = row.version;
    apply_workspace_document(workspace, document);
  }
  auto envs = load_envs(core, id);
  if (!envs) {
    return std::unexpected(envs.error());
  }
  workspace.envs = std::move(*envs);
  auto objects = load_object_rows(core, id);
  if (!objects) {
    return std::unexpected(objects.error());
  }
  for (StoredObject& row : *objects) {
    open_bodies(core, workspace, row);
    workspace.objects.push_back(std::move(row.object));
  }
  return workspace;
}

Rpc<void> save_workspace(Core& core, const Workspace& workspace) {
  std::string document = base::to_json_text(workspace_document_json(workspace));
  // Updates the row in place instead of replacing it, which keeps its rowid and so the order in
  // which team_workspace_ids visits the workspaces.
  auto written = core.store.execute(
      "INSERT INTO workspaces (id, team, data, version) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO "
      "UPDATE SET team = excluded.team, data = excluded.data, version = excluded.version",
      workspace.id, workspace.team ? int64_t{1} : int64_t{0}, document, workspace.version);
  if (!written) {
    return std::unexpected(written.error());
  }
  return {};
}

bool workspace_is_mine(Core& core, const Workspace& workspace) {
  if (!workspace.team) {
    return true;
  }
  auto user_id = signed_in_user_id(core);
  // The test for an empty id matters: a member that did not read has an empty user_id, and two
  // empty ids would otherwise count as a match.
  return user_id && !user_id->empty() && *user_id == workspace.me.user_id;
}

std::map<std::string, std::string> team_workspace_ids(Core& core) {
  auto ids = core.store.query("SELECT id FROM workspaces WHERE team = 1 ORDER BY rowid",
                              [](const sqlite::Statement& row) { return row.column_text(0); });
  std::map<std::string, std::string> out;
  if (!ids) {
    return out;
  }
  for (const std::string& id : *ids) {
    auto workspace = load_workspace(core, id);
    if (!workspace || !workspace_is_mine(core, *workspace) || !workspace->team_id) {
      continue;
    }
    // If two workspaces carry the same team id, the one created later wins, since the ids come in
    // rowid order. Workspaces that fail to load are passed over.
    out.insert_or_assign(*workspace->team_id, id);
  }
  return out;
}

// For object "c1" of type "connection" and slot "read" this gives
// "lanternix-object|c1|connection|read". The slot keeps the contexts of an object's two bodies
// apart.
std::string object_context(std::string_view object_id, std::string_view type,
                           std::string_view slot) {
  std::string context(object_label);
  for (std::string_view part : {object_id, type, slot}) {
    context += '|';
    context += part;
  }
  return context;
}

// A Personal object uses the key of its environment. In a team each object has its own key, except
// that a pipeline uses its connection's: pipeline "p1" under "c1" in "e1" gives "c1" in a team and
// "e1" in a Personal workspace.
std::string key_owner_of(bool team, std::string_view object_id, std::string_view type,
                         std::string_view env_id, const std::optional<std::string>& parent) {
  if (!team) {
    return std::string(env_id);
  }
  if (type == "pipeline") {
    return parent.value_or("");
  }
  return std::string(object_id);
}

std::optional<json::value> open_object_body(Core& core, std::string_view workspace_id,
                                            std::string_view object_id, std::string_view type,
                                            std::string_view key_owner, std::int64_t epoch,
                                            std::string_view slot, std::string_view sealed) {
  auto key = load_env_key(core.store, core.vault_key.bytes(), workspace_id, key_owner, slot, epoch);
  if (!key) {
    return std::nullopt;
  }
  auto opened = open_sealed_b64(key->view(), sealed, object_context(object_id, type, slot));
  if (!opened) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::value body = json::parse(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()), ec);
  // Wipes the opened text after the parse, which still needs it, and before the error check, so
  // that the failing path clears it too. The parsed body holds its own copy of the data.
  sodium_memzero(opened->data(), opened->size());
  if (ec) {
    return std::nullopt;
  }
  return body;
}

// None stands for a missing pin as well as for a query that failed.
std::optional<std::string> pin_get(Store& store, std::string_view kind, std::string_view target) {
  auto rows = store.query(
      "SELECT fp FROM pins WHERE kind = ? AND target = ?",
      [](const sqlite::Statement& row) { return row.column_text(0); }, kind, target);
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  return rows->front();
}

} // namespace lanternix::core
