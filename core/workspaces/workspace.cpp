/*
 * Reads workspace records from JSON and writes them back. Each reader binds a local record's
 * fields to a RecordFields, runs it once and returns the record only if the whole read succeeded;
 * otherwise the error text goes up to the caller. Lists and access maps are built from the
 * single-element readers and stop at the first bad element. The writers mirror the readers key for
 * key and have no error path. apply_workspace_document sits on top and replaces the strict
 * failures with defaults, while the two small JSON helpers at the end work on any value.
 */
#include "core/workspaces/workspace.hpp"

#include "core/workspaces/fields.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Absent text becomes null instead of a missing key, so a written record has the same keys
// whatever it holds.
json::value opt_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The returned reader keeps a reference to `out`, so the map must live until the record has been
// read. `out` is assigned only after the whole map parsed; the returned text is an error, and none
// means success.
ValueRead read_access_map(AccessMap& out) {
  return [&out](const json::value& v) -> std::optional<std::string> {
    auto map = access_map_from_json(v);
    if (!map) {
      return map.error();
    }
    out = std::move(*map);
    return std::nullopt;
  };
}

// The first element that fails ends the read with its error and drops the elements before it; an
// empty array gives an empty list.
template <typename T, typename Read>
Decoded<std::vector<T>> list_of(const json::value& v, Read read) {
  if (!v.is_array()) {
    return std::unexpected(invalid_type_text(v, "a sequence"));
  }
  std::vector<T> out;
  for (const json::value& element : v.get_array()) {
    auto item = read(element);
    if (!item) {
      return std::unexpected(item.error());
    }
    out.push_back(std::move(*item));
  }
  return out;
}

} // namespace

// ---- access levels ----

Access parse_access(std::string_view text) {
  if (text == "read") {
    return Access::read;
  }
  if (text == "write") {
    return Access::write;
  }
  return Access::none;
}

// Compares the enumerators, so their declared order is the rule itself: write with read gives
// read, and none with anything gives none.
Access lesser(Access a, Access b) {
  return a < b ? a : b;
}

Decoded<Access> access_from_json(const json::value& value) {
  if (!value.is_string()) {
    return std::unexpected(invalid_type_text(value, "an access level"));
  }
  std::string_view text = value.get_string();
  // This check has to come before parse_access, which maps unknown text to none: "admin" is an
  // error here but would quietly read as no access there. The spelling must match exactly,
  // including case.
  if (text != "none" && text != "read" && text != "write") {
    return std::unexpected("unknown variant `" + std::string(text) +
                           "`, expected one of `none`, `read`, `write`");
  }
  return parse_access(text);
}

Decoded<AccessMap> access_map_from_json(const json::value& value) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type_text(value, "a map"));
  }
  AccessMap map;
  for (const auto& member : value.get_object()) {
    auto access = access_from_json(member.value());
    if (!access) {
      return std::unexpected(access.error());
    }
    map.insert_or_assign(std::string(member.key()), *access);
  }
  return map;
}

// The map is ordered, so the members come out sorted by id and equal maps give the same JSON.
json::object access_map_json(const AccessMap& map) {
  json::object out;
  for (const auto& [id, access] : map) {
    out[id] = access_label(access);
  }
  return out;
}

// ---- records ----

bool is_personal_id(std::string_view id) {
  // The colon is part of the prefix: "personal:42" matches, while "personal2" does not and makes
  // blank_workspace build a team record.
  return id == "personal" || id.starts_with("personal:");
}

Workspace default_personal_workspace() {
  Workspace workspace;
  workspace.id = "personal";
  workspace.name = "个人";
  // The role id must stay equal to the id of the role pushed on the next line, since that is the
  // only role this record has.
  workspace.me = Me{"me", "admin", true, "", ""};
  // The values are positional: id, name, builtin, can_export, access, version. A field added in
  // the middle of RoleRec would shift them. The access map stays empty, so this role lists no
  // environment.
  workspace.roles.push_back(RoleRec{"admin", "Admin", true, true, {}, 0});
  return workspace;
}

