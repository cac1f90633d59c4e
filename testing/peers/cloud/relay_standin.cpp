/*
 * Relays WebSocket traffic between one current host and any number of tablets, all inside the
 * process. An HTTP request enters through answer(), which registers a host, lists the account's
 * hosts or upgrades the connection and then stays in that connection's read loop until it ends.
 * Each tablet gets a channel id (cid) that marks its messages on the host's single socket and
 * routes the replies back. The loops and the test controls share one State under its mutex, and
 * sockets are mostly copied out under that lock and written to after it is released. Switches in
 * State make the relay answer pairing or handshake messages itself.
 */
#include "testing/peers/cloud/relay_standin.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "remote/b64url.hpp"
#include "remote/pairing_code.hpp"
#include "seal/primitives.hpp"

#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <openssl/sha.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace lanternix::testing {

namespace json = boost::json;
using Tcp = boost::asio::ip::tcp;

namespace {

// The fixed text RFC 6455 has a server append to the client's key; clients recompute the hash, so
// a changed character here fails every handshake.
constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// 32 MiB for one incoming payload, checked before memory for it is allocated.
constexpr std::size_t frame_limit = 32u << 20;

// One side of a WebSocket as a server writes it: unmasked frames out, masked frames in. Writes
// take the socket's own lock, so other connections' threads may write to it.
class ServerSocket {
public:
  // The descriptor is borrowed: this class shuts it down at most, and closing it stays with the
  // Tcp::socket it was taken from.
  explicit ServerSocket(int fd) : fd_(fd) {}

  // Writes one unfragmented frame (0x80 is the FIN bit) with the shortest length form that fits: 5
  // bytes of payload give the length byte 5, while 300 give 126 followed by 0x01 0x2C. False means
  // the peer can no longer be written to.
  bool send(unsigned opcode, std::string_view payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
      }
    }
    frame.append(payload);
    // Held until the whole frame is out, since ::send may take just part of it and another
    // thread's frame would otherwise land in the middle.
    std::lock_guard lock(mutex_);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the test process.
      const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_text(std::string_view text) { return send(0x1, text); }
  // A close goes out once: the host's kick and the answer to the tablet's own close may meet.
  bool send_close(std::string_view payload) {
    {
      // The flag is settled in a scope of its own because send() takes the same non-recursive
      // mutex. A second caller gets false and writes nothing.
      std::lock_guard lock(mutex_);
      if (close_sent_) {
        return false;
      }
      close_sent_ = true;
    }
    return send(0x8, payload);
  }
  bool send_close(std::uint16_t code, std::string_view reason) {
    // The code goes out high byte first, as the protocol wants: 4401 is 0x1131, so the body starts
    // with 0x11 0x31.
    std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    body.append(reason);
    return send_close(body);
  }
  // Ends the connection without a close frame. A thread blocked in read() wakes with no frame and
  // leaves its loop, which then does the usual cleanup.
  void drop() { ::shutdown(fd_, SHUT_RDWR); }

  struct Frame {
    unsigned opcode = 0;
    std::string payload;
  };
  // The next whole frame; none when the connection ended or broke the rules.
  std::optional<Frame> read() {
    unsigned char head[2];
    if (!read_exact(head, 2)) {
      return std::nullopt;
    }
    // The low seven bits are the length itself up to 125; 126 announces two further length bytes
    // and 127 eight, high byte first. 126, 0x01, 0x2C thus reads as 300.
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char more[8];
      const std::size_t size = length == 126 ? 2 : 8;
      if (!read_exact(more, size)) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < size; ++i) {
        length = (length << 8) | more[i];
      }
    }
    unsigned char mask[4];
    // Client frames must be masked, so one without the mask bit ends the connection. The length is
    // tested before the mask is read and before the payload string is sized by it.
    if ((head[1] & 0x80) == 0 || length > frame_limit || !read_exact(mask, 4)) {
      return std::nullopt;
    }
    Frame frame{static_cast<unsigned>(head[0] & 0x0F), std::string(length, '\0')};
    if (!read_exact(reinterpret_cast<unsigned char*>(frame.payload.data()), length)) {
      return std::nullopt;
    }
    // Masking is an XOR with the four mask bytes in rotation, so the same XOR restores the
    // payload.
    for (std::size_t i = 0; i < length; ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return frame;
  }

