// Loading a workspace from the local store and writing its header row back.
//
// A workspace is one `workspaces` row (team flag, version, the header document), its live `envs`
// rows and its live `objects` rows, whose sealed bodies are opened with the data keys in `keys`
// while the record is built, so nobody reading the record needs a key again. Loading is lenient:
// unreadable environment rows, object rows, meta texts and bodies are left out one by one; only a
// missing row of a non-Personal id, a document that is not JSON and store failures fail a load.
// Environments and objects are written by their own modules, never here.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/store.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// ---- whole workspaces ----

// The complete record. A Personal id without a row is created (default Personal record, saved)
// first; any other id without a row is "not_found" ("没有这个工作区" / "Workspace not found").
Rpc<Workspace> load_workspace(Core& core, std::string_view id);

// Upserts the header row (id, team flag 1 or 0, document, version).
Rpc<void> save_workspace(Core& core, const Workspace& workspace);

// Personal workspaces always; a team workspace only when an account is signed in with a non-empty
// user id equal to the workspace's `me.userId`.
bool workspace_is_mine(Core& core, const Workspace& workspace);

// Team id to workspace id, for the signed-in account's linked team workspaces; a team id held by
// two workspaces names the one read later. A store failure gives the empty map.
std::map<std::string, std::string> team_workspace_ids(Core& core);

// ---- sealed object bodies ----

// The context an object body is sealed under: the object label, then id, type and slot ("read" or
// "write"), joined by "|". The workspace and epoch are bound by the key itself.
std::string object_context(std::string_view object_id, std::string_view type,
                           std::string_view slot);

// Whose data keys seal an object: the environment in a Personal workspace; in a team workspace
// the object itself, or for a pipeline its parent connection (the empty text without one).
std::string key_owner_of(bool team, std::string_view object_id, std::string_view type,
                         std::string_view env_id, const std::optional<std::string>& parent);

// One sealed part opened as JSON; none when the key is missing, the text is not Base64, the
// envelope does not open or the plaintext is not JSON.
std::optional<boost::json::value> open_object_body(Core& core, std::string_view workspace_id,
                                                   std::string_view object_id,
                                                   std::string_view type,
                                                   std::string_view key_owner, std::int64_t epoch,
                                                   std::string_view slot, std::string_view sealed);

// ---- pinned fingerprints ----

// kind "cert" (a connection's certificate) or "ssh" (a tunnel's host key), target the object id.
// A store failure reads as no pin.
std::optional<std::string> pin_get(Store& store, std::string_view kind, std::string_view target);

} // namespace lanternix::core