Workspace blank_workspace(std::string_view id) {
  Workspace workspace = default_personal_workspace();
  workspace.id = std::string(id);
  workspace.name.clear();
  workspace.me = Me{};
  workspace.roles.clear();
  workspace.team = !is_personal_id(id);
  return workspace;
}

// ---- JSON forms ----

Decoded<EnvRec> env_rec_from_json(const json::value& value) {
  EnvRec env;
  RecordFields fields("struct EnvRec");
  // These calls only bind JSON names to members of `env`; the values arrive in fields.read below,
  // so the record must stay in place until then. The other record readers work the same way.
  fields.text("id", env.id, true)
      .text("name", env.name, true)
      .flag("protected", env.is_protected)
      .flag("requireTls", env.require_tls)
      .text("aiPolicy", env.ai_policy)
      .signed_int("order", env.order)
      .signed_int("version", env.version);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return env;
}

Decoded<Me> me_from_json(const json::value& value) {
  Me me;
  RecordFields fields("struct Me");
  fields.text("memberId", me.member_id, true)
      .text("roleId", me.role_id, true)
      .flag("isAdmin", me.is_admin, true)
      .text("email", me.email, true)
      .text("userId", me.user_id, true);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return me;
}

json::object me_json(const Me& me) {
  return json::object{{"memberId", me.member_id},
                      {"roleId", me.role_id},
                      {"isAdmin", me.is_admin},
                      {"email", me.email},
                      {"userId", me.user_id}};
}

Decoded<RoleRec> role_rec_from_json(const json::value& value) {
  RoleRec role;
  RecordFields fields("struct RoleRec");
  fields.text("id", role.id, true)
      .text("name", role.name, true)
      .flag("builtin", role.builtin)
      .flag("export", role.can_export)
      .field("access", false, read_access_map(role.access))
      .signed_int("version", role.version);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return role;
}

// The keys must match those bound in role_rec_from_json. A role that no longer reads back costs a
// team workspace its whole role list, not just that role.
json::object role_rec_json(const RoleRec& role) {
  return json::object{{"id", role.id},
                      {"name", role.name},
                      {"builtin", role.builtin},
                      {"export", role.can_export},
                      {"access", access_map_json(role.access)},
                      {"version", role.version}};
}

namespace {

Decoded<DeviceRec> device_rec_from_json(const json::value& value) {
  DeviceRec device;
  RecordFields fields("struct DeviceRec");
  fields.text("id", device.id, true)
      .text("publicKey", device.public_key, true)
      .opt_text("label", device.label)
      .opt_text("attest", device.attest)
      .opt_signed_int("attestEpoch", device.attest_epoch)
      .opt_text("attestBy", device.attest_by)
      .opt_text("attestSig", device.attest_sig);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return device;
}

} // namespace

Decoded<std::vector<DeviceRec>> device_recs_from_json(const json::value& value) {
  return list_of<DeviceRec>(value, device_rec_from_json);
}

// Keeps the order of the devices. The epoch is tested for presence, not for its value, so an
// attestation at epoch 0 is written as 0 and a missing one as null.
json::array device_recs_json(const std::vector<DeviceRec>& devices) {
  json::array out;
  for (const DeviceRec& device : devices) {
    out.push_back(json::object{
        {"id", device.id},
        {"publicKey", device.public_key},
        {"label", opt_json(device.label)},
        {"attest", opt_json(device.attest)},
        {"attestEpoch", device.attest_epoch ? json::value(*device.attest_epoch) : nullptr},
        {"attestBy", opt_json(device.attest_by)},
        {"attestSig", opt_json(device.attest_sig)}});
  }
  return out;
}

Decoded<MemberRec> member_rec_from_json(const json::value& value) {
  MemberRec member;
  RecordFields fields("struct MemberRec");
  fields.text("id", member.id, true)
      .opt_text("userId", member.user_id)
      .text("email", member.email, true)
      .opt_text("name", member.name)
      .text("roleId", member.role_id, true)
      .text("status", member.status, true)
      .field("devices", false,
             [&member](const json::value& v) -> std::optional<std::string> {
               // The devices are moved into the member only once the whole list has read; one bad
               // device fails the member, and with it the list the member is in.
               auto devices = device_recs_from_json(v);
               if (!devices) {
                 return devices.error();
               }
               member.devices = std::move(*devices);
               return std::nullopt;
             })
      .opt_text("lastSeenAt", member.last_seen_at)
      .field("pairing", false, [&member](const json::value& v) -> std::optional<std::string> {
        // A JSON null must become an empty optional here. member_rec_json writes null for no
        // pairing, and an optional holding null would make the member unequal to the one that was
        // saved.
        member.pairing = v.is_null() ? std::nullopt : std::optional<json::value>(v);
        return std::nullopt;
      });
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return member;
}