private:
  // Loops because recv may return fewer bytes than asked for. A size of zero succeeds at once,
  // which lets frames with an empty payload through.
  bool read_exact(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, out + got, size - got, 0);
      if (n <= 0) {
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  std::mutex mutex_;
  bool close_sent_ = false;
};

// The key is hashed as the text it arrived in, not base64-decoded first.
std::string accept_key(const std::string& key) {
  const std::string joined = key + std::string(accept_guid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base::base64_encode(digest, sizeof digest);
}

// A header that is absent reads as empty. Callers pass the names in lower case.
std::string header(const RecordedRequest& request, const std::string& name) {
  auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string() : found->second;
}

// Splits the offer at its commas and strips the spaces in front of each name: "lanternix.v1,
// ticket.abc" gives "lanternix.v1" and "ticket.abc".
std::vector<std::string> offered_protocols(const RecordedRequest& request) {
  std::vector<std::string> names;
  const std::string offered = header(request, "sec-websocket-protocol");
  std::string_view rest = offered;
  while (!rest.empty()) {
    // find() gives npos when no comma is left; the minimum turns that into the end of the text, so
    // the last name needs no branch of its own.
    const auto comma = std::min(rest.find(','), rest.size());
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && name.front() == ' ') {
      name.remove_prefix(1);
    }
    names.emplace_back(name);
    rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
  }
  return names;
}

// The ticket a socket offers as its "ticket.…" subprotocol; empty when it offers none.
std::string offered_ticket(const std::vector<std::string>& offered) {
  std::string ticket;
  for (const auto& name : offered) {
    if (name.starts_with("ticket.")) {
      // Seven is the length of "ticket."; with several such names the last one counts.
      ticket = name.substr(7);
    }
  }
  return ticket;
}

// Gives the first parameter of that name exactly as written in the target, without
// percent-decoding; absent and empty values both read as empty.
std::string query_value(const std::string& target, const std::string& name) {
  const auto mark = target.find('?');
  if (mark == std::string::npos) {
    return {};
  }
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, std::min(rest.find('&'), rest.size()));
    rest = part.size() < rest.size() ? rest.substr(part.size() + 1) : std::string_view();
    if (part.starts_with(name + "=")) {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return {};
}

std::string text_member(const json::value& body, std::string_view key) {
  const json::object* object = body.if_object();
  const json::value* value = object ? object->if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// `extra` is more header lines, each ending in CRLF.
void write_http(Tcp::socket& socket, unsigned status, const std::string& body, bool keep_alive,
                std::string_view extra = {}) {
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}{}\r\n", status,
      status < 400 ? "OK" : "Error", body.size(), extra, keep_alive ? "" : "Connection: close\r\n");
  // The error_code overload keeps a client that has gone away from throwing into the serving
  // thread.
  boost::system::error_code error;
  boost::asio::write(socket, boost::asio::buffer(head + body), error);
}

// Once this succeeds the socket carries WebSocket frames, so any later refusal has to be a close
// frame instead of an HTTP status.
bool upgrade(Tcp::socket& socket, const RecordedRequest& request, const std::string& protocol) {
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                     accept_key(header(request, "sec-websocket-key")) + "\r\n";
  // A server may name only a subprotocol the client offered, so the header is left out when there
  // is none to confirm.
  if (!protocol.empty()) {
    head += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  }
  boost::system::error_code error;
  boost::asio::write(socket, boost::asio::buffer(head + "\r\n"), error);
  return !error;
}

} // namespace

