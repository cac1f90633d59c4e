// Host keys are trusted only by an explicit fingerprint: "SHA256:" and the unpadded Base64 of
// the SHA-256 digest of the key blob, the form OpenSSH prints. This module makes that text,
// reads a saved fingerprint into it, and decides whether a server key is the trusted one. It
// also holds the one rule for host names typed with IPv6 brackets.
#pragma once

#include "tunnel/tunnel_error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

// "SHA256:" + unpadded standard Base64 of a SHA-256 digest (43 characters).
std::string fingerprint_of_digest(std::span<const unsigned char> sha256_digest);

// A saved fingerprint in canonical form: the prefix in any letter case or missing, trailing
// "=" padding and surrounding space are forgiven; anything else (an MD5 fingerprint, a pasted
// public key) reads as none.
std::optional<std::string> normalize_host_key(const std::optional<std::string>& saved);

// Accepts the server key when its fingerprint equals the expected one byte for byte; otherwise
// HostKeyUnknown (nothing expected) or HostKeyChanged.
std::expected<void, TunnelError> check_host_key(const std::optional<std::string>& expected,
                                                const std::string& fingerprint);

// Trims white space and, when what remains is "[...]", takes what is between the brackets.
std::string strip_brackets(std::string_view host);

} // namespace lanternix::tunnel
