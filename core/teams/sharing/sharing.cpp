/*
 * Works out who may use each connection and tunnel this computer's member owns, and keeps the keys
 * in step with that. Recipients come from the share document capped by the role policy; they turn
 * into per-device key grants, and what was granted is remembered per object in the local store.
 * The housekeeping run compares that memory with today's recipients: a loss leads to new keys at
 * the next epoch, other differences lead to fresh grants of the current keys. New keys are stored
 * and remembered only after the cloud has accepted them, and notices to the owner follow a
 * successful rotation. One claim per workspace keeps housekeeping runs from overlapping, and a
 * shared window can hold notices back until a caller takes them together.
 */
#include "core/teams/sharing/sharing.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/core.hpp"
#include "core/language.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/cloud_fields.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/ownership.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/single_flight.hpp"
#include "core/teams/team/team_create.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/sealed_target.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/sym_envelope.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <mutex>
#include <set>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// The fixed label of share documents (16 bytes), the same on every computer that seals or opens.
constexpr std::string_view shares_label = "lanternix|shares";
// The label opens both the sealing context and the signed message, so a different label, even one
// of the same length, would no longer match the signatures on documents already made.
static_assert(shares_label.size() == 16);

// Compares the enumerators by number, so Access must stay declared in rising order: none, read,
// write. It is how a role caps a share: lower(write, read) is read.
Access lower(Access a, Access b) {
  return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}
// Joins two ways of being given access, where the more generous one counts: higher(none, read) is
// read.
Access higher(Access a, Access b) {
  return static_cast<int>(a) < static_cast<int>(b) ? b : a;
}

// "none" is a real level here and differs from nullopt, which means the value was no known level
// at all.
std::optional<Access> level_of(const json::value& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  const auto& text = value.get_string();
  if (text == "none") {
    return Access::none;
  }
  if (text == "read") {
    return Access::read;
  }
  if (text == "write") {
    return Access::write;
  }
  return std::nullopt;
}

// One unknown level refuses the whole map, so a damaged list is never applied in part. An empty
// object is valid and gives an empty map.
std::optional<std::map<std::string, Access>> level_map(const json::value* value) {
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, Access> map;
  for (const auto& [key, level] : value->get_object()) {
    auto read = level_of(level);
    if (!read) {
      return std::nullopt;
    }
    map[std::string(key)] = *read;
  }
  return map;
}

// Follows the same all-or-nothing rule as level_map: a single value that isn't a string refuses
// the map.
std::optional<std::map<std::string, std::string>> text_map(const json::value* value) {
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> map;
  for (const auto& [key, text] : value->get_object()) {
    if (!text.is_string()) {
      return std::nullopt;
    }
    map[std::string(key)] = std::string(text.get_string());
  }
  return map;
}

// std::map hands the members over in key order, so equal maps give the same text. The signature
// check in sealed_share_doc needs this, because it builds the signed text again from the parsed
// document.
json::object levels_json(const std::map<std::string, Access>& map) {
  json::object out;
  for (const auto& [key, level] : map) {
    out[key] = access_label(level);
  }
  return out;
}

json::object texts_json(const std::map<std::string, std::string>& map) {
  json::object out;
  for (const auto& [key, text] : map) {
    out[key] = text;
  }
  return out;
}

// The context isn't stored in the result; whoever opens it has to build the same string from what
// they know of the object.
std::string sealed_b64(const seal::SecretKey& key, const json::value& body,
                       std::string_view context) {
  const std::string text = base::to_json_text(body);
  auto sealed = seal::seal_sym(key.view(), seal::text_bytes(text), context);
  return base::base64_encode(sealed.data(), sealed.size(), base::Padding::without);
}

// "members" must be present, while a missing or null "all" means no level for everyone. An unknown
// level in either refuses the document. Other fields, such as the signature ones, are passed over
// here.
std::optional<ShareDoc> read_share_doc(const json::value& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto members = level_map(value.get_object().if_contains("members"));
  if (!members) {
    return std::nullopt;
  }
  ShareDoc doc{std::nullopt, std::move(*members)};
  if (const auto* all = value.get_object().if_contains("all"); all && !all->is_null()) {
    auto level = level_of(*all);
    if (!level) {
      return std::nullopt;
    }
    doc.all = *level;
  }
  return doc;
}

} // namespace

// Pairs of device id and public key for the devices keys may be sealed to. A listed device counts
// only when DeviceProofs confirms it for this member, so being in the cloud's list isn't enough.
// An unknown member gives an empty list, except for the addition made for oneself below.
std::vector<std::pair<std::string, std::string>>
verified_devices_of(Core& core, const Workspace& workspace, const std::string& member_id) {
  std::vector<std::pair<std::string, std::string>> devices;
  if (const MemberRec* member = find_member(workspace, member_id)) {
    DeviceProofs proofs(core, workspace);
    for (const DeviceRec& device : member->devices) {
      if (proofs.proved(member_id, device)) {
        devices.emplace_back(device.id, device.public_key);
      }
    }
  }
  // This computer knows its own key first hand, so it is added even when the member list doesn't
  // show it yet or holds no proof for it. The search by id keeps it from appearing twice.
  if (member_id == workspace.me.member_id) {
    const std::string own = device_id(core);
    if (std::none_of(devices.begin(), devices.end(),
                     [&](const auto& device) { return device.first == own; })) {
      devices.emplace_back(own, device_key_helper(core));
    }
  }
  return devices;
}

