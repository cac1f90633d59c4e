/*
 * Builds tunnel errors through one factory per kind, each filling only the fields that kind uses,
 * and turns them into a line of text. `text` reads the same fields back, so a factory and its case
 * have to change together.
 */
#include "tunnel/tunnel_error.hpp"

#include <fmt/format.h>

namespace lanternix::tunnel {

TunnelError TunnelError::connect(std::string detail) {
  return {.kind = Kind::connect, .detail = std::move(detail)};
}

TunnelError TunnelError::auth(std::string detail) {
  return {.kind = Kind::auth, .detail = std::move(detail)};
}

TunnelError TunnelError::host_key_unknown(std::string fingerprint) {
  return {.kind = Kind::host_key_unknown, .fingerprint = std::move(fingerprint)};
}

TunnelError TunnelError::host_key_changed(std::string expected, std::string got) {
  return {.kind = Kind::host_key_changed, .expected = std::move(expected), .got = std::move(got)};
}

TunnelError TunnelError::forward(std::string detail) {
  return {.kind = Kind::forward, .detail = std::move(detail)};
}

std::string TunnelError::text() const {
  switch (kind) {
  case Kind::connect:
    return fmt::format("SSH connection failed: {}", detail);
  case Kind::auth:
    return fmt::format("SSH authentication failed: {}", detail);
  case Kind::host_key_unknown:
    return fmt::format("unknown SSH host key {}", fingerprint);
  case Kind::host_key_changed:
    return fmt::format("SSH host key changed: expected {}, got {}", expected, got);
  case Kind::forward:
    return fmt::format("SSH forwarding failed: {}", detail);
  }
  // Reached only if `kind` holds a value outside the enumeration. Without a `default`, compilers
  // can warn when a new kind has no case.
  return detail;
}

} // namespace lanternix::tunnel
