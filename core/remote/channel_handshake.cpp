/*
 * Answers a tablet's "hs1" on a channel the link already knows. The message's key and nonce are
 * decoded, joined with the host's own into a transcript, and turned into the channel's two frame
 * keys. The keys are installed before "hs2" leaves; after that the screen's last-seen time, the
 * log entry and the connect event follow. The link, state, crypto and log locks are each taken
 * briefly and let go again, because the helpers called in between take them for themselves.
 */
#include "core/remote/channel_handshake.hpp"

#include "core/remote/host.hpp"
#include "core/remote/relay_messages.hpp"
#include "core/remote/screen_views.hpp"
#include "remote/handshake.hpp"
#include "remote/labels.hpp"
#include "seal/primitives.hpp"

namespace lanternix::core {

namespace json = boost::json;

namespace {

// Passes the bytes on only at exactly N: with N at 32, both 31 and 33 bytes give none instead of
// being padded or cut. The check also keeps the copy below inside `out`.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> exact_bytes(const std::optional<remote::Bytes>& bytes) {
  if (!bytes || bytes->size() != N) {
    return std::nullopt;
  }
  std::array<unsigned char, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The cause of a failed decode is dropped here, so a malformed text looks to the callers like one
// of the wrong length.
std::optional<remote::Bytes> decoded(const std::string& text) {
  auto bytes = remote::b64url_decode(text);
  return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// The transcript of this handshake, or none when a key or the nonce does not decode.
std::optional<remote::HandshakeTranscript> transcript_of(RemoteHost& host, const Screen& screen,
                                                         const Channel& channel,
                                                         const json::object& message,
                                                         const remote::P256KeyPair& ephemeral,
                                                         const remote::HandshakeNonce& host_nonce) {
  auto tablet_static = exact_bytes<remote::public_key_size>(decoded(screen.pub));
  auto tablet_ephemeral =
      exact_bytes<remote::public_key_size>(decoded(member_text(message, "e").value_or("")));
  auto tablet_nonce =
      exact_bytes<remote::handshake_nonce_size>(decoded(member_text(message, "n").value_or("")));
  if (!tablet_static || !tablet_ephemeral || !tablet_nonce) {
    return std::nullopt;
  }
  remote::HandshakeTranscript transcript;
  transcript.tablet_static = *tablet_static;
  transcript.host_static = host.key.public_key;
  transcript.tablet_ephemeral = *tablet_ephemeral;
  transcript.host_ephemeral = ephemeral.public_key;
  transcript.tablet_nonce = *tablet_nonce;
  transcript.host_nonce = host_nonce;
  {
    // Only the id is read under the state lock. Without a registration the transcript keeps its
    // default host id.
    std::lock_guard lock(host.state_mutex);
    if (host.state.registration) {
      transcript.host_id = host.state.registration->host_id;
    }
  }
  transcript.device_id = channel.device;
  return transcript;
}

// Both ciphers are swapped in one step under the crypto lock, so nobody can seal with a new key
// while opening with an old one. Parts collected under the earlier keys are dropped, and the
// channel counts as unproven again until a frame opens under the new ones.
void install_keys(Channel& channel, const remote::ChannelKeys& keys) {
  {
    std::lock_guard lock(channel.crypto_mutex);
    channel.crypto.reset(
        new ChannelCrypto{remote::FrameCipher(keys.host_to_tablet, remote::host_to_client_label),
                          remote::FrameCipher(keys.tablet_to_host, remote::client_to_host_label)});
  }
  drop_message_in_progress(channel);
  channel.proven.store(false);
}

// The channel's new "channel" log entry; an earlier one of the same channel ends as "closed".
std::uint64_t open_log_entry(RemoteHost& host, Channel& channel, const Screen& screen) {
  std::optional<std::uint64_t> earlier;
  {
    std::lock_guard lock(channel.log_mutex);
    earlier = channel.log_id;
  }
  if (earlier) {
    finish_log_entry(host, *earlier, "closed", true);
  }
  const std::uint64_t id = log_append(host, "channel", screen.id, screen.name, channel.info);
  std::lock_guard lock(channel.log_mutex);
  channel.log_id = id;
  return id;
}

} // namespace

// A handshake may come again on the same channel; it then replaces the keys and starts a new log
// entry. A `cid` the link does not know is ignored without an answer.
void on_hs1(RemoteHost& host, std::uint32_t cid, const json::object& message) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(host.link_mutex);
    auto found = host.link.channels.find(cid);
    if (found == host.link.channels.end()) {
      return;
    }
    // The shared pointer keeps the channel alive if the link closes it while the handshake is
    // still running.
    channel = found->second;
  }
  auto screen = find_screen(host, channel->device);
  if (!screen) {
    send_to_relay(host, json::object{{"op", "unpaired"}, {"cid", cid}});
    return;
  }
  const remote::P256KeyPair ephemeral = remote::generate_key_pair();
  remote::HandshakeNonce host_nonce{};
  seal::detail::random_fill(host_nonce);
  auto transcript = transcript_of(host, *screen, *channel, message, ephemeral, host_nonce);
  // A transcript that could not be built and a derivation that failed meet in the same branch
  // below, and nothing on the channel has changed by then.
  auto keys = transcript ? remote::host_channel_keys(host.key.secret, ephemeral.secret, *transcript)
                         : std::expected<remote::ChannelKeys, std::string>(std::unexpected(""));
  if (!keys) {
    send_to_relay(host,
                  json::object{{"op", "kick"}, {"cid", cid}, {"reason", "Handshake failed."}});
    return;
  }
  // The keys must be in place before "hs2" goes out: the tablet may send its first sealed frame as
  // soon as it has the answer.
  install_keys(*channel, *keys);
  send_to_relay(host, json::object{{"op", "hs2"},
                                   {"cid", cid},
                                   {"e", remote::b64url(ephemeral.public_key)},
                                   {"n", remote::b64url(host_nonce)}});
  {
    std::lock_guard lock(host.state_mutex);
    // Looked up again by id, so a screen revoked since the first lookup simply matches nothing and
    // is not brought back.
    for (auto& stored : host.state.screens) {
      if (stored.id == screen->id) {
        stored.last_seen = now_ms();
      }
    }
  }
  save_host_state(host);
  const std::uint64_t log_id = open_log_entry(host, *channel, *screen);
  publish(host, ScreenConnected{screen->id, log_id});
}

} // namespace lanternix::core
