/*
 * Turns JSON text into policy records and back, works out a member's access, and makes and checks
 * the HMAC of a signed policy. Reading takes two passes in `parse_strict`: a scan that notes
 * repeated keys by their path, then the real parse; the struct readers consult both results and
 * hand the first problem back as text. A `Parsed` must outlive the `StructReader` opened on it,
 * since the reader holds references into it. Reading a `Signed` does not check its mac; that is
 * left to `verify_signed`, which needs the doc text exactly as it was read.
 */
#include "core/store/signed.hpp"

#include "core/store/kv.hpp"
#include "core/store/record_reader.hpp"
#include "seal/key_text.hpp"
#include "seal/macs.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <set>
#include <vector>

namespace lanternix::core {

namespace json = boost::json;

namespace {

// ---- duplicate members ----

// Boost.JSON keeps the last of two equal keys, so duplicates are found by a pass of our own over
// the text: each object is named by the keys on the way to it.
using Path = std::vector<std::string>;
using Duplicates = std::set<std::pair<Path, std::string>>;

// Parser handler that builds no values and only notes repeated keys. `frames_` holds the
// containers open at the moment and `path_` the way to the innermost one. For
// {"doc":{"roles":{},"roles":{}}} it records the path ["doc"] with the key "roles". The callbacks
// return true and set no error, so only the parser itself can stop the scan.
class DuplicateScan {
public:
  // `basic_parser` requires these four limits of its handler; the largest size_t leaves the scan
  // without a bound of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Duplicates found;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    enter();
    frames_.push_back(Frame{true, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return leave(); }
  bool on_array_begin(boost::system::error_code&) {
    enter();
    frames_.push_back(Frame{false, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return leave(); }
  // A key may arrive in several pieces, which are gathered in `key_` until `on_key` brings the
  // last one.
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    key_.append(part.data(), part.size());
    Frame& frame = frames_.back();
    // The insert answers false when this object already had the key. A key given three times still
    // leaves one entry, as `found` is a set.
    if (!frame.keys.insert(key_).second) {
      found.emplace(path_, key_);
    }
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return scalar(); }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(uint64_t, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
  // One open container. `keys` is filled for objects only, and `object` tells `enter` whether
  // `key_` names the step down.
  struct Frame {
    bool object;
    std::set<std::string> keys;
  };

  // A container value begins: its path is the parent's plus the key it sits under.
  void enter() {
    // The outermost container has no parent, so its path stays empty. Array elements have no key
    // and share the step "[]".
    if (!frames_.empty()) {
      path_.push_back(frames_.back().object ? key_ : std::string("[]"));
    }
    // The key now lives on in `path_`; the first key inside the new container must start from
    // empty text.
    key_.clear();
  }
  // Undoes `enter`. The frame is popped first, because what remains then tells whether `enter` had
  // added a step to the path: it adds none for the outermost container.
  bool leave() {
    frames_.pop_back();
    if (!frames_.empty()) {
      path_.pop_back();
    }
    key_.clear();
    return true;
  }
  // A plain value ends its member, so the key is dropped before the next one is appended;
  // otherwise "a" followed by "b" in one object would be gathered as "ab".
  bool scalar() {
    key_.clear();
    return true;
  }

  std::vector<Frame> frames_;
  Path path_;
  std::string key_;
};

struct Parsed {
  json::value value;
  Duplicates duplicates;
};

std::expected<Parsed, std::string> parse_strict(std::string_view text) {
  json::basic_parser<DuplicateScan> scanner{json::parse_options{}};
  boost::system::error_code ec;
  // False says that no more text follows, so a document cut short fails here already. Text after
  // the first complete value does not fail this call; `json::parse` below rejects it.
  scanner.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  Parsed parsed{json::parse(text, ec), std::move(scanner.handler().found)};
  if (ec) {
    return std::unexpected(ec.message());
  }
  return parsed;
}

// ---- typed reading ----

std::string invalid_type(const json::value& value, std::string_view expected) {
  return "invalid type: " + json_kind_text(value) + ", expected " + std::string(expected);
}

// One struct being read: its members by name, with the duplicates found at its path.
class StructReader {
public:
  StructReader(const json::object& object, const Duplicates& duplicates, Path path)
      : object_(object), duplicates_(duplicates), path_(std::move(path)) {}

  // Duplicates are looked up before the value, since the parsed object shows just one of the
  // repeated members. The pointer handed back is valid only as long as the parsed value.
  std::expected<const json::value*, std::string> member(std::string_view name) const {
    if (duplicates_.contains({path_, std::string(name)})) {
      return std::unexpected("duplicate field `" + std::string(name) + "`");
    }
    const json::value* found = object_.if_contains(name);
    if (!found) {
      return std::unexpected("missing field `" + std::string(name) + "`");
    }
    return found;
  }
  // The path under which the scan filed the object held by that member; pass it on when opening
  // the nested struct, or its duplicates are not found.
  Path child(std::string_view name) const {
    Path path = path_;
    path.emplace_back(name);
    return path;
  }
  // Null when the member is absent.
  std::expected<const json::value*, std::string> optional_member(std::string_view name) const {
    // Only absence is excused: a member that is present goes through `member`, so a repeated one
    // still fails.
    if (!object_.contains(name)) {
      return nullptr;
    }
    return member(name);
  }
  const Duplicates& duplicates() const { return duplicates_; }

private:
  const json::object& object_;
  const Duplicates& duplicates_;
  Path path_;
};

// Fetches a required member and converts it in one step. The result type is the one `read`
// returns, and an error from either half reaches the caller unchanged.
template <typename Read>
auto read_member(const StructReader& reader, std::string_view name, Read read)
    -> decltype(read(json::value())) {
  auto value = reader.member(name);
  if (!value) {
    return std::unexpected(value.error());
  }
  return read(**value);
}

std::expected<bool, std::string> read_bool(const json::value& value) {
  if (!value.is_bool()) {
    return std::unexpected(invalid_type(value, "a boolean"));
  }
  return value.get_bool();
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds are
// accepted: 7 arrives as int64, 9223372036854775808 as uint64. A negative number is an invalid
// value, while 1.0 is a double and so an invalid type.
std::expected<uint64_t, std::string> read_u64(const json::value& value) {
  if (value.is_uint64()) {
    return value.get_uint64();
  }
  if (value.is_int64()) {
    if (value.get_int64() < 0) {
      return std::unexpected("invalid value: integer `" + std::to_string(value.get_int64()) +
                             "`, expected u64");
    }
    return static_cast<uint64_t>(value.get_int64());
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::string, std::string> read_string(const json::value& value) {
  if (!value.is_string()) {
    return std::unexpected(invalid_type(value, "a string"));
  }
  return std::string(value.get_string());
}

std::expected<Access, std::string> read_access(const json::value& value) {
  if (!value.is_string()) {
    return std::unexpected(invalid_type(value, "enum Access"));
  }
  std::string_view text = value.get_string();
  // Compares with the labels `policy_doc_json` writes, so both directions stay in step. The match
  // is exact: "Read" is an unknown variant.
  for (Access access : {Access::none, Access::read, Access::write}) {
    if (text == access_label(access)) {
      return access;
    }
  }
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `none`, `read`, `write`");
}

// Reads an object whose keys are data, not fixed member names. It does not consult the duplicates:
// of a key given twice, the value Boost.JSON kept is used. The first element that fails ends the
// reading, and no partial map is returned.
template <typename T, typename Read>
std::expected<std::map<std::string, T>, std::string> read_map(const json::value& value, Read read) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, "a map"));
  }
  std::map<std::string, T> map;
  for (const auto& [key, element] : value.get_object()) {
    auto item = read(std::string(key), element);
    if (!item) {
      return std::unexpected(item.error());
    }
    map.insert_or_assign(std::string(key), std::move(*item));
  }
  return map;
}

// `name` only appears in the error text. The reader refers to `value` and `duplicates`, so both
// must stay alive while it is used.
std::expected<StructReader, std::string> open_struct(const json::value& value,
                                                     const Duplicates& duplicates, Path path,
                                                     std::string_view name) {
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, "struct " + std::string(name)));
  }
  return StructReader(value.get_object(), duplicates, std::move(path));
}

// `path` must be the role's full path from the root, such as ["doc","roles","admin"] inside a
// `Trusted`, because the duplicates cover the whole text.
std::expected<PolicyRole, std::string> read_role(const json::value& value,
                                                 const Duplicates& duplicates, Path path) {
  auto reader = open_struct(value, duplicates, std::move(path), "PolicyRole");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  PolicyRole role;
  auto builtin = read_member(*reader, "builtin", read_bool);
  if (!builtin) {
    return std::unexpected(builtin.error());
  }
  auto export_data = read_member(*reader, "export", read_bool);
  if (!export_data) {
    return std::unexpected(export_data.error());
  }
  auto access = reader->member("access");
  if (!access) {
    return std::unexpected(access.error());
  }
  role.builtin = *builtin;
  role.export_data = *export_data;
  // The member is required but may be null. Null leaves `role.access` unset, which `member_access`
  // treats as no access unless the role is builtin.
  if (!(*access)->is_null()) {
    auto map = read_map<Access>(
        **access, [](const std::string&, const json::value& v) { return read_access(v); });
    if (!map) {
      return std::unexpected(map.error());
    }
    role.access = std::move(*map);
  }
  return role;
}

// Shared by `read_trusted`, where the policy sits under "doc", and `read_policy_doc`, where it is
// the root; `path` carries that difference. A member's role id is not checked against the roles
// here, so `member_access` has to cope with an unknown one.
std::expected<PolicyDoc, std::string> read_doc(const json::value& value,
                                               const Duplicates& duplicates, Path path) {
  auto reader = open_struct(value, duplicates, path, "PolicyDoc");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto roles_value = reader->member("roles");
  if (!roles_value) {
    return std::unexpected(roles_value.error());
  }
  Path roles_path = reader->child("roles");
  auto roles =
      read_map<PolicyRole>(**roles_value, [&](const std::string& id, const json::value& v) {
        // Each role gets its own copy of the path with its id added, so one role's step does not
        // leak into the next.
        Path role_path = roles_path;
        role_path.push_back(id);
        return read_role(v, duplicates, std::move(role_path));
      });
  if (!roles) {
    return std::unexpected(roles.error());
  }
  auto members_value = reader->member("members");
  if (!members_value) {
    return std::unexpected(members_value.error());
  }
  auto members = read_map<std::string>(
      **members_value, [](const std::string&, const json::value& v) { return read_string(v); });
  if (!members) {
    return std::unexpected(members.error());
  }
  return PolicyDoc{std::move(*roles), std::move(*members)};
}

// ---- signature ----

std::optional<seal::Tag> signature(std::span<const unsigned char> master_key,
                                   std::string_view workspace_id, uint64_t epoch,
                                   std::string_view doc) {
  // The length is checked before the `KeyView` is built, as the view is given a bare pointer and
  // would otherwise claim bytes the span does not have.
  if (master_key.size() != seal::key_size) {
    return std::nullopt;
  }
  seal::HmacSha256 mac = seal::policy_mac_key(seal::KeyView(master_key.data(), seal::key_size));
  // Workspace, epoch and doc text all go into the message. The doc is taken as bytes, so even a
  // change of white space in the JSON gives another signature.
  mac.update(seal::policy_mac_message(workspace_id, epoch, seal::text_bytes(doc)));
  return mac.finish();
}

} // namespace