// The mutex guards the members that change after construction. Code that already holds it must not
// call current_host(), tell_host(), own_commit() or posed_proof(), which lock it themselves. A
// socket's own lock may be taken inside it, as ServerSocket knows nothing of State.
struct RelayStandIn::State {
  // Maps a ticket to its account's user id, or to nothing when the ticket isn't accepted. A host's
  // connect calls it with the mutex held, so the callback must not come back into the relay, nor
  // wait for a lock whose holder does.
  std::function<std::optional<std::string>(const std::string&)> owner_of;
  mutable std::mutex mutex;
  std::vector<RelayHost> hosts;
  std::vector<RecordedRequest> host_upgrades;
  // The HTTP status answered to host upgrades; 0 lets them through.
  unsigned refuse_status = 0;
  std::shared_ptr<ServerSocket> host_socket; // the current host connection
  std::string host_socket_id;                // the host id it connected as
  struct TabletConnection {
    std::shared_ptr<ServerSocket> socket;
    std::string device;
    std::string ticket;
  };
  std::map<std::uint32_t, TabletConnection> tablets; // by cid
  std::set<std::string> refused_tickets;             // tablets' tickets closed with 4401
  std::uint32_t next_cid = 1;
  std::vector<json::object> pushes;
  std::uint32_t next_host = 1; // host ids are never given twice, forgotten ones included
  // The lying faults, and the relay's own key and nonce they pair with.
  enum class Pose { off, made_up_proof, own_proof };
  Pose posing = Pose::off;
  // Kept from a tablet's "pair" because the proof made at its later "pair-nonce" needs the key
  // again.
  std::map<std::uint32_t, remote::PublicKeyBytes> posed_tablets; // by cid, while posing
  bool recommitting = false;
  bool unpairing = false;
  // One key and nonce serve the relay's whole life, so the nonce revealed later matches the one
  // inside an earlier commitment.
  remote::P256KeyPair own_key = remote::generate_key_pair();
  remote::PairingNonce own_nonce{};

  // Call with the mutex held and drop the pointer before releasing it: a registration can
  // reallocate the vector.
  const RelayHost* host(const std::string& id) const {
    for (const auto& entry : hosts) {
      if (entry.id == id) {
        return &entry;
      }
    }
    return nullptr;
  }
  // The returned copy keeps the socket object alive while the caller writes to it, even if another
  // host takes its place meanwhile.
  std::shared_ptr<ServerSocket> current_host() {
    std::lock_guard lock(mutex);
    return host_socket;
  }
};

RelayStandIn::RelayStandIn(std::function<std::optional<std::string>(const std::string&)> owner_of)
    : state_(std::make_shared<State>()) {
  state_->owner_of = std::move(owner_of);
  seal::detail::random_fill(state_->own_nonce);
}

RelayStandIn::~RelayStandIn() = default;

