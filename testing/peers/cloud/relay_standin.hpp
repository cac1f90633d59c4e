// A stand-in for the vendor's tablet relay, served by the cloud stand-in under "/v1/remote" (the
// program's default relay address): host registration (POST /hosts with the account's ticket),
// the account's computers with their online state (GET /me with the ticket as bearer),
// the host's WebSocket (…/hosts/{id}/connect?role=host with its secret header and the ticket as
// a subprotocol) and the tablets' WebSockets (…?role=client&device=D), between which it forwards
// text messages by channel id as the relay does: "open" and "close" for each tablet connection,
// the tablet's messages with "cid" added (and "device" in "pair"), the host's back to the
// tablet of that "cid", and "kick" closing a tablet with 4000. Binary channel frames cross too:
// the tablet's gain its 4-byte channel id on the way to the host, the host's lose it. A host that
// (re)connects hears "open" for every tablet connection still open.
//
// Its WebSocket side is written out here (RFC 6455 server framing) so that its faults can be
// anything: a refused upgrade, a close code, a dropped TCP connection. Loopback only.
#pragma once

#include "testing/peers/http_connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::testing {

struct RelayHost {
  std::string id; // "h1", "h2", …
  std::string pk;
  std::string secret;
  std::string owner;
};

class RelayStandIn {
public:
  // `owner_of` names the account of a ticket the cloud stand-in issued; none for another.
  explicit RelayStandIn(std::function<std::optional<std::string>(const std::string&)> owner_of);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  // One request under "/v1/remote" (`path` without that prefix); a WebSocket is served here
  // until it ends. Answers whether the connection may carry another request.
  bool answer(const RecordedRequest& request, const std::string& path, bool keep_alive,
              boost::asio::ip::tcp::socket& socket, const std::atomic<bool>& stopping);

  // ---- the record ----
  std::vector<RelayHost> hosts() const;
  // The host sockets' upgrade requests, in order.
  std::vector<RecordedRequest> host_upgrades() const;
  bool host_online() const;
  // The host's "push" requests, each answered with every target "ok".
  std::vector<boost::json::object> pushes() const;

  // ---- faults ----
  // Answers the next host upgrades with this plain HTTP status (0: accept again).
  void refuse_host_upgrades(unsigned status);
  // Closes the current host socket with the code and reason.
  void close_host(std::uint16_t code, const std::string& reason);
  // Ends the current host socket's TCP connection without a close frame.
  void drop_host();
  // Forgets every registered host: their next connect is closed with 4404.
  void forget_hosts();
  // Closes every open tablet socket with the code and reason, as the relay ends the sockets of a
  // ticket it no longer honours (4401): after a 4401 their tickets are refused, a socket offering
  // one is closed with 4401 and "/me" answers it 401. Answers how many it closed.
  std::size_t close_tablets(std::uint16_t code, const std::string& reason);

  // ---- faults of a relay that lies to tablets in its plain messages ----
  // Plays the computer to every tablet that asks to pair from now on: a commitment to a key of
  // its own, the reveal, then at once a "pair-ok" with a made-up proof; the host hears nothing.
  void pose_as_host(bool on);
  // Plays the computer the same way, but proves its "pair-ok" with the key it committed to, as a
  // relay that knows the protocol can: only the person, who sees no code on the computer, is left
  // to stop the pairing.
  void pose_as_host_with_own_proof(bool on);
  // Before the host's "pair-ok" reaches its tablet, sends the tablet a second commitment, to a key
  // of the relay's own: a relay that swaps keys after the person compared the codes.
  void recommit_before_pair_ok(bool on);
  // Answers every tablet's "hs1" with "unpaired" itself, without asking the host.
  void answer_unpaired(bool on);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace lanternix::testing
