// A paired tablet's handshake on its channel ("hs1" in, "hs2" out): the host draws a fresh
// ephemeral key and nonce, derives the channel's two keys (remote/handshake.hpp) and installs
// them, counters at 0, before it answers; the tablet proves its paired key only by frames that
// open (channel_frames.hpp). A device that is not a paired screen hears "unpaired"; any bad key
// or nonce "kick" "Handshake failed.", without the cause. A failed handshake keeps the keys an
// earlier one installed; the ephemeral secret is wiped either way.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>

namespace lanternix::core {

class RemoteHost;

void on_hs1(RemoteHost& host, std::uint32_t cid, const boost::json::object& message);

} // namespace lanternix::core
