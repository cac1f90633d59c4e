/*
 * Turns a workspace into the JSON tree the page shows. tree_get takes the current workspace, drops
 * environments the user has no access to, and lets env_node sort the objects of each remaining one
 * into connections, tunnels and pending. Each node joins the object's own fields with its
 * ownership and access keys. Passwords and keys appear as has-flags, and connection options lose
 * members with secret-looking names. tree_node_of searches a freshly built tree, so it finds just
 * what the tree shows.
 */
#include "core/workspaces/tree.hpp"

#include "core/core.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <algorithm>
#include <array>

namespace lanternix::core {

namespace json = boost::json;

namespace {

json::value opt_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// An empty text counts as absent, so a password saved as "" is reported as not set.
bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Underscores and hyphens are dropped and ASCII letters lowered before the search, so "API-Key"
// becomes "apikey" and matches. The words match anywhere in the name: "tokenLimit" is hidden too.
bool names_a_secret(std::string_view key) {
  static constexpr std::array<std::string_view, 8> words = {
      "password", "passwd", "secret", "token", "apikey", "privatekey", "passphrase", "credential"};
  std::string folded;
  for (char c : key) {
    if (c == '_' || c == '-') {
      continue;
    }
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

// The answer is at least 1. A loaded member list wins over the hint and counts active members; the
// hint serves when the list is empty, and a hint of 0 is ignored.
int member_count(const Workspace& workspace) {
  if (!workspace.team) {
    return 1;
  }
  if (!workspace.members.empty()) {
    auto active = std::count_if(workspace.members.begin(), workspace.members.end(),
                                [](const MemberRec& m) { return m.status == "active"; });
    return active == 0 ? 1 : static_cast<int>(active);
  }
  if (workspace.member_count_hint && *workspace.member_count_hint != 0) {
    return static_cast<int>(*workspace.member_count_hint);
  }
  return 1;
}

// An owner who has no label in this workspace keeps the id and gets a null name.
json::value owner_json(const Workspace& workspace, const WsObject& object) {
  if (!object.meta.owner) {
    return nullptr;
  }
  return json::object{{"id", *object.meta.owner},
                      {"name", opt_json(member_label(workspace, *object.meta.owner))}};
}

json::object meta_keys(const Workspace& workspace, const WsObject& object) {
  json::object keys;
  // A personal workspace has no other members, so its objects are plainly the user's own, with
  // write access.
  if (!workspace.team) {
    keys["mine"] = true;
    keys["owner"] = nullptr;
    keys["share"] = nullptr;
    keys["sharedWithMe"] = nullptr;
    keys["access"] = "write";
    return keys;
  }
  bool mine = owns_object(workspace, object);
  Access through_object = object_access(workspace, object);
  keys["mine"] = mine;
  keys["owner"] = owner_json(workspace, object);
  // Who else has access is shown to the owner of a connection alone; for everyone else, and for
  // tunnels, share is null.
  if (mine && object.type == "connection") {
    keys["share"] = json::object{{"all", object.meta.share_all
                                             ? json::value(access_label(*object.meta.share_all))
                                             : json::value(nullptr)},
                                 {"people", object.meta.shares.size()}};
  } else {
    keys["share"] = nullptr;
  }
  keys["sharedWithMe"] = mine ? json::value(nullptr) : json::value(access_label(through_object));
  // Neither side can widen the other: write on the object with read on its environment gives
  // "read".
  keys["access"] = access_label(lesser(through_object, env_access(workspace, object.env_id)));
  keys["transferredFrom"] = opt_json(object.meta.transfer_from);
  return keys;
}

// Stands in for a body that cannot be parsed. Clearing tls keeps the page from showing a TLS mode
// that was not read from the record.
ConnBody empty_conn_body() {
  ConnBody body;
  body.tls.clear();
  return body;
}

// Reads *object.read unchecked, so the caller must have made sure the read part is there; env_node
// does.
json::object connection_node(Core& core, const WsObject& object) {
  ConnBody body = conn_body_from_json(*object.read).value_or(empty_conn_body());
  std::optional<ConnWrite> write;
  // A write part that fails to parse is treated like a missing one: the node is still built, from
  // the read part.
  if (object.write) {
    if (auto read = conn_write_from_json(*object.write)) {
      write = std::move(*read);
    }
  }
  json::object node;
  node["id"] = object.id;
  node["envId"] = object.env_id;
  node["name"] = body.name;
  node["kind"] = body.kind;
  node["host"] = body.host;
  node["port"] = body.port;
  node["database"] = opt_json(body.database);
  node["tunnelId"] = opt_json(body.tunnel_id);
  node["tls"] = body.tls;
  node["options"] = visible_options(body.options);
  // With softReadOnly set, the read account is reported as absent: no readUser and no
  // hasReadPassword.
  node["readUser"] = body.soft_read_only ? json::value(nullptr) : opt_json(body.read_user);
  // The write part's user comes first; the one in the read part fills in when the write part is
  // missing or names none.
  node["writeUser"] =
      write && write->write_user ? json::value(*write->write_user) : opt_json(body.write_user);
  node["hasReadPassword"] = !body.soft_read_only && present(body.read_password);
  node["hasWritePassword"] = write && present(write->write_password);
  node["softReadOnly"] = body.soft_read_only;
  // The page sends back the pin this computer holds as it is, and knows that only the computer
  // may set it aside or change it.
  const std::optional<std::string> held_pin = pin_get(core.store, "cert", object.id);
  node["pinnedCert"] = body.pinned_cert ? json::value(*body.pinned_cert) : opt_json(held_pin);
  node["heldPin"] = opt_json(held_pin);
  node["hasEsApiKey"] = present(body.es_api_key);
  return node;
}

// Like connection_node, this needs object.read to be set. A body that cannot be parsed gives a
// node with TunnelBody's defaults, so the tunnel stays listed.
json::object tunnel_node(Core& core, const WsObject& object) {
  TunnelBody body = tunnel_body_from_json(*object.read).value_or(TunnelBody{});
  json::object node;
  node["id"] = object.id;
  node["envId"] = object.env_id;
  node["name"] = body.name;
  node["host"] = body.host;
  node["port"] = body.port;
  node["user"] = body.user;
  node["auth"] = body.auth;
  node["hasSecret"] = present(body.password) || present(body.private_key);
  node["hostKey"] =
      body.host_key ? json::value(*body.host_key) : opt_json(pin_get(core.store, "ssh", object.id));
  return node;
}

// Compares bytes, so "Zeta" comes before "alpha". The sort is stable: nodes with equal names keep
// the order of workspace.objects. A missing name counts as empty and goes first.
void sort_by_name(json::array& nodes) {
  auto name_of = [](const json::value& node) -> std::string_view {
    const json::value* name = node.get_object().if_contains("name");
    return name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
  };
  std::stable_sort(nodes.begin(), nodes.end(), [&](const json::value& a, const json::value& b) {
    return name_of(a) < name_of(b);
  });
}

json::object env_node(Core& core, const Workspace& workspace, const EnvRec& env, Access access) {
  json::array tunnels;
  json::array connections;
  json::array pending;
  for (const WsObject& object : workspace.objects) {
    if (object.env_id != env.id) {
      continue;
    }
    // In a team, connections and tunnels the user has no access to are left out entirely, so they
    // do not show up as pending either.
    if (workspace.team && object.type != "pipeline" &&
        object_access(workspace, object) == Access::none) {
      continue;
    }
    if (object.read && (object.type == "connection" || object.type == "tunnel")) {
      json::value node =
          object.type == "connection" ? connection_node(core, object) : tunnel_node(core, object);
      json_merge_into(node, meta_keys(workspace, object));
      (object.type == "connection" ? connections : tunnels).push_back(std::move(node));
    } else if (!object.read && workspace.team && object.type == "connection") {
      // The connection is known but its content is not readable here, so just its ids, its owner
      // and the access it was shared with are passed on.
      json::object keys = meta_keys(workspace, object);
      pending.push_back(json::object{{"id", object.id},
                                     {"envId", object.env_id},
                                     {"owner", keys["owner"]},
                                     {"sharedWithMe", keys["sharedWithMe"]}});
    }
  }
  sort_by_name(connections);
  sort_by_name(tunnels);
  json::object node;
  node["id"] = env.id;
  node["name"] = env.name;
  node["protected"] = env.is_protected;
  node["requireTls"] = env.require_tls;
  node["aiPolicy"] = env.ai_policy;
  node["order"] = env.order;
  node["access"] = access == Access::write ? "write" : "read";
  node["tunnels"] = std::move(tunnels);
  node["connections"] = std::move(connections);
  node["pending"] = std::move(pending);
  return node;
}

} // namespace

// The value with every member whose name looks secret left out, at any depth of objects and
// lists: a nested {"ssl": {"keyPassword": ...}} hides as much as a top-level one.
json::value without_secret_members(const json::value& value) {
  if (const json::object* members = value.if_object()) {
    json::object out;
    for (const auto& member : *members) {
      // The name decides for the whole member: a list or object under "credentials" goes with it,
      // whatever it holds.
      if (!names_a_secret(member.key())) {
        out.emplace(member.key(), without_secret_members(member.value()));
      }
    }
    return out;
  }
  if (const json::array* items = value.if_array()) {
    json::array out;
    out.reserve(items->size());
    // List items have no name of their own, so plain texts stay and objects inside the list are
    // filtered by their members.
    for (const json::value& item : *items) {
      out.push_back(without_secret_members(item));
    }
    return out;
  }
  return value;
}

json::value visible_options(const json::value& options) {
  if (options.is_null()) {
    return json::object{};
  }
  return without_secret_members(options);
}

json::object workspace_summary_json(const Workspace& workspace) {
  const RoleRec* role = my_role(workspace);
  bool is_admin = !workspace.team || workspace.me.is_admin;
  json::object summary;
  summary["id"] = workspace.id;
  summary["name"] = workspace_display_name(workspace);
  summary["kind"] = workspace.team ? "team" : "personal";
  // Among personal workspaces, the one with the id "personal" belongs to the computer; others,
  // such as "personal:u1", belong to an account.
  summary["scope"] =
      workspace.team ? "team" : (workspace.id == "personal" ? "computer" : "account");
  if (!workspace.team) {
    summary["role"] = "Admin";
  } else {
    // The role can be missing from the workspace, so it is tested here and again for canExport.
    summary["role"] = role ? role->name : std::string("—");
  }
  summary["isAdmin"] = is_admin;
  summary["memberCount"] = member_count(workspace);
  summary["auditOn"] = workspace.team && workspace.settings.audit;
  summary["canExport"] = is_admin || (role && role->can_export);
  summary["teamId"] = opt_json(workspace.team_id);
  summary["teamName"] = opt_json(workspace.team_name);
  return summary;
}

json::object tree_get(Core& core, const RequestScope& scope) {
  auto workspace = current_workspace(core, scope);
  json::array envs;
  for (const EnvRec& env : workspace->envs) {
    Access access = env_access(*workspace, env.id);
    if (access != Access::none) {
      envs.push_back(env_node(core, *workspace, env, access));
    }
  }
  json::object summary = workspace_summary_json(*workspace);
  // What this computer remembers of its own removals: the members page offers to finish them.
  if (workspace->team) {
    summary["unfinishedRemovals"] = unfinished_removals(core, workspace->id);
  }
  return json::object{{"workspace", std::move(summary)}, {"envs", std::move(envs)}};
}

json::object tree_get_scoped(Core& core, const RequestScope& scope, std::string_view workspace_id) {
  return tree_get(core, scope.in_workspace(std::string(workspace_id)));
}

// The list is a key of env_node's result, such as "connections"; at() throws on a name that is not
// there. Null means the object is absent from that list, which includes objects the user may not
// see.
json::value tree_node_of(Core& core, const RequestScope& scope, std::string_view list,
                         std::string_view object_id) {
  json::object tree = tree_get(core, scope);
  for (const json::value& env : tree["envs"].get_array()) {
    for (const json::value& node : env.at(list).get_array()) {
      const json::value* id = node.get_object().if_contains("id");
      if (id && id->is_string() && id->get_string() == object_id) {
        return node;
      }
    }
  }
  return nullptr;
}

json::value copy_target_env_json(const Workspace& workspace, const EnvRec& env) {
  Access access = env_access(workspace, env.id);
  // The same rule as in tree_get: an environment without access is not described at all, not even
  // by name.
  if (access == Access::none) {
    return nullptr;
  }
  return json::object{{"id", env.id},
                      {"name", env.name},
                      {"protected", env.is_protected},
                      {"requireTls", env.require_tls},
                      {"aiPolicy", env.ai_policy},
                      {"access", access_label(access)}};
}

} // namespace lanternix::core
