// The keys of the connections and tunnels a member owns in a team workspace, as they follow the
// shares: who may read each object now (its sealed share document, limited by the verified role
// policy), the devices of those members, the grants of the object's keys to them, and the sharing
// memory of who received the keys of which epoch last time (kv "sharedto:{}").
//
// The sharing housekeeping (`share_reseal`) runs after each pull on the owner's computer: an
// object whose recipients or devices grew is granted again; an object that someone could read
// before and can no longer read (or that came to this member from a member who left) gets new
// keys at the next epoch (`rekey_objects`), its bodies and pipelines sealed again, before the
// owner is told which database passwords to change. One sharing run per workspace at a time.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/store/signed.hpp"
#include "core/teams/single_flight.hpp"
#include "core/workspaces/links.hpp"
#include "core/workspaces/workspace.hpp"
#include "seal/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::core {

struct Core;

// A connection's share settings: the level every member gets (none when unset) and the levels of
// chosen members.
struct ShareDoc {
  std::optional<Access> all;
  std::map<std::string, Access> members;
};

// Who received an object's keys of one epoch.
struct SharedTo {
  std::int64_t epoch = 0;
  std::map<std::string, Access> members;      // member id to level
  std::map<std::string, std::string> devices; // device id to member id
  std::map<std::string, std::string> emails;  // member id to email
  // The grants carried their granter's authenticator; those of older uploads are sealed again.
  bool authenticated = true;
  // Device id to the public key its keys were sealed to; absent from entries of older versions.
  std::map<std::string, std::string> keys;
};

// Member id to level; none never appears.
using Recipients = std::map<std::string, Access>;
// Device id to member id: the devices that hold, or are to hold, an object's keys.
using DeviceMap = std::map<std::string, std::string>;
// Share documents to use instead of the ones the objects carry (object id to document): a change
// of shares asked for but not yet pulled back from the cloud.
using ShareOverrides = std::map<std::string, ShareDoc>;

// ---- share documents and the memory ----

// {"all", "members"}; the compact text is what is sealed under the object's write key.
boost::json::object share_doc_json(const ShareDoc& doc);
// The document sealed under the connection's write key of its epoch, and whether a device of the
// connection's owner signed it; none when this computer holds no such key or it does not open.
struct SealedShares {
  ShareDoc doc;
  bool owners = false;
};
std::optional<SealedShares> sealed_share_doc(Core& core, const Workspace& workspace,
                                             const WsObject& object);
// Whom the connection is shared with, as only its owner could have said: the sealed document a
// device of the owner signed. A sealed document nobody of the owner signed (an older version's,
// or one a writer made) names no one beyond this computer's own record of whom it gave the keys
// to, at no higher level. For a transfer proved here whose document this computer cannot open,
// no one (its new owner is asked to share it again); for an object shared before documents were
// sealed, that record. None when unreadable. The cloud's plain list names nobody. After a
// transfer a list counts only once the new owner signs one.
std::optional<ShareDoc> open_share_doc(Core& core, const Workspace& workspace,
                                       const WsObject& object);
// The shares context of (workspace, object, epoch).
std::string shares_context(std::string_view workspace_id, std::string_view object_id,
                           std::int64_t epoch);
// The document sealed under the connection's write key of that epoch, as `sealedShares` holds it,
// signed with this computer's device key: {"all", "members", "by", "sig"}.
std::string seal_share_doc(Core& core, const seal::SecretKey& write_key,
                           std::string_view workspace_id, std::string_view object_id,
                           std::int64_t epoch, const ShareDoc& doc);

std::map<std::string, SharedTo> load_shared_to(Core& core, const std::string& workspace_id);
void save_shared_to(Core& core, const std::string& workspace_id,
                    const std::map<std::string, SharedTo>& memory);

// ---- recipients and grants ----

// The devices of the member that may receive keys; my own member always has this computer's.
std::vector<std::pair<std::string, std::string>>
verified_devices_of(Core& core, const Workspace& workspace, const std::string& member_id);

// Who may use the object under the policy and its share document (an override first): for a
// connection the active members other than me, each at the lower of the share and the role; for
// a tunnel the readers of my connections through it. None when a connection's document is
// unreadable.
std::optional<Recipients> object_recipients(Core& core, const Workspace& workspace,
                                            const PolicyDoc& policy, const WsObject& object,
                                            const ShareOverrides& overrides = {});

// My other trusted devices, then every recipient's.
DeviceMap member_devices(Core& core, const Workspace& workspace, const Recipients& recipients);

// The members of `before`, in its order, whose level in `after` is lower (absent counts as none).
std::vector<std::string> members_below_level(const Recipients& before, const Recipients& after);

struct ObjectGrants {
  boost::json::array grants;
  DeviceMap devices;
};

// The object's keys of the epoch sealed to my trusted devices and to every recipient's: the read
// key to all, the write key (never a tunnel's) to mine and to recipients at write.
Rpc<ObjectGrants> grant_object_keys(Core& core, const Workspace& workspace, const WsObject& object,
                                    const Recipients& recipients, std::int64_t epoch,
                                    const seal::SecretKey& read_key,
                                    const std::optional<seal::SecretKey>& write_key);

// The sharing-memory entry of a grant: its recipients, devices (with the keys listed for them in
// the workspace the grant was sealed from) and the members' emails.
SharedTo shared_to_entry(const Workspace& workspace, std::int64_t epoch,
                         const Recipients& recipients, const DeviceMap& devices);

// One sharing run per workspace: the housekeeping and a change of shares claim the same set.
WorkspaceClaim claim_sharing_run(std::string workspace_id);

// ---- the rotation ----

// New keys at the next epoch for the given objects this member owns, their bodies, share
// documents and pipelines sealed again and granted to the present recipients, in one request.
// An override stands for the object's own share document, in its seal and in who is granted.
boost::asio::awaitable<Rpc<void>> rekey_objects(std::shared_ptr<Core> core, RequestScope scope,
                                                std::vector<std::string> object_ids,
                                                ShareOverrides overrides = {});

// {id, name, kind, envName, members, write, transferredFrom}: member ids among the names become
// their emails.
boost::json::object rekey_notice_item(const Workspace& workspace, const WsObject& object,
                                      const std::vector<std::string>& names, bool write);

// Rotation notices go to the open window (member removal) or out as one "rekey" event.
void note_rekey(Core& core, const RequestScope& scope, boost::json::array items);
// The "rekey" event {items, envNames: [], reason}.
void emit_rekey(Core& core, const RequestScope& scope, boost::json::array items,
                std::string_view reason);
// Opens the window of collected notices (dropping a list left in it) and takes it again.
void open_rekey_window();
boost::json::array take_rekey_window();

// ---- the housekeeping ----

boost::asio::awaitable<void> share_reseal(std::shared_ptr<Core> core, RequestScope scope);

// Attaches `share_reseal` as the workspace layer's sharing housekeeping.
void attach_share_housekeeping(WorkspaceLinks& links);

// The keys (of that epoch, those held here) of a new object of mine sealed to each of my trusted
// devices: the read key, and the write key unless it is a tunnel.
Rpc<boost::json::array> new_object_grants(Core& core, const RequestScope& scope,
                                          std::string_view workspace_id, std::string_view key_owner,
                                          std::string_view type, std::int64_t epoch);

// Attaches `new_object_grants` as the grants of the workspace layer's new team objects.
void attach_object_grants(WorkspaceLinks& links);

} // namespace lanternix::core
