/*
 * Records, per workspace, which key epochs a removed member could hold, and answers whether newer
 * keys have replaced them. Questions about the workspace load the record afresh from the key-value
 * store and mostly compare its epochs with the newest ones held here, so a key stored a moment ago
 * counts at once. Turning needs a strictly greater epoch. The record stays until it is cleared,
 * even when all its keys have turned.
 */
#include "core/workspaces/key_turn.hpp"

#include "core/core.hpp"
#include "core/store/kv.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// There is one record per workspace, so saving a removal replaces the one stored before; members
// still waiting have to be carried over by the caller.
std::string removal_key(std::string_view workspace_id) {
  return "removal:" + std::string(workspace_id);
}

std::optional<std::int64_t> int_of(const json::object& doc, std::string_view key) {
  const auto* value = doc.if_contains(key);
  return value && value->is_int64() ? std::optional<std::int64_t>(value->get_int64())
                                    : std::nullopt;
}

// The lookup can fail or find no key, and both give 0. As 0 is not above a recorded epoch of 0 or
// more, a failed lookup leaves the key unturned instead of ending the removal early.
std::int64_t newest(Core& core, std::string_view workspace_id, std::string_view slot) {
  auto epoch = key_max_epoch(core, workspace_id, "", slot);
  return epoch && *epoch ? **epoch : 0;
}

// Keys of a newer epoch than the removed member could hold are held here. Only keys this computer
// made or took from the owner's devices are ever stored, so a key someone else planted turns
// nothing.
bool object_turned(Core& core, std::string_view workspace_id, const std::string& object_id,
                   std::int64_t epoch) {
  // A failed lookup or a missing key means not turned. With a recorded epoch of 3, holding 3 is
  // not enough and holding 4 is.
  auto held = key_max_epoch(core, workspace_id, object_id, "read");
  return held && *held && **held > epoch;
}

} // namespace

// Only teamEpoch is mandatory: without it the result is the same as for no record. Other members
// fall back to zero or empty, and list entries of the wrong kind are skipped one by one.
std::optional<UnturnedRemoval> load_removal(Core& core, std::string_view workspace_id) {
  auto value = kv_value(core.store, removal_key(workspace_id));
  const auto* doc = value ? value->if_object() : nullptr;
  auto team_epoch = doc ? int_of(*doc, "teamEpoch") : std::nullopt;
  if (!team_epoch) {
    return std::nullopt;
  }
  UnturnedRemoval removal;
  removal.team_epoch = *team_epoch;
  // Left unset when absent and not defaulted to 0, because the two differ: unset asks for no new
  // master key, while 0 waits for one of epoch 1 or later.
  removal.master_epoch = int_of(*doc, "masterEpoch");
  removal.transferred = int_of(*doc, "transferred").value_or(0);
  removal.deleted = int_of(*doc, "deleted").value_or(0);
  if (const auto* members = doc->if_contains("members"); members && members->is_array()) {
    for (const auto& member : members->get_array()) {
      if (member.is_string()) {
        removal.members.emplace(member.get_string());
      }
    }
  }
  if (const auto* objects = doc->if_contains("objects"); objects && objects->is_object()) {
    for (const auto& [id, epoch] : objects->get_object()) {
      if (epoch.is_int64()) {
        removal.objects[std::string(id)] = epoch.get_int64();
      }
    }
  }
  if (const auto* names = doc->if_contains("names"); names && names->is_object()) {
    for (const auto& [id, name] : names->get_object()) {
      if (name.is_string()) {
        removal.names[std::string(id)] = std::string(name.get_string());
      }
    }
  }
  return removal;
}

void save_removal(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal) {
  json::array members;
  for (const std::string& member : removal.members) {
    members.emplace_back(member);
  }
  json::object objects;
  for (const auto& [id, epoch] : removal.objects) {
    objects[id] = epoch;
  }
  json::object names;
  for (const auto& [id, name] : removal.names) {
    names[id] = name;
  }
  json::object doc{{"members", std::move(members)}, {"teamEpoch", removal.team_epoch},
                   {"objects", std::move(objects)}, {"transferred", removal.transferred},
                   {"deleted", removal.deleted},    {"names", std::move(names)}};
  // Written only when set, so that load_removal gives back the same unset value.
  if (removal.master_epoch) {
    doc["masterEpoch"] = *removal.master_epoch;
  }
  (void)kv_set_value(core.store, removal_key(workspace_id), doc);
}

void clear_removal(Core& core, std::string_view workspace_id) {
  (void)kv_delete(core.store, removal_key(workspace_id));
}

bool team_key_turned(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal) {
  return newest(core, workspace_id, "team") > removal.team_epoch;
}

bool master_key_turned(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal) {
  // A removal that never touched the master key passes without a lookup.
  return !removal.master_epoch || newest(core, workspace_id, "master") > *removal.master_epoch;
}

