// Pairing a tablet, on an open relay channel: the tablet sends its key ("pair"), the host
// commits to a fresh nonce ("pair-commit") before it sees the tablet's ("pair-nonce"), then
// reveals it ("pair-reveal"); both sides derive the same six-digit code and the person at the
// computer allows the pairing only when the codes match. Allowing stores the tablet as a screen.
//
// A pairing never replaces a paired tablet: the relay names the device, so a "pair" under the id
// of one already paired is refused, allowing one request ends the others under its id, and
// allowing a request whose id was paired meanwhile refuses it.
//
// Limits: every key is checked (length, form, on the curve) before anything else; at most
// `max_pending_pairings` wait at once; each waits at most `pairing_ttl`. Refusals go to the
// tablet in English: "Bad device key.", "Too many pairing requests. Try again later.", "Bad
// pairing message.", "Not allowed on the computer.", "The pairing request timed out.", "This
// tablet is already paired with this computer: remove it there to pair it again.".
// Pending pairings live in `LinkState`; the relay handler, the app's answer and the expiry each
// take one out under its lock, so exactly one of them ends it.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

namespace lanternix::core {

class RemoteHost;

void on_pair(RemoteHost& host, std::uint32_t cid, const boost::json::object& message);
void on_pair_nonce(RemoteHost& host, std::uint32_t cid, const boost::json::object& message);

enum class PairingAnswer {
  answered,
  ended,          // no pending pairing had that id (or, to allow, showed its code)
  already_paired, // a tablet of the same id was paired meanwhile: this one was refused
};

// Allow takes only a pending pairing that shows its code; deny takes any.
PairingAnswer answer_pairing(RemoteHost& host, std::string_view id, bool allow);

} // namespace lanternix::core
