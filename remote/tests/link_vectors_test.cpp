// The shared vector file (link_vectors.json, written by link_vectors.py from an independent
// implementation): the labels, base64url, keys, fingerprints, pairing values, handshake keys and
// first frames must come out the same here as on the tablet's page, which reads the same file.
#include "remote/b64url.hpp"
#include "remote/decision.hpp"
#include "remote/fingerprint.hpp"
#include "remote/frames.hpp"
#include "remote/handshake.hpp"
#include "remote/labels.hpp"
#include "remote/p256.hpp"
#include "remote/pairing_code.hpp"
#include "remote/tests/outcome.hpp"
#include "testing/harness/build_locations.hpp"

#include <boost/json/parse.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace lanternix::remote {
namespace {

namespace json = boost::json;

// The file is read and parsed on first use and kept for the whole run, so references into it stay
// good. If it can't be opened the text is empty and the parse throws, so the test that asked for
// it fails.
const json::value& vectors() {
  static const json::value loaded = [] {
    std::ifstream file(lanternix::testing::source_root() / "remote/tests/link_vectors.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
  }();
  return loaded;
}

// A section missing from the file throws here, so its test fails and does not pass with nothing
// checked.
const json::array& cases(std::string_view name) {
  return vectors().at(name).as_array();
}

std::string text(const json::value& entry, std::string_view key) {
  return std::string(entry.at(key).as_string());
}

// Reads two digits at a time: "0aff" gives the bytes 10 and 255. A single digit left at the end is
// dropped, and a pair that does not start with a hex digit throws.
Bytes hex(std::string_view digits) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A text that does not decode is recorded as a failure, but the test goes on with empty bytes, so
// the caller needs no check of its own.
Bytes decoded(const json::value& entry, std::string_view key) {
  auto bytes = b64url_decode(text(entry, key));
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(Bytes{});
}

// Like `decoded`, it records a failure and goes on with a default key. Use it only for points that
// should parse; the bad ones go to parse_public_key directly.
PublicKeyBytes point(const json::value& entry, std::string_view key) {
  auto parsed = parse_public_key(decoded(entry, key));
  EXPECT_TRUE(parsed.has_value()) << text(entry, key);
  return parsed.value_or(PublicKeyBytes{});
}

// Copies at most N bytes, so a wrong length never reads or writes past an end. Fewer bytes leave
// zeros at the end and more are cut off; either way the size check marks the test as failed.
template <std::size_t N> std::array<unsigned char, N> fixed(const Bytes& bytes) {
  std::array<unsigned char, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(LinkVectors, LabelsAreTheOnesThisSideUses) {
  const auto& labels = vectors().at("labels");
  const std::pair<std::string_view, std::string_view> ours[] = {
      {"fingerprint", fingerprint_label},
      {"commitment", commitment_label},
      {"code", code_label},
      {"pairOk", pair_ok_label},
      {"transcript", transcript_label},
      {"channelKey", channel_key_label},
      {"clientToHost", client_to_host_label},
      {"hostToClient", host_to_client_label},
      {"decisionPrefix", decision_prefix},
  };
  for (const auto& [name, value] : ours) {
    EXPECT_EQ(labels.at(name).as_string(), value) << name;
  }
  // The loop finds a label of ours that the file lacks or spells differently. Equal sizes also
  // rule out a label in the file that this list does not have.
  EXPECT_EQ(labels.as_object().size(), std::size(ours));
}

TEST(LinkVectors, Base64Url) {
  for (const auto& entry : cases("base64url")) {
    auto bytes = b64url_decode(text(entry, "text"));
    // An entry with an error must fail with just that text. If it decoded after all, failure_of
    // gives the empty text, which does not match.
    if (entry.as_object().contains("error")) {
      EXPECT_EQ(failure_of(bytes, ""), text(entry, "error")) << text(entry, "text");
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << text(entry, "text");
    EXPECT_EQ(*bytes, hex(text(entry, "bytes"))) << text(entry, "text");
    // Entries with a "why" only have to decode to the right bytes. The others must also encode
    // back to the very same text.
    if (!entry.as_object().contains("why")) {
      EXPECT_EQ(b64url(*bytes), text(entry, "text"));
    }
  }
}

TEST(LinkVectors, PublicKeysOfScalars) {
  for (const auto& entry : cases("keys")) {
    auto secret = secret_key_from_bytes(hex(text(entry, "d")));
    ASSERT_TRUE(secret.has_value()) << text(entry, "d");
    EXPECT_EQ(b64url(public_key_of(*secret)), text(entry, "pub")) << text(entry, "d");
    // The file's point also goes through the parser, so a good key is shown to be accepted and to
    // come out unchanged.
    EXPECT_EQ(point(entry, "pub"), public_key_of(*secret));
  }
}

TEST(LinkVectors, BadPointsAreRefused) {
  for (const auto& entry : cases("badPoints")) {
    // The base64url itself must be good, since `decoded` checks it, so the refusal comes from the
    // point parser. Every kind of bad point gives the same message.
    EXPECT_EQ(failure_of(parse_public_key(decoded(entry, "bytes")), ""), bad_public_key)
        << text(entry, "why");
  }
}

TEST(LinkVectors, Fingerprints) {
  bool leading_zero = false;
  for (const auto& entry : cases("fingerprints")) {
    const std::string digits = text(entry, "digits");
    const PublicKeyBytes key = point(entry, "pub");
    EXPECT_EQ(key_fingerprint_digits(key), digits);
    // The text form is the digits with a space after the fourth and the eighth: 012345678901 reads
    // 0123 4567 8901.
    EXPECT_EQ(key_fingerprint_text(key),
              digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8));
    // A fingerprint printed as a plain number would lose its leading zero. The flag makes sure at
    // least one entry would show that.
    leading_zero = leading_zero || digits.front() == '0';
  }
  EXPECT_TRUE(leading_zero) << "the file must cover a fingerprint with a leading zero";
}

TEST(LinkVectors, PairingCommitmentsAndCodes) {
  bool below_100000 = false;
  for (const auto& entry : cases("pairings")) {
    const auto host = point(entry, "hostPub");
    const auto tablet = point(entry, "tabletPub");
    const auto host_nonce = fixed<pairing_nonce_size>(decoded(entry, "hostNonce"));
    const auto tablet_nonce = fixed<pairing_nonce_size>(decoded(entry, "tabletNonce"));
    // Only the host's nonce goes in, so the commitment does not depend on the tablet's nonce.
    EXPECT_EQ(b64url(pairing_commitment(host, tablet, host_nonce)), text(entry, "commit"));
    // The tablet comes first here, while the commitment above takes the host first. Both keys have
    // one type and so do both nonces, so the compiler won't notice a swap; only the expected code
    // will.
    const std::string code = pairing_code(tablet, host, tablet_nonce, host_nonce);
    EXPECT_EQ(code, text(entry, "code"));
    // The code is text, so a value such as 4217 has to keep its zeros and read 004217.
    below_100000 = below_100000 || code.front() == '0';
  }
  EXPECT_TRUE(below_100000) << "the file must cover a code below 100000";
}

// The secrets in the file are hex, unlike the base64url of the public keys and nonces. A bad one
// is recorded as a failure and a default key stands in for it.
SecretKey scalar(const json::value& entry, std::string_view key) {
  auto secret = secret_key_from_bytes(hex(text(entry, key)));
  EXPECT_TRUE(secret.has_value()) << key;
  return secret.value_or(SecretKey{});
}

// The host derives the proof from its side, the tablet from its own: the same bytes, and another
// code, nonce or key gives other bytes.
TEST(LinkVectors, PairOkProofsFromBothSides) {
  for (const auto& entry : cases("pairings")) {
    // The members are filled by position: tablet key, host key, tablet nonce, host nonce, code.
    // Swapping the keys or the nonces would still compile and give another proof.
    PairingTranscript transcript{point(entry, "tabletPub"), point(entry, "hostPub"),
                                 fixed<pairing_nonce_size>(decoded(entry, "tabletNonce")),
                                 fixed<pairing_nonce_size>(decoded(entry, "hostNonce")),
                                 text(entry, "code")};
    // Each side combines its own secret with the other side's public key. Both reach the same
    // shared value, so the two proofs can be equal though neither side holds the other's secret.
    const auto by_host =
        pairing_proof(scalar(entry, "hostStatic"), transcript.tablet_key, transcript);
    const auto by_tablet =
        pairing_proof(scalar(entry, "tabletStatic"), transcript.host_key, transcript);
    ASSERT_TRUE(by_host && by_tablet);
    EXPECT_EQ(b64url(*by_host), text(entry, "proof"));
    EXPECT_EQ(*by_tablet, *by_host);
    PairingTranscript other_code = transcript;
    // Should the real code be 000000, 000001 is used, so the changed code differs for every entry.
    other_code.code = transcript.code == "000000" ? "000001" : "000000";
    PairingTranscript other_nonce = transcript;
    other_nonce.host_nonce[0] ^= 1;
    // The keys stay the same, so a different proof can come only from the changed code or the
    // single flipped bit of the nonce.
    for (const auto& changed : {other_code, other_nonce}) {
      EXPECT_NE(*pairing_proof(scalar(entry, "hostStatic"), transcript.tablet_key, changed),
                *by_host);
    }
  }
}

// The way back from `hex`, always in lower case: 0xAF gives "af". The file's hex must be in lower
// case too, as the results are compared as text.
std::string hex_of(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

TEST(LinkVectors, HandshakeKeysFromBothSides) {
  for (const auto& entry : cases("handshakes")) {
    const SecretKey host_static = scalar(entry, "hostStatic");
    const SecretKey host_ephemeral = scalar(entry, "hostEphemeral");
    const SecretKey tablet_static = scalar(entry, "tabletStatic");
    const SecretKey tablet_ephemeral = scalar(entry, "tabletEphemeral");
    HandshakeTranscript transcript;
    // The public keys are computed from the secrets, so the transcript can't hold a key that does
    // not belong to them.
    transcript.host_static = public_key_of(host_static);
    transcript.host_ephemeral = public_key_of(host_ephemeral);
    transcript.tablet_static = public_key_of(tablet_static);
    transcript.tablet_ephemeral = public_key_of(tablet_ephemeral);
    transcript.tablet_nonce = fixed<handshake_nonce_size>(decoded(entry, "tabletNonce"));
    transcript.host_nonce = fixed<handshake_nonce_size>(decoded(entry, "hostNonce"));
    transcript.host_id = text(entry, "hostId");
    transcript.device_id = text(entry, "device");
    // Checked before the channel keys, so a wrong transcript shows up here and is not mistaken for
    // a fault in deriving the keys.
    EXPECT_EQ(hex_of(transcript_hash(transcript)), text(entry, "transcript"));

    // Each side passes only its own two secrets; the other side's public keys come out of the
    // transcript.
    auto host = host_channel_keys(host_static, host_ephemeral, transcript);
    auto tablet = tablet_channel_keys(tablet_static, tablet_ephemeral, transcript);
    ASSERT_TRUE(host.has_value() && tablet.has_value());
    for (const auto* keys : {&*host, &*tablet}) {
      EXPECT_EQ(hex_of(keys->tablet_to_host), text(entry, "clientToHost"));
      EXPECT_EQ(hex_of(keys->host_to_tablet), text(entry, "hostToClient"));
    }

    // Each side seals what the file holds, and the other side opens it in order.
    FrameCipher tablet_seal(tablet->tablet_to_host, client_to_host_label);
    // Each direction has its own key, label and pair of ciphers, and each cipher counts for
    // itself. Frames from the tablet therefore don't move the counter of those from the host.
    FrameCipher host_open(host->tablet_to_host, client_to_host_label);
    FrameCipher host_seal(host->host_to_tablet, host_to_client_label);
    FrameCipher tablet_open(tablet->host_to_tablet, host_to_client_label);
    for (const auto& frame : entry.at("frames").as_array()) {
      const bool from_tablet = frame.at("from") == "tablet";
      const Bytes plain = hex(text(frame, "plain"));
      // The sealed bytes depend on the counter, so the frames must be taken in the file's order.
      // Skipping one would change all later ones from the same side.
      const Bytes sealed = (from_tablet ? tablet_seal : host_seal).seal(plain);
      EXPECT_EQ(hex_of(sealed), text(frame, "frame"));
      auto opened = (from_tablet ? host_open : tablet_open).open(sealed);
      ASSERT_TRUE(opened.has_value()) << text(frame, "frame");
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(LinkVectors, ADecisionTheTabletSignsVerifiesHere) {
  for (const auto& entry : cases("decisions")) {
    const json::object& signed_decision = entry.at("decision").as_object();
    // The members are given by position. The time is the decision's own issuedAt and not the
    // clock, so the stored token verifies the same on any day.
    DecisionExpect expect{"lanternix", "h-1",
                          "s-1",       "lanternix.approval",
                          "a-1",       signed_decision.at("issuedAt").as_int64(),
                          600000,      60000};
    auto checked = verify_decision(text(entry, "token"), decoded(entry, "pub"), expect);
    ASSERT_TRUE(checked.has_value()) << decision_error_code(checked.error());
    EXPECT_EQ(checked->nonce, signed_decision.at("nonce").as_string());
    EXPECT_EQ(checked->extra, signed_decision.at("extra"));
  }
}

} // namespace
} // namespace lanternix::remote
