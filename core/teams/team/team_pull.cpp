/*
 * Brings the cloud's state of a team workspace onto this computer, with the keys granted to this
 * device. `team_sync` first asks whether the stored version is still current; if so it refreshes
 * just the team link and the grants, otherwise it takes the full document. `apply_sync_doc` checks
 * that document and writes its rows in one transaction, and the grants are fetched afterwards
 * because they are judged against the stored record. The cloud's word is not taken as it stands:
 * epochs may not go back, owner claims are settled first, and a grant needs a granter known here.
 * A device without a team key then asks to be paired, and an answer that the workspace is closed
 * to this member removes the local copy.
 */
#include "core/teams/team/team_pull.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/time.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/own_member.hpp"
#include "core/teams/keys/ownership.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/members/member_emails.hpp"
#include "core/teams/pairing_records.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/removal.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/tree.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/contexts.hpp"
#include "seal/grant_auth.hpp"
#include "seal/sealed_envelope.hpp"

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// Just a boolean true counts; a missing member, a number or a text leaves the element in place.
bool marked_deleted(const json::value& element) {
  const auto* deleted = cloud_member(element, "deleted");
  return deleted && deleted->is_bool() && deleted->get_bool();
}

// A `since` of 0 asks for the whole document, and a stored version such as 7 for what came after
// it: "/v1/workspaces/w1/sync?since=7".
std::string sync_path(std::string_view workspace_id, std::int64_t since) {
  return "/v1/workspaces/" + url_encode(workspace_id) + "/sync?since=" + std::to_string(since);
}

// Keep this list narrow: the callers remove the local workspace on it, so a network or server
// failure must not be counted here.
bool workspace_left(const RpcError& error) {
  return error.code == "forbidden" || error.code == "not_found";
}

// None both without a workspace member and without a team id; `set_team_link` then clears the
// link.
std::optional<std::string> doc_team_id(const json::value& doc) {
  const auto* workspace = cloud_member(doc, "workspace");
  return workspace ? cloud_text(cloud_member(*workspace, "teamId")) : std::nullopt;
}

// The grant names its granter's public key and carries the authenticator that key makes for
// this device; the key must be one this computer pinned (core/teams/keys/key_trust.hpp).
bool grant_authentic(Core& core, const Workspace& workspace, const seal::KeyPair& pair,
                     const json::value& grant, std::string_view object_id, std::string_view slot,
                     std::string_view context, const std::vector<unsigned char>& sealed) {
  auto granter_text = cloud_text(cloud_member(grant, "granter"));
  auto auth = cloud_text(cloud_member(grant, "auth"));
  auto granter = granter_text ? base64_bytes(*granter_text) : std::nullopt;
  // The length is checked before the copy below, which writes into an array of fixed size.
  if (!auth || !granter || granter->size() != seal::key_size) {
    return false;
  }
  seal::PublicKey granter_key{};
  std::copy(granter->begin(), granter->end(), granter_key.begin());
  // Pinned keys are kept in the form devices publish them.
  const std::string canonical =
      base::base64_encode(granter->data(), granter->size(), base::Padding::without);
  // Two separate questions: the authenticator shows that the named key made this grant for this
  // device, and the trust check whether that key may give out this slot of this object. A valid
  // authenticator from an unknown key is not enough.
  return seal::grant_auth_valid(pair, granter_key, context, sealed, *auth) &&
         granter_trusted(core, workspace, object_id, slot, canonical);
}

// One object element as its row; none when it is dropped.
struct SyncObject {
  std::string id;
  std::string env_id;
  std::string type;
  // Starts at 1, the first epoch, which also stands in when the element names none.
  std::int64_t epoch = 1;
  std::string sealed_read;
  // None when the cloud sent no write part, as opposed to `sealed_read`, which falls back to empty
  // text.
  std::optional<std::string> sealed_write;
  std::int64_t version = 0;
  // The same value as `meta.updated_by`, with none turned into empty text for the row's own
  // column.
  std::string updated_by;
  ObjMeta meta;
  const json::value* transfer_statement = nullptr; // lives in the pulled document
  const json::value* owner_statement = nullptr;    // lives in the pulled document
};