namespace {

// With no host connected the message is dropped, not queued.
void tell_host(RelayStandIn::State& state, const json::object& message) {
  if (auto host = state.current_host()) {
    host->send_text(base::to_json_text(message));
  }
}

// A push is delivered to every target at once: each is answered "ok".
void answer_push(RelayStandIn::State& state, const json::object& push) {
  json::array results;
  if (const json::value* targets = push.if_contains("targets"); targets && targets->is_array()) {
    for (const auto& target : targets->get_array()) {
      const json::value* screen =
          target.is_object() ? target.get_object().if_contains("screen") : nullptr;
      results.push_back(
          json::object{{"screen", screen ? *screen : json::value(nullptr)}, {"ok", true}});
    }
  }
  {
    // Recorded before the result goes out, so a test that has seen the "push-result" finds the
    // push in pushes().
    std::lock_guard lock(state.mutex);
    state.pushes.push_back(push);
  }
  // The host's "ref" is echoed so it can match the result to its push; 0 stands in when it sent
  // none.
  const json::value* ref = push.if_contains("ref");
  tell_host(state, json::object{{"op", "push-result"},
                                {"ref", ref ? *ref : json::value(0)},
                                {"results", std::move(results)}});
}

// A "pair-commit" to the relay's own key, made for the tablet key `tablet` (any key serves a
// commitment the tablet only checks later).
json::object own_commit(RelayStandIn::State& state, std::uint32_t cid,
                        const remote::PublicKeyBytes& tablet) {
  std::lock_guard lock(state.mutex);
  return json::object{{"op", "pair-commit"},
                      {"cid", cid},
                      {"pk", remote::b64url(state.own_key.public_key)},
                      {"commit", remote::b64url(remote::pairing_commitment(
                                     state.own_key.public_key, tablet, state.own_nonce))}};
}

// The proof a posing relay sends in its "pair-ok": made up, or one its own key truly makes for
// this exchange (a relay that knows the protocol can, for the key it committed to itself).
std::string posed_proof(RelayStandIn::State& state, std::uint32_t cid,
                        const json::object& message) {
  std::array<unsigned char, 32> made_up{};
  seal::detail::random_fill(made_up);
  const json::value* n = message.if_contains("n");
  auto tablet_nonce = remote::b64url_decode(n && n->is_string() ? n->get_string() : "");
  std::lock_guard lock(state.mutex);
  auto tablet_key = state.posed_tablets.find(cid);
  // A true proof needs the own-proof pose, the tablet key kept from "pair" and a nonce of the
  // right size; with any of them lacking, the random bytes go out instead.
  if (state.posing != RelayStandIn::State::Pose::own_proof ||
      tablet_key == state.posed_tablets.end() || !tablet_nonce ||
      tablet_nonce->size() != remote::pairing_nonce_size) {
    return remote::b64url(made_up);
  }
  remote::PairingTranscript transcript{
      tablet_key->second, state.own_key.public_key, {}, state.own_nonce, ""};
  // Both nonces have to be in the transcript before the code is derived from it, and the code
  // before the proof, as each step takes the earlier ones as input.
  std::copy(tablet_nonce->begin(), tablet_nonce->end(), transcript.tablet_nonce.begin());
  transcript.code = remote::pairing_code(transcript.tablet_key, transcript.host_key,
                                         transcript.tablet_nonce, transcript.host_nonce);
  auto proof = remote::pairing_proof(state.own_key.secret, transcript.tablet_key, transcript);
  return proof ? remote::b64url(*proof) : remote::b64url(made_up);
}

// The relay's answer, as the computer, to a tablet's pairing message; false when it is not one.
bool answer_as_host(RelayStandIn::State& state, ServerSocket& tablet, std::uint32_t cid,
                    const json::object& message) {
  const json::value* op = message.if_contains("op");
  if (op && *op == "pair") {
    const json::value* pk = message.if_contains("pk");
    remote::PublicKeyBytes key{};
    if (pk && pk->is_string()) {
      if (auto bytes = remote::b64url_decode(pk->get_string()); bytes) {
        // A "pk" that is missing or doesn't parse leaves the key at its initial value, and the
        // exchange goes on with that.
        key = remote::parse_public_key(*bytes).value_or(key);
      }
    }
    {
      std::lock_guard lock(state.mutex);
      state.posed_tablets[cid] = key;
    }
    tablet.send_text(base::to_json_text(own_commit(state, cid, key)));
    return true;
  }
  if (op && *op == "pair-nonce") {
    std::string nonce;
    {
      std::lock_guard lock(state.mutex);
      nonce = remote::b64url(state.own_nonce);
    }
    // The reveal precedes "pair-ok", so the tablet has the nonce to check the commitment with
    // before the proof arrives.
    tablet.send_text(
        base::to_json_text(json::object{{"op", "pair-reveal"}, {"cid", cid}, {"n", nonce}}));
    tablet.send_text(base::to_json_text(json::object{
        {"op", "pair-ok"}, {"cid", cid}, {"proof", posed_proof(state, cid, message)}}));
    return true;
  }
  return false;
}

// The host's text messages: pings passed over, pushes answered, the rest routed to the tablet of
// their "cid".
void from_host(RelayStandIn::State& state, const std::string& text) {
  boost::system::error_code error;
  // With the error_code overload malformed text is reported instead of thrown, and such messages
  // are ignored.
  json::value parsed = json::parse(text, error);
  const json::object* message = error ? nullptr : parsed.if_object();
  if (message == nullptr) {
    return;
  }
  const json::value* op = message->if_contains("op");
  if (op && *op == "ping") {
    return;
  }
  if (op && *op == "push") {
    answer_push(state, *message);
    return;
  }
  const json::value* cid_value = message->if_contains("cid");
  if (!cid_value || !cid_value->is_number()) {
    return;
  }
  // Converting to double accepts whichever numeric kind the parser chose for the number.
  const auto cid = static_cast<std::uint32_t>(cid_value->to_number<double>());
  std::shared_ptr<ServerSocket> tablet;
  {
    // The socket is copied out so the write happens without the state lock. A cid that is gone, as
    // after a tablet has just left, drops the message.
    std::lock_guard lock(state.mutex);
    auto found = state.tablets.find(cid);
    if (found != state.tablets.end()) {
      tablet = found->second.socket;
    }
  }
  if (!tablet) {
    return;
  }
  bool recommit = false;
  {
    std::lock_guard lock(state.mutex);
    recommit = state.recommitting && op && *op == "pair-ok";
  }
  // The replacement commit goes out ahead of the host's own "pair-ok", which is still forwarded
  // below. It waits until the block above has released the mutex, since own_commit() locks it
  // again.
  if (recommit) {
    tablet->send_text(base::to_json_text(own_commit(state, cid, remote::PublicKeyBytes{})));
  }
  if (op && *op == "kick") {
    const json::value* reason = message->if_contains("reason");
    // The tablet answers the close and its connection ends then, so it reads the code whole.
    tablet->send_close(4000,
                       reason && reason->is_string() ? std::string(reason->get_string()) : "");
    return;
  }
  tablet->send_text(text);
}

// The host's binary messages: a channel frame behind the 4-byte channel id, forwarded without it.
void frame_from_host(RelayStandIn::State& state, const std::string& payload) {
  if (payload.size() < 4) {
    return;
  }
  // The id is read high byte first: 00 00 01 02 is cid 258. The cast to unsigned char keeps bytes
  // from 0x80 up from being sign-extended into the higher bits.
  std::uint32_t cid = 0;
  for (int i = 0; i < 4; ++i) {
    cid = (cid << 8) | static_cast<unsigned char>(payload[i]);
  }
  std::shared_ptr<ServerSocket> tablet;
  {
    std::lock_guard lock(state.mutex);
    auto found = state.tablets.find(cid);
    if (found != state.tablets.end()) {
      tablet = found->second.socket;
    }
  }
  if (tablet) {
    tablet->send(0x2, std::string_view(payload).substr(4));
  }
}

json::object open_message(std::uint32_t cid, const std::string& device) {
  return json::object{{"op", "open"},
                      {"cid", cid},
                      {"device", device},
                      {"info", json::object{{"via", "relay stand-in"}}}};
}

// A host that connects hears of every tablet connection already open, as the first "open" of
// each and before "ready", so a host that restarted can still reach (and cut off) tablets that
// stayed connected once it says it is connected.
void serve_host(RelayStandIn::State& state, std::shared_ptr<ServerSocket> socket) {
  // Collected under the lock and sent after it, so a slow host doesn't hold up the other
  // connections.
  std::vector<json::object> announced;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [cid, tablet] : state.tablets) {
      announced.push_back(open_message(cid, tablet.device));
    }
  }
  for (const auto& message : announced) {
    socket->send_text(base::to_json_text(message));
  }
  socket->send_text(R"({"op":"ready"})");
  while (auto frame = socket->read()) {
    if (frame->opcode == 0x8) {
      // The first two bytes are the peer's close code, echoed without its reason. When this side
      // closed first, send_close() has already run and this call writes nothing.
      socket->send_close(frame->payload.substr(0, 2));
      break;
    }
    // A ping is answered by a pong with the same payload.
    if (frame->opcode == 0x9) {
      socket->send(0xA, frame->payload);
    } else if (frame->opcode == 0x1) {
      from_host(state, frame->payload);
    } else if (frame->opcode == 0x2) {
      frame_from_host(state, frame->payload);
    }
  }
  std::lock_guard lock(state.mutex);
  // A newer host may have taken the slot while this loop was still running; clearing it
  // unconditionally would put that one offline.
  if (state.host_socket == socket) {
    state.host_socket.reset();
  }
}

