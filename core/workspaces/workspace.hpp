// core/workspaces/: workspaces as records and as request methods: the records and their JSON forms,
// the registry of loaded workspaces, environments, saved objects with their sealed bodies, the
// tree, moving and copying, removal and percent-encoding. It uses core/store and the seal library;
// the cloud and the families that keep state per workspace attach through links.hpp.
//
// The records a workspace is made of, and their JSON forms: the `Workspace` itself with the
// current member (`Me`), its environments (`EnvRec`), roles (`RoleRec`), members (`MemberRec`
// with their `DeviceRec`), its `TeamSettings` and its objects (`WsObject`, with the plain
// `ObjMeta` beside the opened bodies).
//
// Each record has one JSON form wherever it travels (the store, sealed bodies, the cloud), read
// and written by the rules of fields.hpp. The workspace document (the header row's `data`) is
// read key by key with a fallback for each key, so a document that is JSON always loads.
#pragma once

#include "core/store/record_reader.hpp"
#include "core/store/records.hpp"
#include "core/store/signed.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// ---- access levels ----

// `Access` (store/signed.hpp, shared with the role policies) is ordered none < read < write; the
// lesser of two is what a member gets through both. `access_label` names a level.

// "read" and "write" name their levels; every other text is none.
Access parse_access(std::string_view text);
Access lesser(Access a, Access b);
// The strict reader of an `Access` in a record: "unknown variant `{}`, expected ...".
Decoded<Access> access_from_json(const boost::json::value& value);

using AccessMap = std::map<std::string, Access>; // ordered by environment or member id

Decoded<AccessMap> access_map_from_json(const boost::json::value& value);
boost::json::object access_map_json(const AccessMap& map);

// ---- records ----

struct Me {
  std::string member_id;
  std::string role_id;
  bool is_admin = false;
  std::string email;
  std::string user_id; // the account the workspace was loaded for

  bool operator==(const Me&) const = default;
};

struct RoleRec {
  std::string id;
  std::string name;
  bool builtin = false;
  bool can_export = false; // JSON `export`
  AccessMap access;        // per environment id
  std::int64_t version = 0;

  bool operator==(const RoleRec&) const = default;
};

struct DeviceRec {
  std::string id;
  std::string public_key; // X25519, unpadded base64url
  std::optional<std::string> label;
  std::optional<std::string> attest;
  std::optional<std::int64_t> attest_epoch;
  // The attestation signed by a device of the team: the signer's public key and its signature.
  std::optional<std::string> attest_by;
  std::optional<std::string> attest_sig;

  bool operator==(const DeviceRec&) const = default;
};

struct MemberRec {
  std::string id;
  std::optional<std::string> user_id;
  std::string email;
  std::optional<std::string> name;
  std::string role_id;
  std::string status; // "active" once the member has joined
  std::vector<DeviceRec> devices;
  std::optional<std::string> last_seen_at;
  std::optional<boost::json::value> pairing; // kept as the cloud sent it

  bool operator==(const MemberRec&) const = default;
};

struct TeamSettings {
  bool audit = false;
  std::int64_t retention_days = 90;
  std::uint64_t max_rows = 10000;
  std::uint64_t max_export = 100000;

  bool operator==(const TeamSettings&) const = default;
};

struct ObjMeta {
  std::optional<std::string> owner;  // member id of the owner
  std::optional<std::string> parent; // a pipeline's connection, a connection's tunnel
  std::optional<std::string> share;  // the current member's level through sharing
  std::optional<Access> share_all;
  AccessMap shares; // per member id
  std::optional<std::string> sealed_shares;
  std::optional<std::string> transfer_from;
  std::optional<std::string> updated_by;

  bool operator==(const ObjMeta&) const = default;
};

struct WsObject {
  std::string id;
  std::string env_id;
  std::string type; // "connection", "tunnel" or "pipeline"
  std::string updated_at;
  ObjMeta meta;
  std::optional<boost::json::value> read;  // opened read body; none when it did not open
  std::optional<boost::json::value> write; // opened write body; none when absent or closed
  std::int64_t epoch = 0;
  std::int64_t version = 0;
};

struct Workspace {
  std::string id;
  std::string name;
  bool team = false;
  std::int64_t version = 0;
  Me me;
  std::vector<EnvRec> envs; // ascending order, then name
  std::vector<RoleRec> roles;
  std::vector<MemberRec> members;
  std::vector<WsObject> objects;
  TeamSettings settings;
  std::optional<std::string> team_id;
  std::optional<std::string> team_name;
  std::optional<std::uint64_t> member_count_hint;
};

// Exactly "personal", or "personal:" followed by an account's user id (possibly empty).
bool is_personal_id(std::string_view id);

// The Personal record every load starts from: id "personal", name "个人", member "me" with the
// built-in Admin role, the default settings.
Workspace default_personal_workspace();

// What the registry keeps for an id that cannot be loaded: no name, an empty member without a
// role, a team record unless the id is a Personal one.
Workspace blank_workspace(std::string_view id);

// ---- JSON forms ----

Decoded<EnvRec> env_rec_from_json(const boost::json::value& value);
Decoded<Me> me_from_json(const boost::json::value& value);
boost::json::object me_json(const Me& me);
Decoded<RoleRec> role_rec_from_json(const boost::json::value& value);
boost::json::object role_rec_json(const RoleRec& role);
Decoded<std::vector<DeviceRec>> device_recs_from_json(const boost::json::value& value);
boost::json::array device_recs_json(const std::vector<DeviceRec>& devices);
Decoded<MemberRec> member_rec_from_json(const boost::json::value& value);
boost::json::object member_rec_json(const MemberRec& member);
Decoded<TeamSettings> team_settings_from_json(const boost::json::value& value);
boost::json::object team_settings_json(const TeamSettings& settings);

// `ObjMeta` is read straight from its stored text, where a key given twice fails
// ("duplicate field `{}`").
Decoded<ObjMeta> obj_meta_from_text(std::string_view text);
Decoded<ObjMeta> obj_meta_from_json(const boost::json::value& value);
boost::json::object obj_meta_json(const ObjMeta& meta);

// The header document: name, me, roles, members, settings, memberCountHint, teamId, teamName.
boost::json::object workspace_document_json(const Workspace& workspace);
// Applies a parsed document to a record that holds the row's id, team flag and version: a
// Personal record takes only the name; a team record every key, each with its own fallback.
void apply_workspace_document(Workspace& workspace, const boost::json::value& document);

// ---- small JSON helpers ----

// Puts every member of `extra` into `target` (existing keys keep their place); nothing happens
// unless both are objects.
void json_merge_into(boost::json::value& target, boost::json::value extra);

// The member's text, or none.
std::optional<std::string> json_text_member(const boost::json::value& value, std::string_view key);

} // namespace lanternix::core
