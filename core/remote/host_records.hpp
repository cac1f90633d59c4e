// The records the remote host keeps across restarts: its state (identity key, relay
// registration, paired screens, used decisions, the switched-off flag) and its connection log,
// with their stored JSON forms.
//
// Writers write every member, an absent optional one as null; readers take members in any order,
// ignore unknown ones, refuse a member given twice in the top-level object and fill the optional
// ones that are missing with their defaults. A failure names the first bad member.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::core {

// The host's registration at the relay.
struct Registration {
  std::string relay;   // the relay base address it was made with
  std::string host_id; // emptied when the relay forgets the host
  std::string secret;  // base64url of 32 random bytes; proves the host's connections
  std::string owner;   // the ticket's "sub" that registered it
};

struct PushRegistration {
  std::string platform; // "apns", "fcm" or "relay"
  std::string token;
  bool sandbox = false;
};

// A paired tablet.
struct Screen {
  std::string id;
  std::string name;
  std::string platform;
  std::string pub;                        // its P-256 key, base64url
  std::optional<std::string> signing_key; // pinned at its first registration
  std::int64_t paired_at = 0;             // ms since the Unix epoch
  std::optional<std::int64_t> last_seen;  // its last completed handshake
  std::optional<PushRegistration> push;
};

// A signed decision already accepted: the screen id, a colon and the decision's nonce.
struct Seen {
  std::string key;
  std::int64_t exp = 0;
};

struct HostState {
  std::uint32_t version = 1;
  boost::json::value key; // the identity key record (remote/host_key.hpp)
  std::optional<Registration> registration;
  std::vector<Screen> screens;
  std::vector<Seen> seen;
  bool disabled = false;
};

// One pairing attempt or channel session of a tablet.
struct LogEntry {
  std::uint64_t id = 0; // larger is newer
  std::string kind;     // "pairing" or "channel"
  std::string screen;
  std::string screen_name;
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  std::optional<std::string> outcome;
  boost::json::value info; // null when none
};

template <typename T> using RecordRead = std::expected<T, std::string>;

boost::json::value host_state_json(const HostState& state);
RecordRead<HostState> read_host_state(std::string_view text);

boost::json::value log_entry_json(const LogEntry& entry);
boost::json::array log_json(const std::vector<LogEntry>& entries);
RecordRead<std::vector<LogEntry>> read_log(std::string_view text);

} // namespace lanternix::core
