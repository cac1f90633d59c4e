// The one error type of every tunnel operation: what failed (reaching the SSH host, signing in,
// the host key, a forward) and the English text that tells the user why. The core turns these
// into its bilingual RPC errors; the fields are kept apart so it can put the fingerprints of a
// host-key failure into the error's data.
#pragma once

#include <string>

namespace lanternix::tunnel {

struct TunnelError {
  enum class Kind {
    connect,          // name resolution, TCP, handshake, a lost or unusable session
    auth,             // credentials and private keys
    host_key_unknown, // no fingerprint was trusted for this server yet
    host_key_changed, // the server presented another key than the trusted one
    forward,          // local forwards, the SOCKS5 front end and their channels
  };

  Kind kind = Kind::connect;
  std::string detail;      // connect, auth, forward: the reason
  std::string fingerprint; // host_key_unknown: the server key's fingerprint
  std::string expected;    // host_key_changed: the trusted fingerprint
  std::string got;         // host_key_changed: the server key's fingerprint

  static TunnelError connect(std::string detail);
  static TunnelError auth(std::string detail);
  static TunnelError host_key_unknown(std::string fingerprint);
  static TunnelError host_key_changed(std::string expected, std::string got);
  static TunnelError forward(std::string detail);

  // The whole error as one line, as it is shown and logged: "SSH connection failed: {}",
  // "SSH authentication failed: {}", "unknown SSH host key {}",
  // "SSH host key changed: expected {}, got {}", "SSH forwarding failed: {}".
  std::string text() const;

  bool operator==(const TunnelError&) const = default;
};

} // namespace lanternix::tunnel
