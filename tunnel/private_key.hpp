// Turns a pasted private key and an optional passphrase into a key that can sign a sign-in, or
// an Auth error whose text says what to do. The text is repaired first (key_text.hpp); two
// formats are refused with a conversion hint; EC keys with explicit curve parameters and legacy
// encrypted EC keys are rewritten here; everything else goes to the key decoder. Nothing is
// cached: every sign-in decodes afresh. Synchronous and CPU-bound (key derivation can take a
// while): run it on the blocking pool.
#pragma once

#include "tunnel/key_decoder.hpp"
#include "tunnel/tunnel_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::tunnel {

std::expected<PrivateKey, TunnelError>
load_private_key(std::string_view key_text, const std::optional<std::string>& passphrase);

} // namespace lanternix::tunnel