std::optional<SyncObject> sync_object(const json::value& element) {
  // Leaving the element out is how a deletion arrives here: `write_sync_rows` clears the
  // workspace's objects and puts back the ones it is given.
  if (marked_deleted(element)) {
    return std::nullopt;
  }
  auto id = cloud_text(cloud_member(element, "id"));
  auto env_id = cloud_text(cloud_member(element, "envId"));
  auto type = cloud_text(cloud_member(element, "type"));
  // A row cannot be filed without these three, so the element is dropped alone and the rest of the
  // document still counts.
  if (!id || !env_id || !type) {
    return std::nullopt;
  }
  SyncObject object{*id, *env_id, *type};
  object.epoch = cloud_int64(cloud_member(element, "epoch")).value_or(1);
  object.sealed_read = cloud_text(cloud_member(element, "sealedRead")).value_or("");
  object.sealed_write = cloud_text(cloud_member(element, "sealedWrite"));
  object.version = cloud_int64(cloud_member(element, "version")).value_or(0);
  object.meta.updated_by = cloud_text(cloud_member(element, "updatedBy"));
  object.updated_by = object.meta.updated_by.value_or("");
  object.meta.owner = cloud_text(cloud_member(element, "ownerId"));
  object.meta.parent = cloud_text(cloud_member(element, "parentId"));
  object.meta.share = cloud_text(cloud_member(element, "share"));
  if (auto share_all = cloud_text(cloud_member(element, "shareAll"))) {
    const Access level = parse_access(*share_all);
    // A level that parses to no access is left unset, the same as an absent "shareAll".
    if (level != Access::none) {
      object.meta.share_all = level;
    }
  }
  if (const auto* shares = cloud_member(element, "shares")) {
    object.meta.shares = shares_from_json(*shares);
  }
  object.meta.sealed_shares = cloud_text(cloud_member(element, "sealedShares"));
  object.meta.transfer_from = cloud_text(cloud_member(element, "transferFrom"));
  // Both statements point into the element, so the document must outlive the object;
  // `apply_sync_doc` settles them while it still holds the document.
  object.transfer_statement = cloud_member(element, "transferProof");
  object.owner_statement = cloud_member(element, "ownerProof");
  return object;
}

// The workspace record the document describes, on top of the stored one; `me` as the document
// names it.
Workspace record_from_doc(Core& core, std::string_view workspace_id, Rpc<Workspace> loaded,
                          const json::value& doc) {
  Workspace record;
  // The stored record is the base, so whatever the document does not mention keeps its local
  // value. Without one, the default record takes the workspace's id.
  if (loaded) {
    record = std::move(*loaded);
  } else {
    record = default_personal_workspace();
    record.id = std::string(workspace_id);
  }
  record.team = true;
  record.version = cloud_int64(cloud_member(doc, "version")).value_or(0);
  if (const auto* workspace = cloud_member(doc, "workspace")) {
    // Name, settings and team id are replaced only when the document carries them.
    if (auto name = cloud_text(cloud_member(*workspace, "name"))) {
      record.name = *name;
    }
    if (const auto* settings = cloud_member(*workspace, "settings");
        settings && settings->is_object()) {
      // Settings that are an object but cannot be read fall back to the defaults and do not keep
      // the earlier ones.
      record.settings = team_settings_from_json(*settings).value_or(TeamSettings{});
    }
    if (auto team_id = cloud_text(cloud_member(*workspace, "teamId"))) {
      record.team_id = *team_id;
    }
  }
  // The signed-in account fills in the email and user id where the document leaves them out.
  const auto account = load_account(core);
  Me me;
  if (const auto* given = cloud_member(doc, "me")) {
    me.member_id = cloud_text(cloud_member(*given, "memberId")).value_or("");
    me.role_id = cloud_text(cloud_member(*given, "roleId")).value_or("");
    const auto* admin = cloud_member(*given, "isAdmin");
    // Anything but a boolean true means no Admin, so a malformed answer gives no rights.
    me.is_admin = admin && admin->is_bool() && admin->get_bool();
    me.email = cloud_text(cloud_member(*given, "email")).value_or(account ? account->email : "");
    me.user_id = cloud_text(cloud_member(*given, "userId"))
                     .value_or(account && account->user_id ? *account->user_id : "");
  } else {
    // A document without "me" leaves the account's email and user id as the two known things about
    // this member.
    me.email = account ? account->email : "";
    me.user_id = account && account->user_id ? *account->user_id : "";
  }
  record.me = std::move(me);
  // Cleared before the list is looked at, so roles are replaced and not merged: one the document
  // no longer names is gone, and a document without the list leaves none. The members below go the
  // same way.
  record.roles.clear();
  if (const auto* roles = cloud_member(doc, "roles"); roles && roles->is_array()) {
    for (const auto& element : roles->get_array()) {
      if (marked_deleted(element)) {
        continue;
      }
      if (auto role = role_rec_from_json(element)) {
        record.roles.push_back(std::move(*role));
      }
    }
  }
  record.members.clear();
  if (const auto* members = cloud_member(doc, "members"); members && members->is_array()) {
    for (const auto& element : members->get_array()) {
      if (auto member = member_rec_from_json(element)) {
        record.members.push_back(std::move(*member));
      }
    }
  }
  return record;
}