// Gives each other member's level for one object. nullopt means the share document can't be told,
// which callers must keep apart from an empty result, meaning nobody. Types other than connection
// and tunnel give an empty result.
std::optional<Recipients> object_recipients(Core& core, const Workspace& workspace,
                                            const PolicyDoc& policy, const WsObject& object,
                                            const ShareOverrides& overrides) {
  Recipients recipients;
  if (object.type == "connection") {
    // An override stands in for the stored document, so recipients can be worked out for a list
    // that hasn't been sent yet.
    auto overridden = overrides.find(object.id);
    auto doc = overridden != overrides.end() ? std::optional<ShareDoc>(overridden->second)
                                             : open_share_doc(core, workspace, object);
    if (!doc) {
      return std::nullopt;
    }
    for (const MemberRec& member : workspace.members) {
      // The owner is left out because member_devices and grant_object_keys add the owner's devices
      // themselves. A member who isn't active gets nothing, even if the document still names them.
      if (member.status != "active" || member.id == workspace.me.member_id) {
        continue;
      }
      auto chosen = doc->members.find(member.id);
      Access share = chosen == doc->members.end() ? Access::none : chosen->second;
      if (doc->all) {
        share = higher(share, *doc->all);
      }
      // The role in the object's environment is the ceiling. With everyone at read, a member
      // chosen at write and a role of read, higher gives write and lower brings it back to read.
      const Access level = lower(share, role_env_access(policy, member.id, object.env_id));
      if (level != Access::none) {
        recipients[member.id] = level;
      }
    }
  } else if (object.type == "tunnel") {
    for (const WsObject& conn : workspace.objects) {
      // A tunnel has no share list of its own: its users are those of the owner's connections that
      // run through it. The nested call is made for a connection, so it goes no deeper than one
      // level.
      if (conn.type != "connection" || !owns_object(workspace, conn) ||
          sealed_tunnel_id(core, workspace, conn) != object.id) {
        continue;
      }
      auto users = object_recipients(core, workspace, policy, conn, overrides);
      for (const auto& [member_id, level] : users.value_or(Recipients{})) {
        // The tunnel may sit in another environment than the connection, so the member's role is
        // checked there too.
        if (level != Access::none &&
            role_env_access(policy, member_id, object.env_id) != Access::none) {
          // Someone who writes through the connection still gets only read here, as
          // grant_object_keys hands out no write key for a tunnel.
          recipients[member_id] = Access::read;
        }
      }
    }
  }
  return recipients;
}

// The devices that should hold the object's keys, mapped to their members, without this computer.
// decide compares this with the remembered map, so it must follow the same rules as the devices
// recorded by grant_object_keys; if the two drifted apart, unchanged objects would be granted or
// rotated again and again.
DeviceMap member_devices(Core& core, const Workspace& workspace, const Recipients& recipients) {
  DeviceMap devices;
  const std::string own = device_id(core);
  for (const auto& [device, key] : verified_devices_of(core, workspace, workspace.me.member_id)) {
    if (device != own) {
      devices[device] = workspace.me.member_id;
    }
  }
  for (const auto& [member_id, level] : recipients) {
    for (const auto& [device, key] : verified_devices_of(core, workspace, member_id)) {
      devices[device] = member_id;
    }
  }
  return devices;
}

// Seals the given keys to each verified device of the owner and the recipients. The first failure
// gives up the whole result, so callers never send a partial set of grants.
Rpc<ObjectGrants> grant_object_keys(Core& core, const Workspace& workspace, const WsObject& object,
                                    const Recipients& recipients, std::int64_t epoch,
                                    const seal::SecretKey& read_key,
                                    const std::optional<seal::SecretKey>& write_key) {
  ObjectGrants out;
  const std::string own = device_id(core);
  const bool tunnel = object.type == "tunnel";
  auto grant = [&](const std::string& device, const std::string& key, std::string_view slot,
                   const seal::SecretKey& data_key) -> Rpc<void> {
    auto sealed = seal_to_device(core, workspace.id, object.id, slot, epoch, device, key, data_key);
    if (!sealed) {
      return std::unexpected(sealed.error());
    }
    out.grants.push_back(std::move(*sealed));
    return {};
  };
  auto grant_device = [&](const std::string& member_id, const std::string& device,
                          const std::string& key, bool write) -> Rpc<void> {
    if (auto done = grant(device, key, "read", read_key); !done) {
      return done;
    }
    // A reader's device gets one grant, a writer's two. For a recipient with two devices that
    // makes two grants at read and four at write.
    if (write && !tunnel && write_key) {
      if (auto done = grant(device, key, "write", *write_key); !done) {
        return done;
      }
    }
    // This computer gets a grant like the others but isn't recorded, which matches member_devices.
    if (device != own) {
      out.devices[device] = member_id;
    }
    return {};
  };
  // The owner's devices are asked for with write access whatever the recipients are, so the
  // owner's other computers can go on editing.
  for (const auto& [device, key] : verified_devices_of(core, workspace, workspace.me.member_id)) {
    if (auto done = grant_device(workspace.me.member_id, device, key, true); !done) {
      return std::unexpected(done.error());
    }
  }
  for (const auto& [member_id, level] : recipients) {
    for (const auto& [device, key] : verified_devices_of(core, workspace, member_id)) {
      if (auto done = grant_device(member_id, device, key, level == Access::write); !done) {
        return std::unexpected(done.error());
      }
    }
  }
  return out;
}