json::object member_rec_json(const MemberRec& member) {
  return json::object{{"id", member.id},
                      {"userId", opt_json(member.user_id)},
                      {"email", member.email},
                      {"name", opt_json(member.name)},
                      {"roleId", member.role_id},
                      {"status", member.status},
                      {"devices", device_recs_json(member.devices)},
                      {"lastSeenAt", opt_json(member.last_seen_at)},
                      {"pairing", member.pairing ? *member.pairing : json::value(nullptr)}};
}

Decoded<TeamSettings> team_settings_from_json(const json::value& value) {
  TeamSettings settings;
  RecordFields fields("struct TeamSettings");
  fields.flag("audit", settings.audit, true)
      .signed_int("retentionDays", settings.retention_days, true)
      .unsigned_int("maxRows", settings.max_rows, true)
      .unsigned_int("maxExport", settings.max_export, true);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return settings;
}

json::object team_settings_json(const TeamSettings& settings) {
  return json::object{{"audit", settings.audit},
                      {"retentionDays", settings.retention_days},
                      {"maxRows", settings.max_rows},
                      {"maxExport", settings.max_export}};
}

Decoded<ObjMeta> obj_meta_from_json(const json::value& value) {
  ObjMeta meta;
  RecordFields fields("struct ObjMeta");
  fields.opt_text("owner", meta.owner)
      .opt_text("parent", meta.parent)
      .opt_text("share", meta.share)
      .field("shareAll", false,
             [&meta](const json::value& v) -> std::optional<std::string> {
               // Null is handled first because access_from_json refuses anything but a string. An
               // empty share_all and the level "none" stay distinct: the first is written back as
               // null, the second as "none".
               if (v.is_null()) {
                 meta.share_all.reset();
                 return std::nullopt;
               }
               auto access = access_from_json(v);
               if (!access) {
                 return access.error();
               }
               meta.share_all = *access;
               return std::nullopt;
             })
      .field("shares", false, read_access_map(meta.shares))
      .opt_text("sealedShares", meta.sealed_shares)
      .opt_text("transferFrom", meta.transfer_from)
      .opt_text("updatedBy", meta.updated_by);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return meta;
}

Decoded<ObjMeta> obj_meta_from_text(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  // The duplicate check needs the raw text, because the parsed object holds each key once: with
  // {"owner":"a","owner":"b"} one of the two values is already gone. It runs after the parse, so
  // malformed text reports the parser's message.
  if (auto twice = duplicate_top_level_key(text)) {
    return std::unexpected("duplicate field `" + *twice + "`");
  }
  return obj_meta_from_json(value);
}

json::object obj_meta_json(const ObjMeta& meta) {
  return json::object{
      {"owner", opt_json(meta.owner)},
      {"parent", opt_json(meta.parent)},
      {"share", opt_json(meta.share)},
      {"shareAll", meta.share_all ? json::value(access_label(*meta.share_all)) : nullptr},
      {"shares", access_map_json(meta.shares)},
      {"sealedShares", opt_json(meta.sealed_shares)},
      {"transferFrom", opt_json(meta.transfer_from)},
      {"updatedBy", opt_json(meta.updated_by)}};
}

