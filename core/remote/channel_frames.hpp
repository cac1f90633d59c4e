// The host's side of a keyed channel: every binary relay message is opened here, in arrival
// order, with the channel's receive key and its strict counter; message parts are put back
// together and each message is handled by its "t": "ping" is answered, "req" starts a request
// task (local_routes.hpp), "open", "text" and "close" drive the channel's streams
// (stream_sessions.hpp). Everything the host tells a tablet leaves through `send_on_channel`.
//
// A frame that does not open (short, out of turn, a bad tag) or a message of too many parts ends
// the channel: the relay is asked to kick the tablet with "A frame failed to decrypt." and the
// channel closes with "bad frame"; which check failed is told to nobody. Unknown channels and
// channels without keys drop their frames silently.
#pragma once

#include "core/remote/host.hpp"

#include <boost/json/object.hpp>
#include <expected>
#include <optional>

namespace lanternix::core {

// ---- sending ----

// Seals the message's parts under one hold of the crypto lock, so parts of two messages never
// interleave; nothing is sent while the link is down or the channel has no keys.
void send_on_channel(RemoteHost& host, Channel& channel, const boost::json::object& message);
// The same for a message already written as JSON text, sealed straight from it.
void send_text_on_channel(RemoteHost& host, Channel& channel, std::string_view text);
// Kind-2 frames of one stream's data, likewise.
void send_stream_data(RemoteHost& host, Channel& channel, std::uint32_t sid, remote::ByteView data);

// {"t": "host", "name", "platform"}.
boost::json::object host_info_message(RemoteHost& host);

// ---- receiving ----

void receive_frame(RemoteHost& host, remote::ByteView message);

// ---- a request's parts ----

enum class HeaderError { bad_name, bad_value, too_many, too_large };

// The headers that may cross: lower-case names, trimmed values, a repeated name keeping its first
// place and its last value; at most 32 names and 8192 bytes.
std::expected<HeaderList, HeaderError> filter_headers(const boost::json::object& message);

// The body: none, the text's bytes, or (with "b64" true) the decoded base64; the error is the
// answer's message.
std::expected<std::optional<remote::Bytes>, std::string>
request_body(const boost::json::object& message);

} // namespace lanternix::core