// Takes down emails and public keys along with the levels, because a member who leaves is gone
// from the workspace by the time a notice has to name them.
SharedTo shared_to_entry(const Workspace& workspace, std::int64_t epoch,
                         const Recipients& recipients, const DeviceMap& devices) {
  // The true marks the entry as authenticated; decide grants again for entries that lack this
  // mark.
  SharedTo entry{epoch, recipients, devices, {}, true, {}};
  auto note = [&](const std::string& member_id) {
    if (const MemberRec* member = find_member(workspace, member_id)) {
      entry.emails[member_id] = member->email;
    }
  };
  for (const auto& [member_id, level] : recipients) {
    note(member_id);
  }
  for (const auto& [device, member_id] : devices) {
    note(member_id);
    const MemberRec* member = find_member(workspace, member_id);
    if (member == nullptr) {
      continue;
    }
    for (const DeviceRec& listed : member->devices) {
      if (listed.id == device) {
        entry.keys[device] = listed.public_key;
      }
    }
  }
  return entry;
}

// Members who had more before than now; absence afterwards counts as none. From {a: write, b:
// read} to {a: read} it returns both a and b. Newly added or raised members aren't reported, since
// they call for grants and not for new keys.
std::vector<std::string> members_below_level(const Recipients& before, const Recipients& after) {
  std::vector<std::string> lowered;
  for (const auto& [member_id, level] : before) {
    auto now = after.find(member_id);
    const Access current = now == after.end() ? Access::none : now->second;
    if (static_cast<int>(current) < static_cast<int>(level)) {
      lowered.push_back(member_id);
    }
  }
  return lowered;
}

// A name may be a member id or an email. An id still in the workspace is turned into its email,
// and whatever find_member doesn't know is shown as it was given.
json::object rekey_notice_item(const Workspace& workspace, const WsObject& object,
                               const std::vector<std::string>& names, bool write) {
  json::array members;
  for (const std::string& name : names) {
    const MemberRec* member = find_member(workspace, name);
    members.push_back(json::value(member ? member->email : name));
  }
  const EnvRec* env = find_env(workspace, object.env_id);
  // The name stays empty when the object's read part isn't open here, and envName is null when the
  // environment isn't found.
  return json::object{
      {"id", object.id},
      {"name", object.read ? cloud_text(*object.read, "name").value_or("") : std::string()},
      {"kind", object.type},
      {"envName", env ? json::value(env->name) : json::value(nullptr)},
      {"members", std::move(members)},
      {"write", write},
      {"transferredFrom",
       object.meta.transfer_from ? json::value(*object.meta.transfer_from) : json::value(nullptr)}};
}