// Runs a tablet's connection from registration to removal. Binary frames go to the host behind the
// cid; text messages go as JSON with the cid added, unless one of the relay's switches answers
// them here.
void serve_tablet(RelayStandIn::State& state, std::shared_ptr<ServerSocket> socket,
                  const std::string& device, const std::string& ticket) {
  std::uint32_t cid = 0;
  bool online = false;
  {
    std::lock_guard lock(state.mutex);
    // The ticket check and the registration share one lock, so a tablet connecting during
    // close_tablets() is either already in the map to be closed or meets the updated refusals
    // here.
    if (state.refused_tickets.contains(ticket)) {
      socket->send_close(4401, "ticket refused");
      return;
    }
    cid = state.next_cid++;
    state.tablets[cid] = RelayStandIn::State::TabletConnection{socket, device, ticket};
    online = state.host_socket != nullptr;
  }
  socket->send_text(base::to_json_text(json::object{{"op", "ready"}, {"online", online}}));
  // A host that connected after the registration above may already have announced this cid in
  // serve_host(), and then hears "open" for it twice.
  tell_host(state, open_message(cid, device));
  while (auto frame = socket->read()) {
    if (frame->opcode == 0x8) {
      socket->send_close(frame->payload.substr(0, 2));
      break;
    }
    if (frame->opcode == 0x2) {
      // The same four bytes, high one first, that frame_from_host() takes off in the other
      // direction: cid 258 becomes 00 00 01 02. Without a host the frame is dropped.
      std::string prefixed{static_cast<char>(cid >> 24), static_cast<char>((cid >> 16) & 0xFF),
                           static_cast<char>((cid >> 8) & 0xFF), static_cast<char>(cid & 0xFF)};
      prefixed += frame->payload;
      if (auto host = state.current_host()) {
        host->send(0x2, prefixed);
      }
      continue;
    }
    if (frame->opcode != 0x1) {
      continue;
    }
    boost::system::error_code error;
    json::value parsed = json::parse(frame->payload, error);
    if (error || !parsed.is_object()) {
      continue;
    }
    json::object& message = parsed.as_object();
    // Overwrites a "cid" the tablet may have sent, so the host sees the channel the message really
    // came in on.
    message["cid"] = cid;
    bool posing = false;
    bool unpairing = false;
    {
      // The switches are copied out because answer_as_host() takes the mutex itself. Reading them
      // for each message lets a test flip them in the middle of a connection.
      std::lock_guard lock(state.mutex);
      posing = state.posing != RelayStandIn::State::Pose::off;
      unpairing = state.unpairing;
    }
    // Pairing messages answered here don't reach the host; others fall through and are relayed as
    // usual.
    if (posing && answer_as_host(state, *socket, cid, message)) {
      continue;
    }
    // On a message without "op", operator[] adds it as null, which equals none of the names
    // compared.
    if (unpairing && message["op"] == "hs1") {
      socket->send_text(base::to_json_text(json::object{{"op", "unpaired"}, {"cid", cid}}));
      continue;
    }
    if (message["op"] == "pair") {
      // The device comes from the connection's query and replaces whatever the message itself
      // claims.
      message["device"] = device;
    }
    tell_host(state, message);
  }
  {
    // Removed before the host is told, so by the time it hears "close" nothing more is routed to
    // this cid.
    std::lock_guard lock(state.mutex);
    state.tablets.erase(cid);
    state.posed_tablets.erase(cid);
  }
  tell_host(state, json::object{{"op", "close"}, {"cid", cid}});
}