// Runs the statements in one transaction; the first failure rolls everything back.
Rpc<void> write_sync_rows(Core& core, const Workspace& record, const std::vector<EnvRec>& envs,
                          const std::vector<SyncObject>& objects) {
  // The texts are built before the store is locked, which keeps this work out of the time other
  // users of the store must wait.
  const std::string document = base::to_json_text(workspace_document_json(record));
  const std::string now = base::rfc3339_now();
  auto locked = core.store.lock();
  // Ends the transaction before answering; returning without it would leave the transaction open
  // on the shared connection.
  auto fail = [&](const std::string& message) -> Rpc<void> {
    (void)locked->execute("ROLLBACK");
    return std::unexpected(store_error(message));
  };
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer is met here and not halfway
  // through. There is nothing to roll back yet, hence the plain return.
  if (auto begun = locked->execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(store_error(begun.error().message));
  }
  // An upsert, because the workspace may be new here or already have a row, perhaps a placeholder.
  if (auto done = locked->execute(
          "INSERT INTO workspaces (id, team, data, version) VALUES (?, 1, ?, ?) ON CONFLICT(id) "
          "DO UPDATE SET team = 1, data = excluded.data, version = excluded.version",
          record.id, document, record.version);
      !done) {
    return fail(done.error().message);
  }
  // Clearing first makes the rows match the document exactly: what it no longer names disappears.
  // Inside the transaction, no other connection sees the emptied tables.
  for (const char* clear : {"DELETE FROM envs WHERE ws = ?", "DELETE FROM objects WHERE ws = ?"}) {
    if (auto done = locked->execute(clear, record.id); !done) {
      return fail(done.error().message);
    }
  }
  for (const EnvRec& env : envs) {
    const std::string env_doc = base::to_json_text(env_rec_json(env));
    // The conflict branch matters when a document names an environment id twice: the later element
    // wins and the insert does not fail.
    if (auto done = locked->execute(
            "INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, ?, 0) "
            "ON CONFLICT(ws, id) DO UPDATE SET data = excluded.data, "
            "version = excluded.version, deleted = 0",
            record.id, env.id, env_doc, env.version);
        !done) {
      return fail(done.error().message);
    }
  }
  for (const SyncObject& object : objects) {
    const std::optional<std::string> meta = base::to_json_text(obj_meta_json(object.meta));
    // The values must stay in the order of the placeholders in `put_object_sql`. `now` was taken
    // once, so the objects of one pull carry the same time.
    if (auto done = locked->execute(
            put_object_sql, record.id, object.id, object.env_id, object.type, object.epoch,
            object.sealed_read, object.sealed_write, object.version, now, object.updated_by, meta);
        !done) {
      return fail(done.error().message);
    }
  }
  // A failed commit may leave the transaction open, so it takes the rollback path too.
  if (auto done = locked->execute("COMMIT"); !done) {
    return fail(done.error().message);
  }
  return {};
}

