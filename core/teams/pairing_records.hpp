// The workspace cloud's pairing records and invitations as both sides of a pairing read them:
// where they are listed, the record of one device or id among them, and when one has ended.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct Core;

// GET path of the workspace's pairing records.
std::string pairings_path(std::string_view workspace_id);

// The first record of kind "device" for the device, with a text id (equal to `pairing_id` when
// one is given); null when the list holds none or is no list.
const boost::json::value* device_pairing_record(const boost::json::value& pairings,
                                                std::string_view device_id,
                                                std::optional<std::string_view> pairing_id = {});

// The first element of the list whose text id is `id`; null when none or no list.
const boost::json::value* record_with_id(const boost::json::value& list, std::string_view id);

// The record's status says the pairing or invitation can no longer be confirmed.
bool pairing_ended(const boost::json::value& record);

// kv key of the invitation to the workspace this computer accepted and whose keys wait for its
// person's word that the inviter accepted the code.
std::string invite_join_key(std::string_view workspace_id);

// kv key of the device pairing this computer last asked the cloud for in the workspace.
std::string device_pairing_key(std::string_view workspace_id);

// The id of an invitation or device pairing kept under the kv key, when this computer also keeps
// its own half of that pairing (kv "pairmine:{}"); none otherwise.
std::optional<std::string> answered_pairing(Core& core, std::string_view key);

} // namespace lanternix::core
