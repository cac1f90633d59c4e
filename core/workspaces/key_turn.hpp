// A member removal is done only once the keys the member could hold have turned: a newer team key
// is held here, the master key is replaced when the member could ever have held it, and every
// connection or tunnel of this member's that the removed member could open has keys of a newer
// epoch. Until then the removal stays recorded (kv "removal:{ws}") so that a retry picks up where
// the last attempt stopped, and so that nothing new is sealed where the removed member can read
// it: no attestation made at or below the removal's team epoch counts, audit entries wait for the
// new team key, the recovery keyring is not sealed again under a master key the member may hold,
// and an object still under keys the member held is not saved.
#pragma once

#include "core/rpc_error.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/json/array.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

struct Core;

struct UnturnedRemoval {
  std::set<std::string> members;
  // The newest team-key epoch held when the member was removed; a newer one turns it.
  std::int64_t team_epoch = 0;
  // Set when the master key must be replaced: the newest master epoch held at the removal (0 for
  // none); a newer one turns it.
  std::optional<std::int64_t> master_epoch;
  // Object id to the epoch whose keys the member could hold; a newer epoch turns it.
  std::map<std::string, std::int64_t> objects;
  // The cloud's counts of the member's own connections, kept for the answer of a retry.
  std::int64_t transferred = 0;
  std::int64_t deleted = 0;
  // Member id to the name (or e-mail) the members page shows while the removal is unfinished.
  std::map<std::string, std::string> names;
};

// The recorded removal of the workspace; none when there is none or it is unreadable.
std::optional<UnturnedRemoval> load_removal(Core& core, std::string_view workspace_id);
void save_removal(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal);
void clear_removal(Core& core, std::string_view workspace_id);

bool team_key_turned(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal);
bool master_key_turned(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal);

// Every key of the removal has turned: the team key, the master key when it had to, and each
// object's (a newer epoch of its read key is held here).
bool removal_turned(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal);

// The removal the members page offers to finish: [{"memberId", "name"}] (name empty when not
// recorded), empty when there is none. Removing any one of them again turns every key.
boost::json::array unfinished_removals(Core& core, std::string_view workspace_id);

// Clears the recorded removal once every one of its keys has turned.
void forget_removal_if_turned(Core& core, std::string_view workspace_id);

// The team epoch at or below which nothing counts while a removal's team key has not turned.
std::optional<std::int64_t> unturned_team_epoch(Core& core, std::string_view workspace_id);
// A removal waits for a new master key: the old one must seal nothing new.
bool master_key_unturned(Core& core, std::string_view workspace_id);
// The object's keys of this epoch are ones a removed member could hold.
bool object_keys_unturned(Core& core, std::string_view workspace_id, std::string_view object_id,
                          std::int64_t epoch);

// The objects of the recorded removal whose keys have not turned, in id order.
std::vector<std::string> unturned_objects(Core& core, std::string_view workspace_id);

// "removal_unfinished", saying what has not turned (the team key, else which connections' keys,
// else the master key) and what to do.
RpcError removal_unfinished(Core& core, const Workspace& workspace);

} // namespace lanternix::core
