#include "core/teams/pairing_records.hpp"

#include "core/teams/cloud_fields.hpp"
#include "core/workspaces/percent.hpp"

namespace lanternix::core {

std::string pairings_path(std::string_view workspace_id) {
  return "/v1/workspaces/" + url_encode(workspace_id) + "/pairings";
}

const boost::json::value* device_pairing_record(const boost::json::value& pairings,
                                                std::string_view device_id,
                                                std::optional<std::string_view> pairing_id) {
  if (!pairings.is_array()) {
    return nullptr;
  }
  for (const auto& record : pairings.get_array()) {
    auto id = cloud_text(record, "id");
    if (cloud_text(record, "kind") == "device" && cloud_text(record, "deviceId") == device_id &&
        id && (!pairing_id || *id == *pairing_id)) {
      return &record;
    }
  }
  return nullptr;
}

} // namespace lanternix::core
