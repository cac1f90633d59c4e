// The sealed bodies of saved connections and SSH tunnels: `ConnBody` (the read body of a
// connection), `ConnWrite` (its write account, sealed apart so that only holders of the write key
// open it) and `TunnelBody`, each with its one JSON form.
//
// Readers follow the shared record rules (fields.hpp) and never fix a value up: a wrong type or
// an out-of-range port fails the whole body. Writers write every field in table order, absent
// values as null. The secrets (passwords, the private key, its passphrase, the Elasticsearch API
// key) live only inside these bodies; nothing that leaves for the user interface carries them.
#pragma once

#include "core/store/record_reader.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace lanternix::core {

struct ConnBody {
  std::string name;
  std::string kind; // "mysql", "postgres", "redis", "mongo" or "elastic"
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::optional<std::string> tunnel_id; // the tunnel object the connection goes through
  std::string tls = "prefer";           // "prefer", "require" or "disable"
  boost::json::value options;           // engine options as given; null when none
  std::optional<std::string> read_user;
  std::optional<std::string> read_password; // secret
  // Only a read-write account exists, and read-only members get it too: the application, not the
  // database, keeps their use read-only.
  bool soft_read_only = false;
  std::optional<std::string> write_user;
  bool has_write_password = false; // the password itself is in `ConnWrite`
  std::optional<std::string> pinned_cert;
  std::optional<std::string> es_api_key; // secret

  bool operator==(const ConnBody&) const = default;
};

struct ConnWrite {
  std::optional<std::string> write_user;
  std::optional<std::string> write_password; // secret
  // Where the connection goes (`sealed_target_of`) as whoever sealed this account saw it. The
  // read body is sealed under a key every reader holds, so only this copy says where a writer
  // meant the password to go; null in accounts sealed before it was kept.
  boost::json::value target;

  bool operator==(const ConnWrite&) const = default;
};

struct TunnelBody {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string auth;                       // "password" or "key"
  std::optional<std::string> password;    // secret
  std::optional<std::string> private_key; // secret
  std::optional<std::string> passphrase;  // secret
  std::optional<std::string> host_key;    // pinned host-key fingerprint

  bool operator==(const TunnelBody&) const = default;
};

Decoded<ConnBody> conn_body_from_json(const boost::json::value& value);
boost::json::object conn_body_json(const ConnBody& body);

// The parts of a connection that decide where and how its passwords travel: the kind (which
// protocol speaks to the server), host, port, TLS mode, pinned certificate, tunnel, the database
// signed in to and the engine options (an Elasticsearch scheme, MongoDB's SRV discovery,
// authSource and replica set are all among them).
boost::json::object conn_target_json(const ConnBody& body);

// The parts of an SSH tunnel that decide which server its login and the traffic it carries go
// to: host, port, user and pinned host key.
boost::json::object tunnel_target_json(const TunnelBody& body);

Decoded<ConnWrite> conn_write_from_json(const boost::json::value& value);
boost::json::object conn_write_json(const ConnWrite& write);

Decoded<TunnelBody> tunnel_body_from_json(const boost::json::value& value);
boost::json::object tunnel_body_json(const TunnelBody& body);

} // namespace lanternix::core
