// The relay's text messages to the host, one at a time in arrival order, from the link task:
// the envelope ("op", and "cid" for one tablet connection), the relay-level messages ("ready",
// "open", "close", "push-result") and the dispatch of the pairing messages (pairing.hpp) and of
// the channel handshake's "hs1" (channel_handshake.hpp). Invalid JSON, unknown operations and
// messages for channels that are not open are dropped without a word.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

class RemoteHost;

void handle_relay_message(RemoteHost& host, std::string_view text);

// "cid" as the relay sends it: a number clamped to 0..4294967295 and truncated; else 0.
std::uint32_t channel_id_of(const boost::json::object& message);

// A member read as text: a JSON text as it is, anything else in its compact JSON form (null as
// "null"); none when it is missing.
std::optional<std::string> member_text(const boost::json::object& message, std::string_view key);

} // namespace lanternix::core