namespace {

// One sharing run per workspace at a time.
std::mutex busy_mutex;
std::set<std::string> busy;

// Rotation notices collected while a member removal runs; absent otherwise.
std::mutex window_mutex;
// Absent and empty differ: without a window note_rekey emits at once, while an empty array is an
// open window that has gathered nothing so far. There is one window for the process, guarded by
// window_mutex.
std::optional<json::array> window;

// What decide wants done with one object. The notice belongs to rotate and may be missing; grants
// and entry are filled for regrant only.
struct Decision {
  // Both nothing and leave make share_reseal pass the object by: nothing means it is up to date,
  // leave means this computer can't tell the recipients or lacks the keys.
  enum class Kind { nothing, rotate, regrant, leave } kind = Kind::nothing;
  std::optional<json::object> notice;
  json::array grants;
  SharedTo entry;
};

// Who lost access to one object of mine, and what follows.
Rpc<Decision> decide(Core& core, const Workspace& workspace, const PolicyDoc& policy,
                     const WsObject& object, const std::map<std::string, SharedTo>& memory) {
  Decision decision;
  // A transfer comes before any comparison with the memory: the former owner has held the current
  // keys, so they are replaced whoever the recipients are.
  if (object.meta.transfer_from) {
    decision.kind = Decision::Kind::rotate;
    decision.notice = rekey_notice_item(workspace, object, {*object.meta.transfer_from},
                                        object.write.has_value());
    // No list the new owner signed passes with it (whether or not it can open the one sealed
    // before): shared with no one now.
    const auto sealed = sealed_share_doc(core, workspace, object);
    (*decision.notice)["shareAgain"] = object.type == "connection" && !(sealed && sealed->owners);
    return decision;
  }
  // With the document unreadable, a guess of nobody would look like everyone losing access and set
  // off a rotation, so the object is left as it is.
  auto recipients = object_recipients(core, workspace, policy, object);
  if (!recipients) {
    decision.kind = Decision::Kind::leave;
    return decision;
  }
  const DeviceMap expected = member_devices(core, workspace, *recipients);
  auto remembered = memory.find(object.id);
  // The memory tells who holds the keys of one epoch. If the object has moved to another epoch,
  // the entry says nothing about the current keys, and the code goes on to grant them afresh.
  if (remembered != memory.end() && remembered->second.epoch == object.epoch) {
    const SharedTo& m = remembered->second;
    const std::vector<std::string> dropped = members_below_level(m.members, *recipients);
    // dropped is drawn from m.members, so at() finds each name. The flag becomes true when at
    // least one of them had write access before.
    const bool write = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& member) {
      return m.members.at(member) == Access::write;
    });
    // Catches devices that hold the keys but should no longer, even when their member's level
    // hasn't changed, for example a computer taken off the member's list.
    std::set<std::string> gone;
    for (const auto& [device, member_id] : m.devices) {
      if (!expected.contains(device)) {
        gone.insert(member_id);
      }
    }
    if (!dropped.empty() || !gone.empty()) {
      std::vector<std::string> names = dropped;
      // Members already named as dropped aren't repeated, and the owner isn't named to themselves:
      // an own device that went away still turns the keys, but nobody else has to be reported.
      for (const std::string& member_id : gone) {
        if (std::find(dropped.begin(), dropped.end(), member_id) == dropped.end() &&
            member_id != workspace.me.member_id) {
          names.push_back(member_id);
        }
      }
      // Ids become emails from the memory, which still knows people who have left. Those without
      // one stay ids, and rekey_notice_item tries the current member list for them.
      for (std::string& name : names) {
        if (auto email = m.emails.find(name); email != m.emails.end()) {
          name = email->second;
        }
      }
      decision.kind = Decision::Kind::rotate;
      // When only the owner's own device is gone the list is empty, and the rotation goes ahead
      // without a notice.
      if (!names.empty()) {
        decision.notice = rekey_notice_item(workspace, object, names, write);
      }
      return decision;
    }
    // Reached only when nobody lost anything, so a difference here is a new recipient, a raised
    // level or an added device. An entry without the authenticated mark is granted once more even
    // if all else is equal.
    if (m.members == *recipients && m.devices == expected && m.authenticated) {
      return decision;
    }
  }
  auto read_key = load_key(core, workspace.id, object.id, "read", object.epoch);
  auto write_key = load_key(core, workspace.id, object.id, "write", object.epoch);
  // Granting needs the current epoch's keys in the local store. A tunnel can do without the write
  // key, since it isn't passed on.
  if (!read_key || (!write_key && object.type != "tunnel")) {
    decision.kind = Decision::Kind::leave;
    return decision;
  }
  // The whole set is sealed again, not just the newcomers, so the entry describes exactly what
  // these grants contain.
  auto granted =
      grant_object_keys(core, workspace, object, *recipients, object.epoch, *read_key, write_key);
  if (!granted) {
    return std::unexpected(granted.error());
  }
  decision.kind = Decision::Kind::regrant;
  decision.grants = std::move(granted->grants);
  decision.entry = shared_to_entry(workspace, object.epoch, *recipients, granted->devices);
  return decision;
}

} // namespace

// ---- share documents and the memory ----

json::object share_doc_json(const ShareDoc& doc) {
  // This shape is part of the signed text: the signer and the checker both build it here, so
  // changing a field, its order or the null for an absent "all" would break existing signatures.
  return json::object{{"all", doc.all ? json::value(access_label(*doc.all)) : json::value(nullptr)},
                      {"members", levels_json(doc.members)}};
}

// Ties a document to one workspace, object and epoch, giving for example
// "lanternix|shares|w1|c7|3". A document copied from another object or kept from an earlier epoch
// doesn't match the context expected of it.
std::string shares_context(std::string_view workspace_id, std::string_view object_id,
                           std::int64_t epoch) {
  return std::string(shares_label) + "|" + std::string(workspace_id) + "|" +
         std::string(object_id) + "|" + std::to_string(epoch);
}

namespace {

// The context is signed together with the list, so a signature counts for this object and epoch
// alone.
std::string share_doc_message(std::string_view context, const json::object& doc) {
  return std::string(context) + "|" + base::to_json_text(doc);
}

// The record's members at no higher level than the document gives them.
ShareDoc within_record(const ShareDoc& doc, const SharedTo* record) {
  // Meant for a document without the owner's valid signature: anyone with the write key could have
  // sealed it, so it may narrow what this computer already gave but not widen it. Without a record
  // the result is nobody.
  ShareDoc kept;
  if (record == nullptr) {
    return kept;
  }
  for (const auto& [member_id, given] : record->members) {
    auto chosen = doc.members.find(member_id);
    Access level = chosen == doc.members.end() ? Access::none : chosen->second;
    // The level for everyone is folded into each recorded member and not kept as such. A document
    // giving everyone write, with a record of {a: read}, comes out as {a: read}, and a member
    // missing from the record gets nothing.
    if (doc.all) {
      level = higher(level, *doc.all);
    }
    level = lower(level, given);
    if (level != Access::none) {
      kept.members[member_id] = level;
    }
  }
  return kept;
}

} // namespace

std::string seal_share_doc(Core& core, const seal::SecretKey& write_key,
                           std::string_view workspace_id, std::string_view object_id,
                           std::int64_t epoch, const ShareDoc& doc) {
  const std::string context = shares_context(workspace_id, object_id, epoch);
  json::object sealed = share_doc_json(doc);
  // Has to be built before "by" and "sig" are added, because the checker rebuilds the message from
  // "all" and "members" alone.
  const std::string message = share_doc_message(context, sealed);
  sealed["by"] = device_key_helper(core);
  sealed["sig"] = seal::device_signature(device_key_pair(core), seal::text_bytes(message));
  return sealed_b64(write_key, sealed, context);
}

