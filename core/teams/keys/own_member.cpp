/*
 * Settles which member of a workspace this computer counts as, and turns away a pulled document
 * that disagrees. The check asks three sources in order: the stored record, the member id held
 * from an earlier pull, and last the member the document itself names, which needs an attestation
 * by a pinned approver. The first source that exists decides, so a later one cannot overrule it. A
 * successful check can write the record, which then binds every later pull of that workspace.
 */
#include "core/teams/keys/own_member.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <set>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace {

std::string record_key(std::string_view workspace_id) {
  return "self:" + std::string(workspace_id);
}

// This device as the document lists it under the member; none when it is not listed there.
const DeviceRec* own_device_under(const Workspace& pulled, std::string_view member_id,
                                  const std::string& own_key) {
  // The pointer handed back points into `pulled`, so it is good only as long as that document is.
  const MemberRec* member = member_id.empty() ? nullptr : find_member(pulled, member_id);
  if (member == nullptr) {
    return nullptr;
  }
  auto found = std::find_if(member->devices.begin(), member->devices.end(),
                            [&](const DeviceRec& device) { return device.public_key == own_key; });
  return found == member->devices.end() ? nullptr : &*found;
}

// The approver whose code this person compared says this device is the member's.
bool vouched_by_approver(Core& core, const Workspace& pulled, std::string_view member_id,
                         const DeviceRec& device) {
  // With no pinned set stored for the workspace nobody can vouch, and the answer is false.
  const auto pinned = kv_string_set(core.store, "pinned:" + pulled.id);
  return pinned && std::any_of(pinned->begin(), pinned->end(), [&](const std::string& approver) {
           return attestation_signed_by(pulled.id, member_id, device, approver);
         });
}

RpcError another_member_named(std::string_view workspace_id, std::string_view named) {
  spdlog::warn("workspace {}: the cloud named member {} as this computer; the document was refused",
               workspace_id, named);
  return bilingual_error(
      "tampered",
      "云端发来的工作区把另一个成员当成了这台电脑，已拒绝这次同步：云端的数据可能被人改过",
      "The cloud's copy of this workspace names another member as this computer, so this sync "
      "was refused: the cloud's data may have been tampered with");
}

RpcError own_device_missing(std::string_view workspace_id) {
  spdlog::warn("workspace {}: the cloud listed this computer under no member of its own; the "
               "document was refused",
               workspace_id);
  return bilingual_error(
      "tampered",
      "云端发来的工作区没有把这台电脑列在你的成员名下，已拒绝这次同步：云端的数据可能被人改过",
      "The cloud's copy of this workspace doesn't list this computer under your member, so this "
      "sync was refused: the cloud's data may have been tampered with");
}

} // namespace

std::optional<std::string> own_member_record(Core& core, std::string_view workspace_id) {
  auto recorded = kv_string(core.store, record_key(workspace_id));
  // An empty stored text counts as no record. Taken as a member id, it would make own_member_in
  // refuse every document that names a member.
  if (recorded && recorded->empty()) {
    return std::nullopt;
  }
  return recorded;
}

void record_own_member(Core& core, std::string_view workspace_id, std::string_view member_id) {
  // An empty id is dropped, so a caller that does not know the member yet cannot wipe a record
  // made earlier.
  if (!member_id.empty()) {
    (void)kv_set_string(core.store, record_key(workspace_id), member_id);
  }
}

Rpc<std::string> own_member_in(Core& core, const Workspace& pulled, std::string_view held) {
  const std::string& named = pulled.me.member_id;
  const std::string own_key = device_key_helper(core);
  if (auto recorded = own_member_record(core, pulled.id)) {
    if (named != *recorded) {
      return std::unexpected(another_member_named(pulled.id, named));
    }
    if (own_device_under(pulled, *recorded, own_key) == nullptr) {
      return std::unexpected(own_device_missing(pulled.id));
    }
    return *recorded;
  }
  // A team joined before the record existed: the member this computer has been all along.
  if (!held.empty()) {
    // With "m1" held and a document naming "m2", the pull fails here and no record is made.
    if (named != held) {
      return std::unexpected(another_member_named(pulled.id, named));
    }
    // The held id is kept even when the document does not list this device, but the record waits
    // for a document that does; until then each pull comes through this branch again.
    if (own_device_under(pulled, held, own_key) != nullptr) {
      record_own_member(core, pulled.id, held);
    }
    return std::string(held);
  }
  const DeviceRec* listed = own_device_under(pulled, named, own_key);
  if (listed != nullptr && vouched_by_approver(core, pulled, named, *listed)) {
    record_own_member(core, pulled.id, named);
    return named;
  }
  // Empty is a success, not an error: the pull may go on with no member known, and since nothing
  // was recorded the next pull asks again.
  return std::string();
}

} // namespace lanternix::core