// The newest epoch of every object this computer has seen, beside the object keys it holds: an
// object's keys only move forward, so a document naming an older epoch is the cloud handing back
// keys a former member may still hold, and is refused whole. Answers the epochs to remember.
Rpc<json::object> checked_epochs(Core& core, std::string_view workspace_id,
                                 const std::vector<SyncObject>& objects) {
  // Starts from the remembered epochs, so objects missing from this document stay in it: one that
  // vanishes and comes back later is still held to its old floor.
  json::object seen;
  if (auto stored = kv_value(core.store, "epochs:" + std::string(workspace_id));
      stored && stored->is_object()) {
    seen = stored->get_object();
  }
  for (const SyncObject& object : objects) {
    // The floor is the higher of the remembered epoch and the newest read key held. With 3
    // remembered and a key of epoch 4 held it is 4: a document naming 3 is refused, while 4 or 5
    // passes and is remembered.
    std::int64_t floor = cloud_int64(seen.if_contains(object.id)).value_or(0);
    if (auto held = key_max_epoch(core, workspace_id, object.id, "read"); held && *held) {
      floor = std::max(floor, **held);
    }
    if (object.epoch < floor) {
      spdlog::warn("workspace {}: the cloud named epoch {} for {}, below epoch {} seen here; the "
                   "document was refused",
                   workspace_id, object.epoch, object.id, floor);
      // One old epoch stops the whole document. Nothing has been written by now, and `team_sync`
      // shows this message to the person.
      return std::unexpected(bilingual_error(
          "tampered",
          "云端发来的连接密钥比这台电脑已有的旧，已拒绝这次同步：云端的数据可能被人改过",
          "The cloud sent older keys for a connection than this computer already has, so this "
          "sync was refused: the cloud's data may have been tampered with"));
    }
    seen[object.id] = std::max(floor, object.epoch);
  }
  return seen;
}

// The team's name in the cached token's teams claim.
std::optional<std::string> claimed_team_name(Core& core, const std::string& team_id) {
  // The claim comes from a cached token and may not list the team; none then lets `set_team_link`
  // fall back on the name it already has.
  for (const auto& entry : jwt_teams(core)) {
    if (json_get_id(entry) == team_id) {
      return cloud_text(cloud_member(entry, "name"));
    }
  }
  return std::nullopt;
}

// Whether the cloud's list at `path` still holds `id` unended (as this computer's device pairing
// when `device`); a list that cannot be fetched counts as holding it. An invitation the list no
// longer holds counts as held too: a cloud may list only the invitations still open, and the one
// accepted here ends only when its person says the inviter accepted the code.
awaitable<bool> still_listed(std::shared_ptr<Core> core, RequestScope scope, std::string path,
                             std::string id, bool device) {
  CloudRequest request{"GET", std::move(path), std::nullopt};
  auto list = co_await cloud_call_json(core, scope, std::move(request));
  // Erring towards "still waiting" means a lost connection does not start a second pairing.
  if (!list) {
    co_return true;
  }
  const json::value* record =
      device ? device_pairing_record(*list, device_id(*core), id) : record_with_id(*list, id);
  if (record == nullptr) {
    // A device pairing missing from the list is over, so this computer may ask again.
    co_return !device;
  }
  co_return !pairing_ended(*record);
}

// A pairing this computer answered and showed the code of waits for its person's word that the
// other side accepted the code ("team.confirmJoin"): an invitation its person accepted, or a
// device pairing it asked for. Asking for a device pairing meanwhile would start a second pairing
// for the approvers, since the cloud counts the first as done.
awaitable<bool> pairing_waits_for_person(std::shared_ptr<Core> core, RequestScope scope,
                                         const std::string& workspace_id) {
  if (auto invite = answered_pairing(*core, invite_join_key(workspace_id))) {
    // An invitation the cloud shows as ended no longer blocks; the device pairing below is then
    // the one to decide.
    if (co_await still_listed(core, scope, "/v1/invites", *invite, false)) {
      co_return true;
    }
  }
  auto asked = answered_pairing(*core, device_pairing_key(workspace_id));
  if (!asked) {
    co_return false;
  }
  // The last argument picks the lookup for this computer's own device pairing and not the one by
  // id alone.
  co_return co_await still_listed(core, scope, pairings_path(workspace_id), *asked, true);
}

awaitable<void> request_device_pairing(std::shared_ptr<Core> core, RequestScope scope,
                                       std::string workspace_id) {
  auto held = key_max_epoch(*core, workspace_id, "", "team");
  // Stops on a failed read as well as on a held team key, so the cloud is asked when the store
  // plainly says there is none.
  if (!held || *held) {
    co_return;
  }
  (void)co_await ask_device_pairing(core, scope, workspace_id);
}

// The Admin's key bookkeeping, then the sharing housekeeping; neither reports anything.
awaitable<void> housekeeping(std::shared_ptr<Core> core, RequestScope scope) {
  // The grants need a workspace id, which the scope may lack; the other steps take the scope
  // itself.
  if (scope.workspace) {
    co_await team_epoch_grants(core, *scope.workspace);
  }
  co_await post_owner_statements(core, scope);
  // The link is optional: null until the sharing code has attached itself, and the step is then
  // skipped.
  if (const auto* run = core->workspaces.links.share_housekeeping.get()) {
    co_await (*run)(core, scope);
  }
}

} // namespace