// The caller must ask held() before going on; share_reseal returns at once when another run has
// the workspace.
WorkspaceClaim claim_sharing_run(std::string workspace_id) {
  return WorkspaceClaim(busy_mutex, busy, std::move(workspace_id));
}

// Returns nullopt when there is no document, no write key for the object's epoch, or the content
// can't be opened or read. When it opens, the owners flag tells whether the owner signed it; the
// caller decides what an unsigned one is worth.
std::optional<SealedShares> sealed_share_doc(Core& core, const Workspace& workspace,
                                             const WsObject& object) {
  auto bytes = object.meta.sealed_shares ? base64_bytes(*object.meta.sealed_shares) : std::nullopt;
  auto key = bytes ? load_key(core, workspace.id, object.id, "write", object.epoch) : std::nullopt;
  // key is looked up only when bytes decoded, so this one test also covers a missing or malformed
  // document.
  if (!key) {
    return std::nullopt;
  }
  const std::string context = shares_context(workspace.id, object.id, object.epoch);
  auto opened = seal::open_sym(key->view(), *bytes, context);
  if (!opened) {
    return std::nullopt;
  }
  // The error code form reports bad JSON without throwing, and read_share_doc then isn't asked at
  // all.
  boost::system::error_code error;
  const json::value value = json::parse(std::string(opened->begin(), opened->end()), error);
  auto doc = error ? std::nullopt : read_share_doc(value);
  if (!doc) {
    return std::nullopt;
  }
  auto by = cloud_text(value, "by");
  auto sig = cloud_text(value, "sig");
  auto signer = by ? device_public_key(*by) : std::nullopt;
  // Built from the parsed document, not the received text, so what is verified is exactly the list
  // that gets used.
  const std::string message = share_doc_message(context, share_doc_json(*doc));
  DeviceProofs proofs(core, workspace);
  // Opening the document shows only that its maker had the write key. The signature must also fit
  // and its key must be proved for the current owner. The order matters: signer is set only when
  // by is, which makes the use of *by in the last step valid.
  const bool owners = signer && sig && object.meta.owner &&
                      seal::device_signature_valid(*signer, seal::text_bytes(message), *sig) &&
                      proofs.key_proved_for(*object.meta.owner, *by);
  return SealedShares{std::move(*doc), owners};
}

// Tries the sources from strongest to weakest: the sealed document, then a proved transfer, then
// this computer's own memory, then the absence of any sign of sharing. Only connections have a
// list; other types answer with an empty one.
std::optional<ShareDoc> open_share_doc(Core& core, const Workspace& workspace,
                                       const WsObject& object) {
  if (object.type != "connection") {
    return ShareDoc{};
  }
  const auto memory = load_shared_to(core, workspace.id);
  auto recorded = memory.find(object.id);
  const SharedTo* record = recorded == memory.end() ? nullptr : &recorded->second;
  if (auto sealed = sealed_share_doc(core, workspace, object)) {
    // A list signed by the owner is taken whole. Any other is cut down to the people and levels
    // already recorded here.
    return sealed->owners ? sealed->doc : within_record(sealed->doc, record);
  }
  const auto& meta = object.meta;
  // A transfer proved here hands over an object whose document the new owner may hold no key
  // for (it could only read the object). Whom the old owner shared it with is then known to no
  // one this computer can believe, so it goes to nobody until its new owner shares it again.
  if (meta.transfer_from) {
    return ShareDoc{};
  }
  // An object shared before its document was sealed: whom this computer gave its keys to.
  if (!meta.sealed_shares && record != nullptr) {
    return ShareDoc{std::nullopt, record->members};
  }
  // The cloud's plain fields name no recipient: only a document sealed under the write key, which
  // only the owner and writers can make, does. Without one an object is shared with nobody.
  if (!meta.sealed_shares && !meta.share_all && meta.shares.empty()) {
    return ShareDoc{};
  }
  // There are signs of sharing but nothing readable here says with whom. decide then leaves the
  // object alone, instead of taking it as shared with nobody.
  return std::nullopt;
}

// Reads the workspace's memory, keyed by object id. One malformed entry discards the whole memory,
// so callers see either all entries or none.
std::map<std::string, SharedTo> load_shared_to(Core& core, const std::string& workspace_id) {
  std::map<std::string, SharedTo> memory;
  auto value = kv_value(core.store, "sharedto:" + workspace_id);
  if (!value || !value->is_object()) {
    return memory;
  }
  for (const auto& [object_id, entry] : value->get_object()) {
    auto epoch = cloud_int64(cloud_member(entry, "epoch"));
    auto members = level_map(cloud_member(entry, "members"));
    auto devices = text_map(cloud_member(entry, "devices"));
    const auto* emails_value = cloud_member(entry, "emails");
    // "emails" may be missing and then counts as empty, but if present it must be well formed;
    // "keys" is treated the same way.
    auto emails = emails_value ? text_map(emails_value) : std::map<std::string, std::string>{};
    if (!epoch || !members || !devices || !emails) {
      return {};
    }
    // A missing mark reads as false, which makes decide grant such an object again and so replace
    // the entry with a marked one.
    const auto* authenticated = cloud_member(entry, "auth");
    const auto* keys_value = cloud_member(entry, "keys");
    auto keys = keys_value ? text_map(keys_value) : std::map<std::string, std::string>{};
    if (!keys) {
      return {};
    }
    memory[std::string(object_id)] =
        SharedTo{*epoch,
                 *members,
                 *devices,
                 *emails,
                 authenticated && authenticated->is_bool() && authenticated->get_bool(),
                 *keys};
  }
  return memory;
}

