/*
 * Derives the two direction keys of a channel from both sides' static and ephemeral keys. Each
 * side's entry point computes four Diffie-Hellman secrets in a shared order, hashes the transcript
 * and feeds both to HKDF. The sides agree only if they fill the transcript with the same values by
 * role, tablet or host, and not by own and peer.
 */
#include "remote/handshake.hpp"

#include "remote/fault.hpp"
#include "remote/labels.hpp"
#include "seal/primitives.hpp"

#include <memory>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace lanternix::remote {

namespace {

struct ContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Both keys at once, so the 64 bytes of output never sit in a plain buffer.
ChannelKeys hkdf_64(ByteView salt, ByteView input, ByteView info) {
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<unsigned char, 64> okm{};
  std::size_t length = okm.size();
  // Any failed step short-circuits the rest, and the length must still be the full 64 bytes, or
  // part of a key would be left as zeros.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), okm.data(), &length) != 1 || length != okm.size()) {
    platform_fault("HKDF-SHA-256 failed");
  }
  // The order follows the fields of `ChannelKeys`: bytes 0 to 31 are `tablet_to_host`, 32 to 63
  // `host_to_tablet`. Both have the same type, so swapping them would compile and break the
  // channel.
  ChannelKeys keys{SecretKey(seal::KeyView(okm.data(), seal::key_size)),
                   SecretKey(seal::KeyView(okm.data() + seal::key_size, seal::key_size))};
  // Has to follow the construction of both keys, which read from this buffer.
  seal::detail::wipe(okm);
  return keys;
}

// `first` and `second` pair each side's secret with the other side's public key in the order
// both sides list the four results.
struct DhPlan {
  // References only, so a plan must not outlive the keys it was built from; here it lasts for one
  // call.
  const SecretKey& own_static;
  const SecretKey& own_ephemeral;
  const PublicKeyBytes& peer_static;
  const PublicKeyBytes& peer_ephemeral;
};

std::expected<std::array<SecretKey, 4>, std::string> four_secrets(const DhPlan& plan, bool host) {
  // dh1 mixes the host's static key with the tablet's ephemeral one, dh2 the reverse; the tablet
  // finds its halves of those two in the other order.
  const std::pair<const SecretKey*, const PublicKeyBytes*> order[4] = {
      host ? std::pair{&plan.own_static, &plan.peer_ephemeral}
           : std::pair{&plan.own_ephemeral, &plan.peer_static},
      host ? std::pair{&plan.own_ephemeral, &plan.peer_static}
           : std::pair{&plan.own_static, &plan.peer_ephemeral},
      {&plan.own_ephemeral, &plan.peer_ephemeral},
      {&plan.own_static, &plan.peer_static},
  };
  std::array<SecretKey, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    // Both sides reach the same secret at each index. At index 0 the host uses its static secret
    // with the tablet's ephemeral key, and the tablet its ephemeral secret with the host's static
    // key.
    auto shared = ecdh_shared_secret(*order[i].first, *order[i].second);
    if (!shared) {
      return std::unexpected(shared.error());
    }
    out[i] = *shared;
  }
  return out;
}

} // namespace

TranscriptHash transcript_hash(const HandshakeTranscript& t) {
  // Separates the two ids, whose lengths vary: without it, "ab" with "c" would hash the same as
  // "a" with "bc".
  static constexpr unsigned char line_feed = '\n';
  return seal::detail::sha256({seal::text_bytes(transcript_label), t.tablet_static, t.host_static,
                               t.tablet_ephemeral, t.host_ephemeral, t.tablet_nonce, t.host_nonce,
                               seal::text_bytes(t.host_id), ByteView(&line_feed, 1),
                               seal::text_bytes(t.device_id)});
}

ChannelKeys derive_channel_keys(const TranscriptHash& salt, const std::array<SecretKey, 4>& dh) {
  std::array<unsigned char, 4 * seal::key_size> input{};
  for (std::size_t i = 0; i < dh.size(); ++i) {
    // Secret i lands at offset 32 × i, so a different order of the four would give different keys.
    std::copy_n(dh[i].data(), seal::key_size, input.data() + i * seal::key_size);
  }
  ChannelKeys keys = hkdf_64(salt, input, seal::text_bytes(channel_key_label));
  seal::detail::wipe(input);
  return keys;
}

std::expected<ChannelKeys, std::string> host_channel_keys(const SecretKey& host_static,
                                                          const SecretKey& host_ephemeral,
                                                          const HandshakeTranscript& transcript) {
  // Own secrets go first, static before ephemeral, then the peer's public keys in the same order;
  // `true` selects the host's pairing.
  auto dh = four_secrets(
      {host_static, host_ephemeral, transcript.tablet_static, transcript.tablet_ephemeral}, true);
  if (!dh) {
    return std::unexpected(dh.error());
  }
  return derive_channel_keys(transcript_hash(transcript), *dh);
}

std::expected<ChannelKeys, std::string> tablet_channel_keys(const SecretKey& tablet_static,
                                                            const SecretKey& tablet_ephemeral,
                                                            const HandshakeTranscript& transcript) {
  // The mirror of the host's call: the peer keys are now the host's, and `false` swaps the first
  // two pairings.
  auto dh = four_secrets(
      {tablet_static, tablet_ephemeral, transcript.host_static, transcript.host_ephemeral}, false);
  if (!dh) {
    return std::unexpected(dh.error());
  }
  return derive_channel_keys(transcript_hash(transcript), *dh);
}

} // namespace lanternix::remote
