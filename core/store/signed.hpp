// Role-policy documents of team workspaces kept in kv: the copy the cloud signed (`Signed`,
// `policysrv:{ws}`) and the copy this computer confirmed (`Trusted`, `policy:{ws}`), their JSON
// forms, and the signature that binds a policy to its workspace and epoch.
//
// Reading is strict as the documents demand: a missing member fails with "missing field `{}`", a
// member given twice with "duplicate field `{}`", an access other than none/read/write with
// "unknown variant `{}`, expected {}"; other members are ignored. Maps keep their keys sorted.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/store.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lanternix::core {

// ---- records ----

enum class Access { none, read, write };

// "none", "read" or "write".
std::string_view access_label(Access access);

struct PolicyRole {
  bool builtin = false;     // write access to every environment
  bool export_data = false; // "export": the role may export data
  // Environment id to access; an absent environment (or a null map) is none.
  std::optional<std::map<std::string, Access>> access;
};

struct PolicyDoc {
  std::map<std::string, PolicyRole> roles;    // role id to role
  std::map<std::string, std::string> members; // member id to role id
};

// Write for a builtin role, else the role's entry, else none; an unknown member or role is none.
Access member_access(const PolicyDoc& doc, std::string_view member_id, std::string_view env_id);

struct Signed {
  uint64_t epoch = 0; // raised by the cloud with each new policy
  std::string doc;    // the `PolicyDoc` as JSON text, byte for byte as signed
  std::string mac;    // Base64 of the 32-byte signature
  // URL-safe Base64 of the Ed25519 signature a member's computer checks; absent in documents
  // signed before members could check them.
  std::optional<std::string> sig;
};

struct Trusted {
  uint64_t epoch = 0;
  PolicyDoc doc;
};

// ---- JSON forms ----

std::expected<Signed, std::string> read_signed(std::string_view json_text);
std::expected<Trusted, std::string> read_trusted(std::string_view json_text);
std::expected<PolicyDoc, std::string> read_policy_doc(std::string_view json_text);

// {"epoch", "doc", "mac"} in that order, then "sig" when there is one.
boost::json::object signed_json(const Signed& document);
// {"roles": {id: {"builtin", "export", "access"}}, "members": {id: role id}} in that order.
boost::json::object policy_doc_json(const PolicyDoc& doc);
// {"epoch", "doc"} with the doc as an object.
boost::json::object trusted_json(const Trusted& document);

// ---- kv ----

// Nothing when the key is missing, the store fails or the value does not read as `Signed`.
std::optional<Signed> kv_signed(Store& store, std::string_view key);
Rpc<void> kv_set_signed(Store& store, std::string_view key, const Signed& document);

// ---- signature ----

// URL-safe unpadded Base64 of the signature of `doc` at `epoch` for the workspace, under a key
// derived from the workspace's 32-byte master key. Nothing when the key is not 32 bytes.
std::optional<std::string> policy_mac(std::span<const unsigned char> master_key,
                                      std::string_view workspace_id, uint64_t epoch,
                                      std::string_view doc);

// True only when the mac (either Base64 alphabet, padding optional) is the signature of the
// document's epoch and doc for that workspace; compared over all 32 bytes.
bool verify_signed(std::span<const unsigned char> master_key, std::string_view workspace_id,
                   const Signed& document);

} // namespace lanternix::core
