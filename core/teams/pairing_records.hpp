// The workspace cloud's pairing records as both sides of a pairing read them: where they are
// listed, and the record of one device among them.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

// GET path of the workspace's pairing records.
std::string pairings_path(std::string_view workspace_id);

// The first record of kind "device" for the device, with a text id (equal to `pairing_id` when
// one is given); null when the list holds none or is no list.
const boost::json::value* device_pairing_record(const boost::json::value& pairings,
                                                std::string_view device_id,
                                                std::optional<std::string_view> pairing_id = {});

} // namespace lanternix::core