// Writes the workspace's memory as a single value, so an entry left out of the map is forgotten.
// Callers load the full map, change it and save it back.
void save_shared_to(Core& core, const std::string& workspace_id,
                    const std::map<std::string, SharedTo>& memory) {
  json::object value;
  for (const auto& [object_id, entry] : memory) {
    value[object_id] = json::object{{"epoch", entry.epoch},
                                    {"members", levels_json(entry.members)},
                                    {"devices", texts_json(entry.devices)},
                                    {"emails", texts_json(entry.emails)},
                                    {"auth", entry.authenticated},
                                    {"keys", texts_json(entry.keys)}};
  }
  (void)kv_set_value(core.store, "sharedto:" + workspace_id, value);
}

// ---- notices ----

void open_rekey_window() {
  // Starts from an empty list, even if a window was already open.
  std::lock_guard lock(window_mutex);
  window = json::array{};
}

// Closes the window and hands over what it gathered, without emitting anything itself; that is up
// to the caller. With no window open the result is empty.
json::array take_rekey_window() {
  std::lock_guard lock(window_mutex);
  json::array items = window.value_or(json::array{});
  window.reset();
  return items;
}

void emit_rekey(Core& core, const RequestScope& scope, json::array items, std::string_view reason) {
  core.events->emit(
      scope, "rekey",
      json::object{{"items", std::move(items)}, {"envNames", json::array{}}, {"reason", reason}});
}

namespace {

// A field counts as set unless it is missing, null or false. Notices carry "transferredFrom" as
// null when there was no transfer, so looking for its presence alone would find it in each of
// them.
bool any_item(const json::array& items, std::string_view field) {
  return std::any_of(items.begin(), items.end(), [&](const json::value& item) {
    const auto* value = cloud_member(item, field);
    return value && !value->is_null() && !(value->is_bool() && !value->get_bool());
  });
}

// One text serves the whole batch, so the most specific case goes first. An item with "shareAgain"
// set also has "transferredFrom", and testing that one first would hide the advice to share again.
std::string_view rekey_reason(const json::array& items) {
  if (any_item(items, "shareAgain")) {
    return pick_text("成员离开了团队：TA 共享给所有人的连接现在归你，已换新密钥。这台电脑读不到 TA "
                     "当初共享给了谁，所以标着“没有共享给任何人”的连接现在谁也用不了：请重新共享"
                     "给该用的人。TA 知道这些连接的数据库密码，请到数据库里改掉",
                     "A member left: what they shared with everyone is yours now, with new keys. "
                     "This computer can't read whom they had shared it with, so the connections "
                     "marked “shared with nobody” are shared with no one now: share them again "
                     "with whoever should use them. They know those connections' database "
                     "passwords — change them");
  }
  if (any_item(items, "transferredFrom")) {
    return pick_text("成员离开了团队：TA 共享给所有人的连接现在归你，已换新密钥。TA "
                     "知道这些连接的数据库密码，请到数据库里改掉",
                     "A member left: what they shared with everyone is yours now, with new "
                     "keys. They know those connections' database passwords — change them");
  }
  return pick_text("有人不再能用你的这些连接（取消共享、离开团队或权限降低），已换新密钥。TA "
                   "见过这些数据库密码，请到数据库里改掉",
                   "Someone can no longer use these connections of yours (unshared, left the "
                   "team, or a lower role), so their keys were rotated. They have seen these "
                   "database passwords — change them in the databases");
}

} // namespace

void note_rekey(Core& core, const RequestScope& scope, json::array items) {
  if (items.empty()) {
    return;
  }
  {
    // The inner block ends the lock before the event goes out, so a listener that comes back to
    // these functions doesn't wait on window_mutex.
    std::lock_guard lock(window_mutex);
    if (window) {
      for (auto& item : items) {
        window->push_back(std::move(item));
      }
      return;
    }
  }
  // Worked out beforehand because the items are moved away in the call below, and the order in
  // which arguments are evaluated isn't fixed.
  const std::string_view reason = rekey_reason(items);
  emit_rekey(core, scope, std::move(items), reason);
}

// ---- the rotation ----