// The account's computers as a tablet page lists them, from the page's own origin: a browser
// asks first whether it may send the bearer header.
void answer_me(RelayStandIn::State& state, const RecordedRequest& request, bool keep_alive,
               Tcp::socket& socket) {
  // Sent with the 401 as well, since a browser hides a cross-origin reply without it, status
  // included, from the page.
  constexpr std::string_view page_may = "Access-Control-Allow-Origin: *\r\n";
  // Comes before the ticket check because a browser's preflight request doesn't carry the
  // authorization header.
  if (request.method == "OPTIONS") {
    write_http(socket, 200, "", keep_alive,
               "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: authorization\r\n"
               "Access-Control-Allow-Methods: GET\r\n");
    return;
  }
  const std::string bearer = header(request, "authorization");
  const std::string ticket = bearer.starts_with("Bearer ") ? bearer.substr(7) : "";
  bool refused = false;
  {
    std::lock_guard lock(state.mutex);
    refused = state.refused_tickets.contains(ticket);
  }
  const auto owner = ticket.empty() || refused ? std::nullopt : state.owner_of(ticket);
  if (request.method != "GET" || !owner) {
    write_http(socket, 401, R"({"error":"unauthorized"})", keep_alive, page_may);
    return;
  }
  json::array hosts;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& host : state.hosts) {
      if (host.owner == *owner) {
        // There is one current host socket, so at most one listed id is online; the others read as
        // offline even when registered.
        const bool online = state.host_socket != nullptr && state.host_socket_id == host.id;
        hosts.push_back(json::object{
            {"id", host.id}, {"pk", host.pk}, {"online", online}, {"lastSeen", nullptr}});
      }
    }
  }
  write_http(socket, 200, base::to_json_text(json::object{{"hosts", std::move(hosts)}}), keep_alive,
             page_may);
}

} // namespace