bool removal_turned(Core& core, std::string_view workspace_id, const UnturnedRemoval& removal) {
  if (!team_key_turned(core, workspace_id, removal) ||
      !master_key_turned(core, workspace_id, removal)) {
    return false;
  }
  // With no recorded objects this is true, so the team and master keys alone decide.
  return std::all_of(removal.objects.begin(), removal.objects.end(), [&](const auto& entry) {
    return object_turned(core, workspace_id, entry.first, entry.second);
  });
}

// Lists the recorded members in id order without checking their keys. Members whose keys have all
// turned still appear until forget_removal_if_turned has cleared the record.
json::array unfinished_removals(Core& core, std::string_view workspace_id) {
  json::array listed;
  if (auto removal = load_removal(core, workspace_id)) {
    for (const std::string& member : removal->members) {
      auto name = removal->names.find(member);
      listed.push_back(
          json::object{{"memberId", member},
                       {"name", name == removal->names.end() ? std::string() : name->second}});
    }
  }
  return listed;
}

// All or nothing: while one key is unturned the whole record stays, including the parts already
// done, so later checks still see every epoch.
void forget_removal_if_turned(Core& core, std::string_view workspace_id) {
  if (auto removal = load_removal(core, workspace_id);
      removal && removal_turned(core, workspace_id, *removal)) {
    clear_removal(core, workspace_id);
  }
}

// None covers two cases, no recorded removal and a team key already turned; in both there is no
// epoch limit to apply.
std::optional<std::int64_t> unturned_team_epoch(Core& core, std::string_view workspace_id) {
  auto removal = load_removal(core, workspace_id);
  if (!removal || team_key_turned(core, workspace_id, *removal)) {
    return std::nullopt;
  }
  return removal->team_epoch;
}

bool master_key_unturned(Core& core, std::string_view workspace_id) {
  auto removal = load_removal(core, workspace_id);
  return removal && !master_key_turned(core, workspace_id, *removal);
}

// Judges the epoch passed in and not the keys held here. With 4 recorded for the object, epochs up
// to 4 give true and 5 gives false; an object outside the record gives false. An old epoch
// therefore stays exposed after a newer key arrives, until the record is cleared.
bool object_keys_unturned(Core& core, std::string_view workspace_id, std::string_view object_id,
                          std::int64_t epoch) {
  auto removal = load_removal(core, workspace_id);
  if (!removal) {
    return false;
  }
  auto exposed = removal->objects.find(std::string(object_id));
  return exposed != removal->objects.end() && epoch <= exposed->second;
}

std::vector<std::string> unturned_objects(Core& core, std::string_view workspace_id) {
  std::vector<std::string> unturned;
  if (auto removal = load_removal(core, workspace_id)) {
    for (const auto& [object_id, epoch] : removal->objects) {
      if (!object_turned(core, workspace_id, object_id, epoch)) {
        unturned.push_back(object_id);
      }
    }
  }
  return unturned;
}

// Reports one obstacle at a time, in the order team key, object keys, master key. Call it only
// when a removal is known to be unfinished: the texts are chosen by elimination, so a missing
// record gets the team key text and a fully turned one would get the master key text.
RpcError removal_unfinished(Core& core, const Workspace& workspace) {
  auto removal = load_removal(core, workspace.id);
  if (!removal || !team_key_turned(core, workspace.id, *removal)) {
    return bilingual_error("removal_unfinished",
                           "移除还没有完成：云端拒绝了新的团队密钥，请再试一次",
                           "The removal hasn't finished because the cloud refused the new team "
                           "key: try again");
  }
  const std::vector<std::string> unturned = unturned_objects(core, workspace.id);
  if (unturned.empty()) {
    // What is left is the master key a removed Admin held (the team key turned elsewhere).
    return bilingual_error("removal_unfinished",
                           "移除还没有完成：云端拒绝了新的工作区主密钥，请再试一次",
                           "The removal hasn't finished because the cloud refused the new "
                           "workspace master key: try again");
  }
  std::vector<std::string> names;
  for (const std::string& object_id : unturned) {
    const WsObject* object = find_object(workspace, object_id);
    // The id stands in for the name when the object is no longer in the workspace, its body can't
    // be read here, or the body has no name, so each unturned object still shows up in the
    // message.
    auto name = object && object->read ? json_text_member(*object->read, "name") : std::nullopt;
    names.push_back(name.value_or(object_id));
  }
  return bilingual_error(
      "removal_unfinished",
      "移除还没有完成：云端拒绝了这些连接的新密钥，被移除的人还能打开它们：{}。请再试一次，"
      "完成之后再去改这些数据库密码",
      "The removal hasn't finished because the cloud refused new keys for these connections, "
      "which the removed member can still open: {}. Try again, and change their database "
      "passwords once it has finished",
      {fmt::format("{}", fmt::join(names, ", "))});
}

} // namespace lanternix::core