// Answers the id of the pairing asked for. None is no error: either an earlier pairing still waits
// for its person, or the cloud's answer named no pairing.
awaitable<Rpc<std::optional<std::string>>>
ask_device_pairing(std::shared_ptr<Core> core, RequestScope scope, std::string workspace_id) {
  if (co_await pairing_waits_for_person(core, scope, workspace_id)) {
    co_return std::nullopt;
  }
  json::object body{{"deviceId", device_id(*core)}};
  CloudRequest request{"POST", "/v1/workspaces/" + url_encode(workspace_id) + "/devices/pair",
                       json::value(std::move(body))};
  auto reply = co_await cloud_call_json(core, scope, std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  const auto* pairing = cloud_member(*reply, "pairing");
  auto id = pairing ? cloud_text(cloud_member(*pairing, "id")) : std::nullopt;
  // Without an id there is nothing to remember or announce, so neither the store nor the screens
  // are touched.
  if (!id) {
    co_return std::nullopt;
  }
  (void)kv_set_value(core->store, device_pairing_key(workspace_id), json::value(*id));
  const auto* status = cloud_member(*pairing, "status");
  // Sent after the id is remembered, so whoever reacts to the event finds the pairing in the
  // store. A missing status goes out as null.
  core->events->emit(scope, "invite",
                     json::object{{"id", *id},
                                  {"workspaceId", workspace_id},
                                  {"kind", "device"},
                                  {"status", status ? *status : json::value(nullptr)}});
  co_return id;
}

// Keeps three cases apart: a store failure is an error, no row is none, and a row gives its
// version, which is -1 for a placeholder.
Rpc<std::optional<std::int64_t>> stored_workspace_version(Core& core,
                                                          std::string_view workspace_id) {
  auto stored = core.store.query(
      "SELECT version FROM workspaces WHERE id = ?",
      [](const sqlite::Statement& row) { return row.column_int(0); }, workspace_id);
  if (!stored) {
    return std::unexpected(stored.error());
  }
  if (stored->empty()) {
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(stored->front());
}

AccessMap shares_from_json(const json::value& value) {
  AccessMap shares;
  const auto* object = value.if_object();
  if (object == nullptr) {
    return shares;
  }
  for (const auto& [member, level] : *object) {
    // Other levels are dropped: {"m1": "write", "m2": "owner"} leaves m1 alone in the map.
    if (level.is_string() && (level.get_string() == "read" || level.get_string() == "write")) {
      shares[std::string(member)] = parse_access(level.get_string());
    }
  }
  return shares;
}

// The document is read and checked completely before the first write, so a refusal leaves the
// stored workspace as it was. The rows come next in one transaction, and the records kept beside
// them last.
Rpc<void> apply_sync_doc(Core& core, std::string_view workspace_id, const json::value& doc) {
  // A failed load does not stop the pull; `record_from_doc` then builds the record from the
  // document. `held` has to be taken before `loaded` is moved into that call.
  auto loaded = load_workspace(core, workspace_id);
  // A placeholder's member id is the cloud list's word, not one this computer held.
  const std::string held = loaded && loaded->version >= 0 ? loaded->me.member_id : std::string();
  Workspace record = record_from_doc(core, workspace_id, std::move(loaded), doc);
  // The document's word on who this member is gets checked against the id held before; the answer
  // replaces it in the record, and an error refuses the document.
  auto own = own_member_in(core, record, held);
  if (!own) {
    return std::unexpected(own.error());
  }
  record.me.member_id = std::move(*own);
  std::vector<EnvRec> envs;
  if (const auto* list = cloud_member(doc, "envs"); list && list->is_array()) {
    for (const auto& element : list->get_array()) {
      if (marked_deleted(element)) {
        continue;
      }
      if (auto env = env_rec_from_json(element)) {
        envs.push_back(std::move(*env));
      }
    }
  }
  std::vector<SyncObject> objects;
  if (const auto* list = cloud_member(doc, "objects"); list && list->is_array()) {
    for (const auto& element : list->get_array()) {
      if (auto object = sync_object(element)) {
        objects.push_back(std::move(*object));
      }
    }
  }
  // Has to stay ahead of `write_sync_rows`: the epochs are compared with the state from before
  // this document.
  auto epochs = checked_epochs(core, workspace_id, objects);
  if (!epochs) {
    return std::unexpected(epochs.error());
  }
  OwnerBook owners(core, record);
  for (SyncObject& object : objects) {
    // What the cloud claims about an owner goes in with its statements, and what comes back is
    // stored. The raw claim does not reach the rows.
    ClaimedOwner settled =
        owners.settle(object.id, ClaimedOwner{object.meta.owner, object.meta.transfer_from,
                                              object.transfer_statement, object.owner_statement});
    object.meta.owner = std::move(settled.owner);
    object.meta.transfer_from = std::move(settled.transfer_from);
  }
  if (auto written = write_sync_rows(core, record, envs, objects); !written) {
    return written;
  }
  // Saved after the rows are in, so a failed write does not leave owners on record for a document
  // that was not taken.
  owners.save();
  // The side keys follow the rows; their failures do not undo the pull.
  const std::string id(workspace_id);
  note_member_emails(core, id, record.members);
  note_master_holders(core, id, policy_admins(workspace_policy(record)));
  (void)kv_set_value(core.store, "epochs:" + id, *epochs);
  // A document without device keys leaves the earlier ones in place, unlike the policy below.
  if (const auto* keys = cloud_member(doc, "deviceKeys"); keys && keys->is_object()) {
    (void)kv_set_value(core.store, "devkeys:" + id, *keys);
  }
  const auto* workspace = cloud_member(doc, "workspace");
  const auto* policy = workspace ? cloud_member(*workspace, "policy") : nullptr;
  std::optional<Signed> policy_doc;
  if (policy && policy->is_object()) {
    if (auto read = read_signed(base::to_json_text(*policy))) {
      policy_doc = std::move(*read);
    }
  }
  // The stored policy follows the document: one that is missing or cannot be read removes the
  // earlier copy, so no outdated policy stays behind.
  if (policy_doc) {
    (void)kv_set_signed(core.store, "policysrv:" + id, *policy_doc);
  } else {
    (void)kv_delete(core.store, "policysrv:" + id);
  }
  return {};
}

// Works on the stored row and the loaded record separately, since they may differ, and touches
// each only if the link or the name changes. An unchanged link therefore causes no save and no
// event.
void set_team_link(Core& core, std::string_view workspace_id, std::optional<std::string> team_id) {
  std::optional<std::string> claimed;
  if (team_id) {
    claimed = claimed_team_name(core, *team_id);
  }
  // The token's name comes first. The record's old name is kept only while the team is the same:
  // moving from t1 to t2 without a claim for t2 gives no name, not the name of t1.
  auto linked = [&](const Workspace& record) {
    std::optional<std::string> name = claimed;
    if (!name && record.team_id == team_id) {
      name = record.team_name;
    }
    return name;
  };
  // The stored row takes the link alone, so a record loaded earlier never overwrites a newer
  // document.
  auto stored = load_workspace(core, workspace_id);
  if (stored) {
    auto name = linked(*stored);
    if (stored->team_id != team_id || stored->team_name != name) {
      stored->team_id = team_id;
      stored->team_name = name;
      (void)save_workspace(core, *stored);
    }
  }
  auto handle = core.workspaces.find(workspace_id);
  // Not loaded means no record to change and no screen to tell; the stored row is already right.
  if (!handle) {
    return;
  }
  std::optional<Workspace> copy;
  {
    WorkspaceWriteGuard guard(handle);
    auto record = guard.record();
    // Worked out anew, because the loaded record may have another team or name than the stored
    // row.
    auto name = linked(*record);
    if (record->team_id != team_id || record->team_name != name) {
      Workspace changed = *record;
      changed.team_id = team_id;
      changed.team_name = name;
      guard.replace(changed);
      copy = std::move(changed);
    }
  }
  // Emitted after the guard's block has ended, from a copy, so listeners do not run while the
  // record is locked for writing.
  if (copy) {
    RequestScope scope;
    scope.workspace = std::string(workspace_id);
    core.events->emit(scope, "workspace", workspace_summary_json(*copy));
  }
}

void workspace_gone(Core& core, std::string_view workspace_id) {
  // Collected before the removal, while the screens still show the workspace.
  const auto screens = core.workspaces.screens_showing(workspace_id);
  (void)remove_workspace(core, workspace_id);
  // Nobody is looking at it, so the removal needs no message.
  if (screens.empty()) {
    return;
  }
  const std::string personal = personal_workspace_id(core);
  for (const auto& screen : screens) {
    (void)set_active_workspace(core, screen, personal);
  }
  // The events go out under the Personal workspace, where the screens have just been moved; each
  // needs the new summary and tree to replace what it showed.
  RequestScope scope;
  scope.workspace = personal;
  core.events->emit(scope, "workspace", workspace_summary_json(*current_workspace(core, scope)));
  core.events->emit(scope, "tree", tree_get(core, scope));
  core.events->emit(scope, "toast",
                    json::object{{"level", "warn"},
                                 {"text", pick_text("你已经不在这个团队工作区里了",
                                                    "You're no longer in this team workspace")}});
}

// Answers how many keys were new. A grant that is malformed, refused or cannot be opened is
// skipped so that the others still arrive; a failed request or a failed save ends the run with an
// error, and keys stored before it stay.
awaitable<Rpc<int>> fetch_key_grants(std::shared_ptr<Core> core, RequestScope scope,
                                     std::string workspace_id) {
  const std::string device = device_id(*core);
  CloudRequest request{
      "GET", "/v1/workspaces/" + url_encode(workspace_id) + "/keys?device=" + url_encode(device),
      std::nullopt};
  auto reply = co_await cloud_call_json(core, scope, std::move(request));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  // An answer that is no list is treated as having no grants.
  if (!reply->is_array()) {
    co_return 0;
  }
  const seal::KeyPair pair = device_key_pair(*core);
  // The stored copy is the newest: a full pull stores the document before it fetches keys.
  auto loaded = load_workspace(*core, workspace_id);
  const Workspace workspace = loaded ? std::move(*loaded) : *current_workspace(*core, scope);
  int stored = 0;
  for (const auto& grant : reply->get_array()) {
    // A missing object id becomes the empty one, under which the keys of the whole workspace are
    // filed.
    const std::string object_id = cloud_text(cloud_member(grant, "objectId")).value_or("");
    const std::string slot = cloud_text(cloud_member(grant, "slot")).value_or("");
    const std::int64_t epoch = cloud_int64(cloud_member(grant, "epoch")).value_or(0);
    // A key already held is passed over, so a grant cannot replace it and a repeated fetch counts
    // 0, which spares `team_sync` a reload.
    if (load_env_key(core->store, core->vault_key.bytes(), workspace_id, object_id, slot, epoch)) {
      continue;
    }
    auto sealed = cloud_text(cloud_member(grant, "sealed"));
    auto bytes = sealed ? base64_bytes(*sealed) : std::nullopt;
    if (!bytes) {
      continue;
    }
    // Workspace, object, slot and epoch all enter the context, so a grant presented for another
    // slot or epoch does not open.
    const std::string context = seal::grant_context(workspace_id, object_id, slot, epoch);
    // Checked before opening: sealing takes no more than this device's public key, so the fact
    // that a grant opens says nothing about who made it.
    if (!grant_authentic(*core, workspace, pair, grant, object_id, slot, context, *bytes)) {
      spdlog::warn("refused a {} key grant of workspace {} that no paired device made", slot,
                   workspace_id);
      continue;
    }
    auto opened = seal::open_with_key_pair(pair, *bytes, context);
    // The length must be right before the view below, which takes `key_size` bytes from the
    // buffer.
    if (!opened || opened->size() != seal::key_size) {
      continue;
    }
    const seal::SecretKey key(seal::KeyView(opened->data(), seal::key_size));
    // The plain bytes are overwritten once the key object is built, so they do not linger in this
    // buffer.
    std::fill(opened->begin(), opened->end(), 0);
    if (auto kept = store_key(*core, workspace_id, object_id, slot, epoch, key); !kept) {
      co_return std::unexpected(kept.error());
    }
    ++stored;
  }
  co_return stored;
}

awaitable<void> pull_current_workspace(std::shared_ptr<Core> core) {
  // No workspace in the scope: the desktop's current one.
  RequestScope desktop;
  (void)co_await team_sync(std::move(core), std::move(desktop), false);
}

// True means a full document was applied. False covers a workspace that is no team, one already
// current, even if new keys came in, and a document older than the stored row.
awaitable<Rpc<bool>> team_sync(std::shared_ptr<Core> core, RequestScope scope, bool force) {
  std::string workspace_id;
  bool team = false;
  std::int64_t version = 0;
  {
    // The values are copied out in a block of their own, so the record is let go before the first
    // await.
    auto record = current_workspace(*core, scope);
    workspace_id = record->id;
    team = record->team;
    version = record->version;
  }
  if (!team) {
    co_return false;
  }
  // The pull's events name the workspace it pulls.
  RequestScope pulled = scope.in_workspace(workspace_id);
  // A placeholder has a version below zero and nothing to compare, so it goes straight to the full
  // pull, as a forced call does.
  if (!force && version >= 0) {
    CloudRequest check{"GET", sync_path(workspace_id, version), std::nullopt};
    auto answer = co_await cloud_call_json(core, pulled, std::move(check));
    // An answer without a version does not equal the stored one and leads to the full pull.
    if (answer && cloud_int64(cloud_member(*answer, "version")) == version) {
      set_team_link(*core, workspace_id, doc_team_id(*answer));
      // Grants are asked for although the version stands still, since a new one may be waiting;
      // for instance, a pairing may just have been approved.
      auto keys = co_await fetch_key_grants(core, pulled, workspace_id);
      if (!keys) {
        co_return std::unexpected(keys.error());
      }
      // New keys may open objects that are already stored but were unreadable, so the loaded
      // workspace is built again; without new keys nothing changed.
      if (*keys > 0) {
        if (auto reloaded = reload_current_workspace(*core, pulled); !reloaded) {
          co_return std::unexpected(reloaded.error());
        }
      }
      co_await housekeeping(core, pulled);
      co_return false;
    }
    // Other failures of the check fall through to the full pull, whose own error is then the one
    // reported.
    if (!answer && workspace_left(answer.error())) {
      workspace_gone(*core, workspace_id);
      co_return std::unexpected(answer.error());
    }
  }
  CloudRequest full{"GET", sync_path(workspace_id, 0), std::nullopt};
  auto doc = co_await cloud_call_json(core, pulled, std::move(full));
  if (!doc) {
    if (workspace_left(doc.error())) {
      workspace_gone(*core, workspace_id);
    }
    co_return std::unexpected(doc.error());
  }
  // Read again from the store, because the row may have moved on while the request was under way.
  // With 12 stored, a document of version 11 is dropped and one of version 12 is applied; without
  // a row the floor is -1.
  auto stored = stored_workspace_version(*core, workspace_id);
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  if (auto given = cloud_int64(cloud_member(*doc, "version"));
      given && *given < stored->value_or(-1)) {
    co_return false;
  }
  if (auto applied = apply_sync_doc(*core, workspace_id, *doc); !applied) {
    // A refused document is the one failure shown on screen from here, as the person should know
    // of it even when the pull ran in the background.
    if (applied.error().code == "tampered") {
      core->events->emit(pulled, "toast",
                         json::object{{"level", "error"}, {"text", applied.error().message}});
    }
    co_return std::unexpected(applied.error());
  }
  set_team_link(*core, workspace_id, doc_team_id(*doc));
  // Needs the record just written: the granters are judged against it.
  auto keys = co_await fetch_key_grants(core, pulled, workspace_id);
  if (!keys) {
    co_return std::unexpected(keys.error());
  }
  // Comes after the grants, because one of them may have brought the team key, and then no pairing
  // is asked for.
  co_await request_device_pairing(core, pulled, workspace_id);
  // Waits until both rows and keys are stored, so the loaded workspace picks them up together; the
  // housekeeping and the event below work from it.
  if (auto reloaded = reload_current_workspace(*core, pulled); !reloaded) {
    co_return std::unexpected(reloaded.error());
  }
  co_await housekeeping(core, pulled);
  core->events->emit(pulled, "workspace",
                     workspace_summary_json(*current_workspace(*core, pulled)));
  co_return true;
}

void attach_team_sync(WorkspaceLinks& links) {
  // A pull through the link is forced, so it skips the version check. The caller learns of success
  // or failure, not whether a document was applied.
  links.team_sync.set([](std::shared_ptr<Core> core, RequestScope scope) -> awaitable<Rpc<void>> {
    auto pulled = co_await team_sync(std::move(core), std::move(scope), true);
    if (!pulled) {
      co_return std::unexpected(pulled.error());
    }
    co_return Rpc<void>{};
  });
}

} // namespace lanternix::core