// Returns whether the connection can take another HTTP request. After an upgrade that is false,
// and the call has lasted as long as the WebSocket did.
bool RelayStandIn::answer(const RecordedRequest& request, const std::string& path, bool keep_alive,
                          Tcp::socket& socket, const std::atomic<bool>& stopping) {
  auto& state = *state_;
  if (request.method == "POST" && path == "/hosts") {
    auto bearer = header(request, "authorization");
    auto owner = bearer.starts_with("Bearer ") ? state.owner_of(bearer.substr(7)) : std::nullopt;
    if (!owner) {
      write_http(socket, 401, R"({"error":"unauthorized"})", keep_alive);
      return keep_alive;
    }
    const json::value body = request.json();
    RelayHost host;
    {
      std::lock_guard lock(state.mutex);
      // The id is drawn and the entry stored under one lock, so simultaneous registrations get
      // different ids. The local copy serves the reply after the lock is gone.
      host = RelayHost{fmt::format("h{}", state.next_host++), text_member(body, "pk"),
                       text_member(body, "secret"), *owner};
      state.hosts.push_back(host);
    }
    write_http(socket, 200, base::to_json_text(json::object{{"hostId", host.id}}), keep_alive);
    return keep_alive;
  }
  if (path == "/me") {
    answer_me(state, request, keep_alive, socket);
    return keep_alive;
  }
  const std::string prefix = "/hosts/";
  if (request.method != "GET" || !path.starts_with(prefix) || !path.ends_with("/connect")) {
    write_http(socket, 404, R"({"error":"not_found"})", keep_alive);
    return keep_alive;
  }
  // Eight is the length of "/connect": "/hosts/h1/connect" has 17 characters, and 17 - 7 - 8
  // leaves the two of "h1".
  const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - 8);
  const std::string role = query_value(request.target, "role");
  const auto offered = offered_protocols(request);
  const bool product_offered =
      std::find(offered.begin(), offered.end(), "lanternix.v1") != offered.end();
  if (role == "host") {
    unsigned refuse = 0;
    {
      std::lock_guard lock(state.mutex);
      // Recorded ahead of the checks, so host_upgrades() includes the attempts that are refused.
      state.host_upgrades.push_back(request);
      refuse = state.refuse_status;
    }
    if (refuse != 0) {
      write_http(socket, refuse, R"({"error":"refused"})", false);
      return false;
    }
    if (!upgrade(socket, request, product_offered ? "lanternix.v1" : "")) {
      return false;
    }
    auto ws = std::make_shared<ServerSocket>(socket.native_handle());
    const std::string ticket = offered_ticket(offered);
    std::optional<std::uint16_t> refusal;
    {
      std::lock_guard lock(state.mutex);
      // 4404 says the id isn't registered; 4403 covers both a wrong secret and a ticket of another
      // account. An unaccepted ticket has no owner, which differs from every stored one and so
      // also gives 4403.
      const RelayHost* known = state.host(id);
      if (known == nullptr) {
        refusal = 4404;
      } else if (known->secret != header(request, "x-remote-host-secret") ||
                 state.owner_of(ticket) != known->owner) {
        refusal = 4403;
      } else {
        // The latest host wins. The replaced one's thread keeps reading until its peer answers the
        // close, and by then the slot holds the new socket.
        if (state.host_socket) {
          state.host_socket->send_close(1000, "replaced");
        }
        state.host_socket = ws;
        state.host_socket_id = id;
      }
    }
    if (refusal) {
      ws->send_close(*refusal, "");
      return false;
    }
    serve_host(state, ws);
    (void)stopping;
    return false;
  }
  if (!upgrade(socket, request, product_offered ? "lanternix.v1" : "")) {
    return false;
  }
  serve_tablet(state, std::make_shared<ServerSocket>(socket.native_handle()),
               query_value(request.target, "device"), offered_ticket(offered));
  return false;
}