awaitable<Rpc<void>> rekey_objects(std::shared_ptr<Core> core, RequestScope scope,
                                   std::vector<std::string> object_ids, ShareOverrides overrides) {
  // Prepares new keys, sealed contents, share documents and grants for all the objects first,
  // sends them in one request, and only then changes local state. An error before the request
  // leaves both sides as they were.
  const auto workspace = current_workspace(*core, scope);
  const std::string workspace_id = workspace->id;
  // Pins the later cloud call and sync to this workspace, whatever the scope would mean after a
  // suspension.
  RequestScope here = scope.in_workspace(workspace_id);
  auto policy = co_await verified_policy(core, workspace_id);
  if (!policy) {
    co_return std::unexpected(policy.error());
  }
  auto memory = load_shared_to(*core, workspace_id);
  json::array entries;
  json::array grants;
  struct NewKeys {
    std::string id;
    std::int64_t epoch;
    seal::SecretKey read;
    seal::SecretKey write;
  };
  std::vector<NewKeys> new_keys;
  std::vector<std::pair<std::string, SharedTo>> remembered;
  for (const std::string& id : object_ids) {
    const WsObject* object = find_object(*workspace, id);
    // Pipelines are turned together with their connection below, so their ids are skipped here.
    // Objects that aren't owned or can't be read are also passed over without an error.
    if (!object || object->type == "pipeline" || !owns_object(*workspace, *object) ||
        !object->read) {
      continue;
    }
    // The new keys belong to the next epoch, so epoch 4 becomes 5. Contents, share document and
    // grants below all use this number and must agree on it.
    NewKeys keys{id, object->epoch + 1, seal::SecretKey::random(), seal::SecretKey::random()};
    json::value read_body = *object->read;
    std::optional<json::value> write_body =
        object->type == "connection" ? object->write : std::nullopt;
    // A new owner who could only read the connection has no write part to seal again, so the entry
    // goes out without one. The read part must then stop saying that a write password exists.
    if (object->type == "connection" && !write_body && object->meta.transfer_from &&
        read_body.is_object()) {
      read_body.as_object()["hasWritePassword"] = false;
    }
    auto overridden = overrides.find(id);
    // An override is the list being set now; otherwise the known one is carried over. If it can't
    // be told, the new document names nobody, and the new keys go to the owner's devices only.
    const ShareDoc doc = overridden != overrides.end()
                             ? overridden->second
                             : open_share_doc(*core, *workspace, *object).value_or(ShareDoc{});
    json::object entry{
        {"id", id},
        {"epoch", keys.epoch},
        {"sealedRead", sealed_b64(keys.read, read_body, object_context(id, object->type, "read"))},
        {"sealedWrite", write_body
                            ? json::value(sealed_b64(keys.write, *write_body,
                                                     object_context(id, object->type, "write")))
                            : json::value(nullptr)},
        {"sealedShares",
         object->type == "connection"
             ? json::value(seal_share_doc(*core, keys.write, workspace_id, id, keys.epoch, doc))
             : json::value(nullptr)}};
    if (object->meta.transfer_from) {
      // The other members' computers take the object as mine only on this signed word.
      entry["transferProof"] = transfer_statement(
          *core, workspace_id, id, *object->meta.transfer_from, workspace->me.member_id);
    }
    entries.push_back(std::move(entry));
    // Pipelines are sealed under their connection's read key and share its epoch, so they have to
    // move in the same request or the new key wouldn't open them.
    for (const WsObject& pipeline : workspace->objects) {
      if (pipeline.type != "pipeline" || pipeline.meta.parent != id) {
        continue;
      }
      // Leaving this pipeline out would strand it under the old key, so the whole rotation stops
      // here, before anything is sent.
      if (!pipeline.read) {
        co_return std::unexpected(
            rpc_error("internal", "a pipeline of this connection can't be opened here"));
      }
      entries.push_back(json::object{
          {"id", pipeline.id},
          {"epoch", keys.epoch},
          {"sealedRead", sealed_b64(keys.read, *pipeline.read,
                                    object_context(pipeline.id, "pipeline", "read"))}});
    }
    // Makes the recipients follow from the very document sealed above, so that the list and the
    // grants can't disagree. The stored one may still be the old list.
    ShareOverrides with_this = overrides;
    with_this[id] = doc;
    const Recipients recipients =
        object_recipients(*core, *workspace, *policy, *object, with_this).value_or(Recipients{});
    auto granted = grant_object_keys(*core, *workspace, *object, recipients, keys.epoch, keys.read,
                                     keys.write);
    if (!granted) {
      co_return std::unexpected(granted.error());
    }
    for (auto& grant : granted->grants) {
      grants.push_back(std::move(grant));
    }
    remembered.emplace_back(id,
                            shared_to_entry(*workspace, keys.epoch, recipients, granted->devices));
    new_keys.push_back(std::move(keys));
  }
  // With nothing left to turn this counts as success, and no request is made.
  if (entries.empty()) {
    co_return Rpc<void>{};
  }
  json::object body{{"objects", std::move(entries)}, {"grants", std::move(grants)}};
  CloudRequest post{"POST", "/v1/workspaces/" + url_encode(workspace_id) + "/rekey",
                    json::value(std::move(body))};
  auto posted = co_await cloud_call_json(core, here, std::move(post));
  if (!posted) {
    co_return std::unexpected(posted.error());
  }
  // The keys are stored only now, so a refused request leaves the old ones and the memory
  // untouched. Both slots are kept here, for a tunnel too, although its write key is granted to
  // nobody.
  for (const NewKeys& keys : new_keys) {
    for (const auto& [slot, key] :
         {std::pair{"read", &keys.read}, std::pair{"write", &keys.write}}) {
      if (auto stored = store_key(*core, workspace_id, keys.id, slot, keys.epoch, *key); !stored) {
        co_return std::unexpected(stored.error());
      }
    }
  }
  for (auto& [id, entry] : remembered) {
    memory[id] = std::move(entry);
  }
  save_shared_to(*core, workspace_id, memory);
  // Comes after the new keys and the memory have been saved, so the push and the sync below start
  // from the new state.
  if (workspace->me.is_admin) {
    co_await push_recovery_blob(core, workspace_id);
  }
  (void)co_await team_sync(core, here, true);
  co_return Rpc<void>{};
}

