/*
 * Finds records in the JSON lists the cloud answers with and names the kv entries that tie this
 * computer to a pairing. Both finders return pointers into the caller's list, which must outlive
 * the result. answered_pairing works from the local store alone and sends no request.
 */
#include "core/teams/pairing_records.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/workspaces/percent.hpp"

#include <algorithm>
#include <array>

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
    // The id is tested before it is read, so a record without one is passed over even when no
    // pairing id was given.
    if (cloud_text(record, "kind") == "device" && cloud_text(record, "deviceId") == device_id &&
        id && (!pairing_id || *id == *pairing_id)) {
      return &record;
    }
  }
  return nullptr;
}

const boost::json::value* record_with_id(const boost::json::value& list, std::string_view id) {
  if (!list.is_array()) {
    return nullptr;
  }
  for (const auto& record : list.get_array()) {
    if (cloud_text(record, "id") == id) {
      return &record;
    }
  }
  return nullptr;
}

bool pairing_ended(const boost::json::value& record) {
  static constexpr std::array<std::string_view, 4> ended{"void", "expired", "revoked", "canceled"};
  const auto status = cloud_text(record, "status");
  // A record with no status text, or with one outside these four, counts as still open.
  return status && std::find(ended.begin(), ended.end(), *status) != ended.end();
}

std::string invite_join_key(std::string_view workspace_id) {
  return "invjoin:" + std::string(workspace_id);
}

std::string device_pairing_key(std::string_view workspace_id) {
  return "devpair:" + std::string(workspace_id);
}

std::optional<std::string> answered_pairing(Core& core, std::string_view key) {
  const auto asked = kv_value(core.store, key);
  auto id = asked ? cloud_text(&*asked) : std::nullopt;
  // Both entries must exist: if the value under the key gives id "p7", "pairmine:p7" has to be
  // stored too.
  if (!id || !kv_value(core.store, "pairmine:" + *id)) {
    return std::nullopt;
  }
  return id;
}

} // namespace lanternix::core