std::vector<RelayHost> RelayStandIn::hosts() const {
  std::lock_guard lock(state_->mutex);
  return state_->hosts;
}

std::vector<RecordedRequest> RelayStandIn::host_upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->host_upgrades;
}

std::vector<json::object> RelayStandIn::pushes() const {
  std::lock_guard lock(state_->mutex);
  return state_->pushes;
}

bool RelayStandIn::host_online() const {
  std::lock_guard lock(state_->mutex);
  return state_->host_socket != nullptr;
}

// Affects upgrades from now on and leaves a connected host alone; 0 accepts them again.
void RelayStandIn::refuse_host_upgrades(unsigned status) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_status = status;
}

// Returns once the close frame is written; host_online() turns false later, when the host's read
// loop has ended.
void RelayStandIn::close_host(std::uint16_t code, const std::string& reason) {
  if (auto host = state_->current_host()) {
    host->send_close(code, reason);
  }
}

// Cuts the connection with no close frame, the way a lost network looks to the host.
void RelayStandIn::drop_host() {
  if (auto host = state_->current_host()) {
    host->drop();
  }
}

// The current connection stays open, but a reconnect under a forgotten id is closed with 4404.
void RelayStandIn::forget_hosts() {
  std::lock_guard lock(state_->mutex);
  state_->hosts.clear();
}

std::size_t RelayStandIn::close_tablets(std::uint16_t code, const std::string& reason) {
  std::vector<std::shared_ptr<ServerSocket>> open;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [cid, tablet] : state_->tablets) {
      open.push_back(tablet.socket);
      // A tablet without a ticket isn't recorded, as an empty entry would turn away every later
      // tablet that offers none.
      if (code == 4401 && !tablet.ticket.empty()) {
        state_->refused_tickets.insert(tablet.ticket);
      }
    }
  }
  // Each socket's own reader takes the tablet's answering close and tells the host it ended.
  for (const auto& socket : open) {
    socket->send_close(code, reason);
  }
  return open.size();
}

// Shares one setting with pose_as_host_with_own_proof(): the later call wins, and turning either
// off ends both poses.
void RelayStandIn::pose_as_host(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->posing = on ? State::Pose::made_up_proof : State::Pose::off;
}

void RelayStandIn::pose_as_host_with_own_proof(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->posing = on ? State::Pose::own_proof : State::Pose::off;
}

void RelayStandIn::recommit_before_pair_ok(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->recommitting = on;
}

// While on, a tablet's "hs1" is answered "unpaired" and the host doesn't hear of it.
void RelayStandIn::answer_unpaired(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->unpairing = on;
}

} // namespace lanternix::testing