// ---- the housekeeping ----

awaitable<void> share_reseal(std::shared_ptr<Core> core, RequestScope scope) {
  // One housekeeping run: decide for each owned object, send fresh grants, save the memory, then
  // turn the keys that need it. Problems end the run or skip a step with at most a log line, since
  // nobody is waiting for an answer.
  const std::string workspace_id = current_workspace_id(*core, scope);
  WorkspaceClaim claim = claim_sharing_run(workspace_id);
  if (!claim.held()) {
    co_return;
  }
  RequestScope here = scope.in_workspace(workspace_id);
  const auto workspace = current_workspace(*core, here);
  if (!workspace->team || workspace->me.member_id.empty()) {
    co_return;
  }
  auto policy = co_await verified_policy(core, workspace_id);
  if (!policy) {
    co_return;
  }
  auto memory = load_shared_to(*core, workspace_id);
  // Also holds owned objects that can't be read at the moment. They get no decision below, but
  // their memory survives the clean-up.
  std::set<std::string> mine;
  for (const WsObject& object : workspace->objects) {
    if (owns_shareable_object(*workspace, object)) {
      mine.insert(object.id);
    }
  }
  std::vector<std::pair<std::string, Decision>> regrants;
  std::vector<std::string> rotation;
  json::array notices;
  for (const WsObject& object : workspace->objects) {
    if (!mine.contains(object.id) || !object.read) {
      continue;
    }
    // Decisions for all objects are gathered before the first request, so an error here ends the
    // run with nothing sent or saved.
    auto decision = decide(*core, *workspace, *policy, object, memory);
    if (!decision) {
      spdlog::warn("sharing housekeeping: {}", decision.error().message);
      co_return;
    }
    if (decision->kind == Decision::Kind::rotate) {
      rotation.push_back(object.id);
      if (decision->notice) {
        notices.push_back(std::move(*decision->notice));
      }
    } else if (decision->kind == Decision::Kind::regrant) {
      regrants.emplace_back(object.id, std::move(*decision));
    }
  }
  // Each object's grants go out separately, and its entry is replaced only when they were
  // accepted. After a failure the old entry stays, so a later run sees the same difference and
  // tries again.
  for (auto& [id, decision] : regrants) {
    CloudRequest put{"PUT", "/v1/workspaces/" + url_encode(workspace_id) + "/keys",
                     json::value(json::object{{"grants", std::move(decision.grants)}})};
    auto sent = co_await cloud_call_json(core, here, std::move(put));
    if (sent) {
      memory[id] = std::move(decision.entry);
    } else {
      spdlog::warn("sealing {} to its recipients: {}", id, sent.error().message);
    }
  }
  // Forgets objects that are no longer this member's to share.
  std::erase_if(memory, [&](const auto& entry) { return !mine.contains(entry.first); });
  // Must come before the rotation: rekey_objects loads the memory from the store and saves its own
  // entries, and saving this copy afterwards would overwrite them.
  save_shared_to(*core, workspace_id, memory);
  if (!rotation.empty()) {
    auto rotated = co_await rekey_objects(core, here, std::move(rotation));
    // The owner hears of the loss only once the new keys are in place. If the rotation fails
    // before that, the notices are dropped and a later run can reach the same decision from the
    // unchanged memory.
    if (rotated) {
      note_rekey(*core, here, std::move(notices));
      forget_removal_if_turned(*core, workspace_id);
    } else {
      spdlog::warn("sharing housekeeping: {}", rotated.error().message);
    }
  }
}

// Registers the run with the workspace links; nothing here calls share_reseal directly.
void attach_share_housekeeping(WorkspaceLinks& links) {
  links.share_housekeeping.set(share_reseal);
}

// Grants for an object that has just been made, sealed to the owner's own devices only; other
// recipients get theirs through sharing or housekeeping. With two devices a connection gives up to
// four grants and a tunnel up to two.
Rpc<json::array> new_object_grants(Core& core, const RequestScope& scope,
                                   std::string_view workspace_id, std::string_view key_owner,
                                   std::string_view type, std::int64_t epoch) {
  const auto workspace = current_workspace(core, scope);
  std::vector<std::string_view> slots{"read"};
  if (type != "tunnel") {
    slots.push_back("write");
  }
  json::array grants;
  for (const auto& [device, public_key] :
       verified_devices_of(core, *workspace, workspace->me.member_id)) {
    for (std::string_view slot : slots) {
      // The keys are looked up under key_owner, so they must already be in the local store for
      // this epoch. A slot without a key is skipped and isn't an error, whereas a failed sealing
      // gives up the whole list.
      auto key = load_key(core, workspace_id, key_owner, slot, epoch);
      if (!key) {
        continue;
      }
      auto sealed =
          seal_to_device(core, workspace_id, key_owner, slot, epoch, device, public_key, *key);
      if (!sealed) {
        return std::unexpected(sealed.error());
      }
      grants.push_back(std::move(*sealed));
    }
  }
  return grants;
}

void attach_object_grants(WorkspaceLinks& links) {
  links.object_grants.set(new_object_grants);
}

} // namespace lanternix::core