// Leaves out id, team and version, which save_workspace writes to columns of their own, and the
// environments and objects, which load_workspace reads from their own tables. Saving the header
// therefore does not store a change to those lists.
json::object workspace_document_json(const Workspace& workspace) {
  json::array roles;
  for (const RoleRec& role : workspace.roles) {
    roles.push_back(role_rec_json(role));
  }
  json::array members;
  for (const MemberRec& member : workspace.members) {
    members.push_back(member_rec_json(member));
  }
  json::object out;
  out["name"] = workspace.name;
  out["me"] = me_json(workspace.me);
  out["roles"] = std::move(roles);
  out["members"] = std::move(members);
  out["settings"] = team_settings_json(workspace.settings);
  out["memberCountHint"] =
      workspace.member_count_hint ? json::value(*workspace.member_count_hint) : nullptr;
  out["teamId"] = opt_json(workspace.team_id);
  out["teamName"] = opt_json(workspace.team_name);
  return out;
}

namespace {

// Gives a reference into `document`, so the result is valid only as long as the document is. A
// missing key, or a document that is not an object, gives a null, which the strict readers then
// refuse like any other wrong type.
const json::value& member_or_null(const json::value& document, std::string_view key) {
  // Static, because the function returns a reference and a local null would be gone by the time
  // the caller looks at it.
  static const json::value null_value;
  if (!document.is_object()) {
    return null_value;
  }
  const json::value* found = document.get_object().if_contains(key);
  return found ? *found : null_value;
}

// Turns any error of list_of into an empty list: three members of which one does not read give no
// members, not two. A missing key ends the same way.
template <typename T, typename Read>
std::vector<T> all_or_nothing(const json::value& value, Read read) {
  auto list = list_of<T>(value, read);
  return list ? std::move(*list) : std::vector<T>{};
}

} // namespace

void apply_workspace_document(Workspace& workspace, const json::value& document) {
  // A name that is missing or not text leaves the record's present name, which after
  // default_personal_workspace is the Personal one.
  if (const json::value& name = member_or_null(document, "name"); name.is_string()) {
    workspace.name = name.get_string();
  }
  // A Personal record stops here and keeps its own member, role and settings whatever the document
  // says, so the caller must have set the team flag before this call.
  if (!workspace.team) {
    return;
  }
  // The fallback is a member without admin rights and without a user id, which workspace_is_mine
  // matches to no signed-in account.
  workspace.me = me_from_json(member_or_null(document, "me")).value_or(Me{});
  workspace.roles = all_or_nothing<RoleRec>(member_or_null(document, "roles"), role_rec_from_json);
  workspace.members =
      all_or_nothing<MemberRec>(member_or_null(document, "members"), member_rec_from_json);
  // Settings that do not read are replaced as a whole by the defaults (audit off, 90, 10000,
  // 100000); values that did read are not mixed in.
  workspace.settings =
      team_settings_from_json(member_or_null(document, "settings")).value_or(TeamSettings{});
  const json::value& hint = member_or_null(document, "memberCountHint");
  // Both integer kinds occur: the parser stores 12 as a signed integer and uses the unsigned kind
  // only above the signed range, while a document built by workspace_document_json holds an
  // unsigned one. A negative number, a fraction or text clears the hint.
  if (hint.is_uint64()) {
    workspace.member_count_hint = hint.get_uint64();
  } else if (hint.is_int64() && hint.get_int64() >= 0) {
    workspace.member_count_hint = static_cast<std::uint64_t>(hint.get_int64());
  } else {
    workspace.member_count_hint.reset();
  }
  workspace.team_id = json_text_member(document, "teamId");
  workspace.team_name = json_text_member(document, "teamName");
}

// ---- small JSON helpers ----

void json_merge_into(json::value& target, json::value extra) {
  // Merges the top level only: merging {"a":{"y":2}} into {"a":{"x":1}} leaves {"a":{"y":2}},
  // because the inner object is replaced whole. `extra` is taken by value so that its members can
  // be moved out.
  if (!target.is_object() || !extra.is_object()) {
    return;
  }
  json::object& into = target.get_object();
  for (auto& member : extra.get_object()) {
    into[member.key()] = std::move(member.value());
  }
}

// The result is a copy that may outlive `value`. Empty text is returned as empty text; only a
// missing or non-text member gives none.
std::optional<std::string> json_text_member(const json::value& value, std::string_view key) {
  const json::value& member = member_or_null(value, key);
  if (!member.is_string()) {
    return std::nullopt;
  }
  return std::string(member.get_string());
}

} // namespace lanternix::core
