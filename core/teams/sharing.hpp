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
#include "core/workspaces/links.hpp"
#include "core/workspaces/workspace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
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
};

// ---- share documents and the memory ----

// {"all", "members"}; the compact text is what is sealed under the object's write key.
boost::json::object share_doc_json(const ShareDoc& doc);
// The sealed document, else the plain one when the cloud may give it; none when unreadable.
std::optional<ShareDoc> open_share_doc(Core& core, const std::string& workspace_id,
                                       const WsObject& object);
// The shares context of (workspace, object, epoch).
std::string shares_context(std::string_view workspace_id, std::string_view object_id,
                           std::int64_t epoch);

std::map<std::string, SharedTo> load_shared_to(Core& core, const std::string& workspace_id);
void save_shared_to(Core& core, const std::string& workspace_id,
                    const std::map<std::string, SharedTo>& memory);

// ---- the rotation ----

// New keys at the next epoch for the given objects this member owns, their bodies, share
// documents and pipelines sealed again and granted to the present recipients, in one request.
boost::asio::awaitable<Rpc<void>> rekey_objects(std::shared_ptr<Core> core, RequestScope scope,
                                                std::vector<std::string> object_ids);

// Rotation notices go to the open window (member removal) or out as one "rekey" event.
void note_rekey(Core& core, const RequestScope& scope, boost::json::array items);
// Opens the window of collected notices (dropping a list left in it) and takes it again.
void open_rekey_window();
boost::json::array take_rekey_window();

// ---- the housekeeping ----

boost::asio::awaitable<void> share_reseal(std::shared_ptr<Core> core, RequestScope scope);

// Attaches `share_reseal` as the workspace layer's sharing housekeeping.
void attach_share_housekeeping(WorkspaceLinks& links);

} // namespace lanternix::core
