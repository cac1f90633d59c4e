// The connection parameters every engine connect reads, as the core builds them.
//
// `ConnParams` is what a saved connection, its chosen account, the requested database and its SSH
// tunnel come down to. Connect and the TLS probe only read it. The TLS mode is derived by the
// core (a pinned fingerprint or an environment that demands TLS forces `Require`); this module
// only turns a saved mode word into a mode and answers the few derived values every engine uses.
#pragma once

#include "engines/kind.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

enum class TlsMode : std::uint8_t {
  Prefer = 0,  // probe; plain text when the server has no TLS, a trusted certificate otherwise
  Require = 1, // as Prefer, but a server without TLS is refused
  Disable = 2, // no probe and no TLS
};

// "prefer", "require" and "disable", exactly as the connection was saved, name their modes; any
// other word (another case, a typing error) names none, so that it never falls to a mode that
// allows plain text.
std::optional<TlsMode> tls_mode_from_text(std::string_view text);

// The SSH tunnel's local SOCKS5 front end with its one-time credentials.
struct SocksProxy {
  std::string host = "127.0.0.1";
  std::string user;
  std::string password;
  std::uint16_t port = 0;
};

struct ConnParams {
  std::string host;                       // host name or IP literal to open
  std::optional<std::string> tls_name;    // the server's own name when `host` is a tunnel end
  std::optional<std::string> database;    // requested, else saved database
  std::optional<std::string> user;        // account user name
  std::optional<std::string> password;    // account password
  std::optional<std::string> pinned_cert; // pinned certificate fingerprint as stored
  std::optional<SocksProxy> socks;        // read by the MongoDB connect only
  boost::json::value options;             // the saved connection's options object
  std::uint64_t timeout_ms = 0;           // connect time-out; 0 means 15000
  std::uint16_t port = 0;
  TlsMode tls_mode = TlsMode::Prefer;
  EngineKind kind = EngineKind::Postgres;
};

inline constexpr std::uint64_t default_connect_timeout_ms = 15000;

// `timeout_ms`, with 0 read as 15000, as a duration.
std::chrono::milliseconds connect_timeout(const ConnParams& params);

// The name the server's certificate must carry: `tls_name` when present and not empty, else
// `host`.
const std::string& server_name(const ConnParams& params);

// The value when present and not empty.
std::optional<std::string> non_empty(const std::optional<std::string>& text);

} // namespace lanternix::engines
