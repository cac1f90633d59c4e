// Where a tunnel goes and how it signs in: the record the caller builds from a saved tunnel.
// It holds secrets (a password or a private key), so it is never logged or shown as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lanternix::tunnel {

struct PasswordAuth {
  std::string password;
};

struct KeyAuth {
  std::string private_key;               // any of the formats load_private_key reads
  std::optional<std::string> passphrase; // absent or empty: none
};

using SshAuth = std::variant<PasswordAuth, KeyAuth>;

struct SshTarget {
  std::string host; // as the user typed it; an IPv6 literal may stand in square brackets
  std::string user;
  SshAuth auth;
  std::optional<std::string> host_key; // the trusted fingerprint as it was saved
  std::uint16_t port = 0;              // 0 means 22
};

} // namespace lanternix::tunnel
