/*
 * Compares saved connection and tunnel settings and tells whether stored secrets would remain in
 * use. The two same_ functions compare where secrets go, and the keeps_stored_secret overloads
 * tell whether a request leaves an old secret in place. All are plain tests on their arguments,
 * with no state.
 */
#include "core/workspaces/secret_targets.hpp"

#include "core/params.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

// A stored secret stays unless the request gives its key a text.
bool kept(const std::optional<std::string>& stored, const json::value& secrets,
          std::string_view key) {
  // A missing key or a null keeps the stored secret; "" is a text too and so does not.
  return stored.has_value() && !param(secrets, key).is_string();
}

} // namespace

bool same_conn_endpoint(const ConnBody& a, const ConnBody& b) {
  // Only the tunnel's id is compared; a changed host inside the same tunnel shows up in
  // same_tunnel_account.
  return a.kind == b.kind && a.host == b.host && a.port == b.port && a.tunnel_id == b.tunnel_id &&
         a.tls == b.tls && a.pinned_cert == b.pinned_cert && a.options == b.options;
}

bool same_tunnel_account(const TunnelBody& a, const TunnelBody& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.host_key == b.host_key;
}

bool keeps_stored_secret(const ConnBody& body, const ConnWrite& write, const json::value& secrets) {
  return (!body.soft_read_only && kept(body.read_password, secrets, "readPassword")) ||
         kept(write.write_password, secrets, "writePassword") ||
         kept(body.es_api_key, secrets, "esApiKey");
}

bool keeps_stored_secret(const TunnelBody& body, const json::value& secrets) {
  return kept(body.password, secrets, "password") ||
         kept(body.private_key, secrets, "privateKey") ||
         kept(body.passphrase, secrets, "passphrase");
}

bool holds_stored_secret(const WsObject& connection) {
  if (connection.type != "connection") {
    return false;
  }
  // Each body is tried separately, as either may be absent. One that doesn't parse counts as
  // holding nothing.
  if (connection.read) {
    if (auto body = conn_body_from_json(*connection.read);
        body && (body->read_password || body->es_api_key)) {
      return true;
    }
  }
  if (connection.write) {
    if (auto write = conn_write_from_json(*connection.write); write && write->write_password) {
      return true;
    }
  }
  return false;
}

} // namespace lanternix::core
