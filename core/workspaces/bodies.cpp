/*
 * Converts connection bodies, write accounts and tunnel bodies between their structs and JSON, and
 * derives the two smaller objects that say where a connection or a tunnel leads. Each reader ties
 * the members of a default-built struct to key names in a `RecordFields`, then makes one `read`
 * call; if that fails, only the error goes back and the half-filled struct is dropped. Each writer
 * repeats the keys of its reader, so a key changed on one side must change on the other. No state
 * is kept between calls.
 */
#include "core/workspaces/bodies.hpp"

#include "core/workspaces/fields.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Writes an absent string as an explicit null, while a present but empty one stays "", so the two
// can still be told apart in the output.
json::value opt_json(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

} // namespace

Decoded<ConnBody> conn_body_from_json(const json::value& value) {
  ConnBody body;
  RecordFields fields("struct ConnBody");
  // The chain only notes where each key goes, because the JSON value first comes in with `read`.
  // It refers to members of `body`, so `body` has to live at least as long as `fields`.
  fields.text("name", body.name, true)
      .text("kind", body.kind, true)
      .text("host", body.host, true)
      .port("port", body.port, true)
      .opt_text("database", body.database)
      .opt_text("tunnelId", body.tunnel_id)
      .text("tls", body.tls)
      .any("options", body.options)
      .opt_text("readUser", body.read_user)
      .opt_text("readPassword", body.read_password)
      .flag("softReadOnly", body.soft_read_only)
      .opt_text("writeUser", body.write_user)
      .flag("hasWritePassword", body.has_write_password)
      .opt_text("pinnedCert", body.pinned_cert)
      .opt_text("esApiKey", body.es_api_key);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return body;
}

json::object conn_body_json(const ConnBody& body) {
  json::object out;
  out["name"] = body.name;
  out["kind"] = body.kind;
  out["host"] = body.host;
  out["port"] = body.port;
  out["database"] = opt_json(body.database);
  out["tunnelId"] = opt_json(body.tunnel_id);
  out["tls"] = body.tls;
  out["options"] = body.options;
  out["readUser"] = opt_json(body.read_user);
  out["readPassword"] = opt_json(body.read_password);
  out["softReadOnly"] = body.soft_read_only;
  out["writeUser"] = opt_json(body.write_user);
  // Only the flag is written: the write password belongs to `ConnWrite` and must not slip into
  // this object.
  out["hasWritePassword"] = body.has_write_password;
  out["pinnedCert"] = opt_json(body.pinned_cert);
  out["esApiKey"] = opt_json(body.es_api_key);
  return out;
}

// Leaves out the name, the accounts and the passwords, so a renamed connection gives an equal
// object, while a move from port 5432 to 5433 gives a different one.
json::object conn_target_json(const ConnBody& body) {
  json::object out;
  out["host"] = body.host;
  out["port"] = body.port;
  out["tls"] = body.tls;
  out["pinnedCert"] = opt_json(body.pinned_cert);
  out["tunnelId"] = opt_json(body.tunnel_id);
  out["kind"] = body.kind;
  out["database"] = opt_json(body.database);
  // All of them: an option that changes where or how a password travels need not be known here
  // to be held to what its writer chose.
  out["options"] = body.options;
  return out;
}

// Changing how the tunnel logs in (`auth`, password or key) leaves this object equal. An unpinned
// host key appears as null, so pinning one later does change it.
json::object tunnel_target_json(const TunnelBody& body) {
  json::object out;
  out["host"] = body.host;
  out["port"] = body.port;
  out["user"] = body.user;
  out["hostKey"] = opt_json(body.host_key);
  return out;
}

Decoded<ConnWrite> conn_write_from_json(const json::value& value) {
  ConnWrite write;
  RecordFields fields("struct ConnWrite");
  fields.opt_text("writeUser", write.write_user)
      .opt_text("writePassword", write.write_password)
      .any("target", write.target);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return write;
}

json::object conn_write_json(const ConnWrite& write) {
  json::object out;
  out["writeUser"] = opt_json(write.write_user);
  out["writePassword"] = opt_json(write.write_password);
  out["target"] = write.target;
  return out;
}

Decoded<TunnelBody> tunnel_body_from_json(const json::value& value) {
  TunnelBody body;
  RecordFields fields("struct TunnelBody");
  fields.text("name", body.name, true)
      .text("host", body.host, true)
      .port("port", body.port, true)
      .text("user", body.user, true)
      .text("auth", body.auth, true)
      .opt_text("password", body.password)
      .opt_text("privateKey", body.private_key)
      .opt_text("passphrase", body.passphrase)
      .opt_text("hostKey", body.host_key);
  if (auto done = fields.read(value); !done) {
    return std::unexpected(done.error());
  }
  return body;
}

// The password, private key and passphrase stand here in clear text, so the result is for sealing
// and not for logs or replies.
json::object tunnel_body_json(const TunnelBody& body) {
  json::object out;
  out["name"] = body.name;
  out["host"] = body.host;
  out["port"] = body.port;
  out["user"] = body.user;
  out["auth"] = body.auth;
  out["password"] = opt_json(body.password);
  out["privateKey"] = opt_json(body.private_key);
  out["passphrase"] = opt_json(body.passphrase);
  out["hostKey"] = opt_json(body.host_key);
  return out;
}

} // namespace lanternix::core
