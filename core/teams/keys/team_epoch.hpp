// The team key of a team workspace, kept in epochs, and the master key, as an Admin's computer
// looks after them. After every pull `team_epoch_grants` compares the devices that held the
// newest team key (the baseline) with the active members' devices: when one of them has gone it
// replaces the team key (`rekey_team`) and stops there; otherwise it seals every team key held,
// and the master key for members of the built-in Admin role, to each trusted device that has not
// received them yet, and signs an attestation for each device it proves whose signed attestation
// does not check here.
//
// A device receives keys only when it is proved to be its member's: this computer's own device, a
// device whose key this computer confirmed by a pairing code for that member, or one whose
// attestation an Admin's device (or the member's own) signed at the newest team epoch. Nothing leaves this computer unsealed: keys travel as
// grants to one device's public key, the keyring only under the master key.
//
// Background runs report nothing; what was uploaded is remembered in kv "granted:{}" so it is not
// sent again, and a failed upload is sent again by the next run.
#pragma once

#include "core/rpc_error.hpp"
#include "core/scope.hpp"
#include "core/workspaces/workspace.hpp"
#include "seal/keys.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

// One member's device: who, which, and its published public key text.
struct DeviceEntry {
  std::string member_id;
  std::string device_id;
  std::string public_key;
};

// What a team-key rotation did.
struct RekeyOutcome {
  bool rotated = false;
  // The new recovery code when the master key was replaced too.
  std::optional<std::string> new_recovery_code;
};

// ---- trust ----

// The attestation tag of the device under the team key of that epoch; none when the public key
// text is not 32 bytes of Base64.
std::optional<std::string> device_attestation(const seal::SecretKey& team_key,
                                              std::string_view workspace_id,
                                              std::string_view member_id,
                                              std::string_view device_id,
                                              std::string_view public_key, std::int64_t epoch);
// The device carries an attestation signed by a device proved for an Admin or for its member
// (core/teams/keys/device_proof.hpp).
bool attestation_valid(Core& core, const Workspace& workspace, std::string_view member_id,
                       const DeviceRec& device);
// The device is proved to be the member's own and may receive keys.
bool device_trusted(Core& core, const Workspace& workspace, std::string_view member_id,
                    const DeviceRec& device);

// kv "verified:{}" as a set; none when missing or unreadable.
std::optional<std::set<std::string>> load_verified_keys(Core& core, std::string_view workspace_id);
// The verified device keys; on first use seeded with this computer's own key and the keys of the
// active members' devices whose signed attestation checks, and stored.
std::set<std::string> verified_device_keys(Core& core, const Workspace& workspace);

// ---- the baseline ----

// Device id to member id over the active members' devices (a device listed twice maps to the
// later member).
std::map<std::string, std::string> team_device_map(const std::vector<MemberRec>& members);
// Records kv "devices:{}" and "teamepoch:{}" from the workspace as it is now; reports nothing.
void team_epoch_baseline(Core& core, std::string_view workspace_id);

// ---- grants ----

// Every team key held sealed to the device, then the newest master key when `builtin`.
Rpc<boost::json::array> team_key_grants(Core& core, std::string_view workspace_id, bool builtin,
                                        std::string_view device_id, std::string_view public_key);
// PUT …/attests of the entries' tags under the newest team key and this computer's signatures of
// them (`attestedBy`, `signatures`); nothing is sent (and that is a
// success) without a team key or without one tag.
boost::asio::awaitable<RpcResult> put_device_attests(std::shared_ptr<Core> core,
                                                     std::string workspace_id,
                                                     std::vector<DeviceEntry> entries);

// ---- the bookkeeping and the rotation ----

// The Admin's bookkeeping after a pull of the workspace; single flight per workspace.
boost::asio::awaitable<void> team_epoch_grants(std::shared_ptr<Core> core, std::string workspace_id);
// Replaces the team key of the scope's workspace for every trusted device of the active members
// (with `rotate_master`, the master key and the recovery code too). Nothing changes here until
// the cloud took the new epoch; a refused epoch (409) is an error and the next run tries again.
boost::asio::awaitable<Rpc<RekeyOutcome>> rekey_team(std::shared_ptr<Core> core, RequestScope scope,
                                                     bool rotate_master);

// The members of the built-in Admin role by the role policy this computer can rely on.
boost::asio::awaitable<Rpc<std::set<std::string>>> builtin_members(std::shared_ptr<Core> core,
                                                                   RequestScope scope);

} // namespace lanternix::core