// These words are also the stored JSON form, read back by `read_access`; changing one makes
// existing documents unreadable. A value outside the enum falls through to "none", the least
// access.
std::string_view access_label(Access access) {
  switch (access) {
  case Access::read:
    return "read";
  case Access::write:
    return "write";
  case Access::none:
    break;
  }
  return "none";
}

// Goes from member id to role id, from there to the role, and then to its entry for the
// environment; a gap at any step ends in none.
Access member_access(const PolicyDoc& doc, std::string_view member_id, std::string_view env_id) {
  auto member = doc.members.find(std::string(member_id));
  if (member == doc.members.end()) {
    return Access::none;
  }
  auto role = doc.roles.find(member->second);
  if (role == doc.roles.end()) {
    return Access::none;
  }
  // Tested before the access map, so a builtin role whose map says "read" for an environment still
  // gets write.
  if (role->second.builtin) {
    return Access::write;
  }
  if (!role->second.access) {
    return Access::none;
  }
  auto entry = role->second.access->find(std::string(env_id));
  return entry == role->second.access->end() ? Access::none : entry->second;
}

// Members are read in a fixed order, so of several problems the earliest in the order epoch, doc,
// mac, sig is reported. The doc stays text and its content is not examined; `read_policy_doc` does
// that.
std::expected<Signed, std::string> read_signed(std::string_view json_text) {
  auto parsed = parse_strict(json_text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto reader = open_struct(parsed->value, parsed->duplicates, {}, "Signed");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto epoch = read_member(*reader, "epoch", read_u64);
  if (!epoch) {
    return std::unexpected(epoch.error());
  }
  auto doc = read_member(*reader, "doc", read_string);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  auto mac = read_member(*reader, "mac", read_string);
  if (!mac) {
    return std::unexpected(mac.error());
  }
  Signed read{*epoch, std::move(*doc), std::move(*mac), std::nullopt};
  auto sig = reader->optional_member("sig");
  if (!sig) {
    return std::unexpected(sig.error());
  }
  // An absent sig and a null one both read as no signature; another kind of value than a string is
  // an error.
  if (*sig != nullptr && !(*sig)->is_null()) {
    auto text = read_string(**sig);
    if (!text) {
      return std::unexpected(text.error());
    }
    read.sig = std::move(*text);
  }
  return read;
}

// Unlike in `Signed`, the doc is a nested object here, so it is read in place and its path starts
// with "doc".
std::expected<Trusted, std::string> read_trusted(std::string_view json_text) {
  auto parsed = parse_strict(json_text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  auto reader = open_struct(parsed->value, parsed->duplicates, {}, "Trusted");
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto epoch = read_member(*reader, "epoch", read_u64);
  if (!epoch) {
    return std::unexpected(epoch.error());
  }
  auto doc_value = reader->member("doc");
  if (!doc_value) {
    return std::unexpected(doc_value.error());
  }
  auto doc = read_doc(**doc_value, parsed->duplicates, reader->child("doc"));
  if (!doc) {
    return std::unexpected(doc.error());
  }
  return Trusted{*epoch, std::move(*doc)};
}

std::expected<PolicyDoc, std::string> read_policy_doc(std::string_view json_text) {
  auto parsed = parse_strict(json_text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return read_doc(parsed->value, parsed->duplicates, {});
}

// The doc is stored as a JSON string, not as an object, so its exact bytes survive the round trip
// and the mac still matches.
json::object signed_json(const Signed& document) {
  json::object out;
  out["epoch"] = document.epoch;
  out["doc"] = document.doc;
  out["mac"] = document.mac;
  // Left out rather than written as null; `read_signed` accepts either.
  if (document.sig) {
    out["sig"] = *document.sig;
  }
  return out;
}

// The maps iterate in key order and the members are added in a fixed order, so equal documents
// give equal JSON.
json::object policy_doc_json(const PolicyDoc& doc) {
  json::object roles;
  for (const auto& [id, role] : doc.roles) {
    json::object entry;
    entry["builtin"] = role.builtin;
    entry["export"] = role.export_data;
    if (role.access) {
      json::object access;
      for (const auto& [env, level] : *role.access) {
        access[env] = access_label(level);
      }
      entry["access"] = std::move(access);
    } else {
      // Written as null, not left out, because `read_role` fails when "access" is missing.
      entry["access"] = nullptr;
    }
    roles[id] = std::move(entry);
  }
  json::object members;
  for (const auto& [member, role] : doc.members) {
    members[member] = role;
  }
  json::object out;
  out["roles"] = std::move(roles);
  out["members"] = std::move(members);
  return out;
}

json::object trusted_json(const Trusted& document) {
  json::object out;
  out["epoch"] = document.epoch;
  out["doc"] = policy_doc_json(document.doc);
  return out;
}

// The reason for an empty result is lost here, so a caller cannot take it as proof that the key
// was never set. A document that is returned has been parsed, not verified.
std::optional<Signed> kv_signed(Store& store, std::string_view key) {
  auto text = kv_text(store, key);
  if (!text) {
    return std::nullopt;
  }
  auto document = read_signed(*text);
  if (!document) {
    return std::nullopt;
  }
  return std::move(*document);
}

Rpc<void> kv_set_signed(Store& store, std::string_view key, const Signed& document) {
  return kv_set_value(store, key, signed_json(document));
}

// Gives the text to put in `Signed::mac`; `verify_signed` computes the same signature and accepts
// this form.
std::optional<std::string> policy_mac(std::span<const unsigned char> master_key,
                                      std::string_view workspace_id, uint64_t epoch,
                                      std::string_view doc) {
  auto mac = signature(master_key, workspace_id, epoch, doc);
  if (!mac) {
    return std::nullopt;
  }
  return seal::b64url_encode_key(*mac);
}

// Recomputes the signature from the document's own epoch and doc. A master key of the wrong length
// yields no signature, and so false. The epoch is only an input here and is not compared with any
// other.
bool verify_signed(std::span<const unsigned char> master_key, std::string_view workspace_id,
                   const Signed& document) {
  auto expected = signature(master_key, workspace_id, document.epoch, document.doc);
  return expected && seal::tag_matches(document.mac, *expected);
}

} // namespace lanternix::core
