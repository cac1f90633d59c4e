// The stand-in's SCRAM-SHA-256 sign-in (RFC 5802, RFC 7677) as MongoDB runs it over saslStart and
// saslContinue: the client's proof is checked against the configured password and the server
// signature is answered, so the driver's own verification of the server passes too.
#include "base/base64.hpp"
#include "testing/peers/mongo/standin_state.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace lanternix::testing {

namespace {

using Bytes = std::vector<unsigned char>;

// The same count is announced to the client as "i=" and used in salted_password; if the two
// differed, a correct password would give a proof that fails.
constexpr int iterations = 4096;
// 28 bytes, the salt length servers use with SHA-256.
constexpr std::string_view salt_text = "lanternix-stand-in-salt-28-b";

// The buffer is sized for the largest digest and then cut to the length HMAC reports, 32 bytes
// here. The proof's size check and the XOR in standin_sasl_continue rely on that exact length.
Bytes hmac(const Bytes& key, std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  out.resize(size);
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Runs PBKDF2 over the fixed salt that the server's first message announces, giving the 32-byte
// key from which the client and server keys both derive.
Bytes salted_password(const std::string& password) {
  Bytes out(SHA256_DIGEST_LENGTH);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt_text.data()),
                    static_cast<int>(salt_text.size()), iterations, EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

// The text of a command's binary "payload".
std::string payload_of(const BsonDoc& command) {
  // A payload sent as a string is accepted too. One that is missing or of another type reads as
  // empty text, which both sign-in steps then refuse.
  const auto* value = command.find("payload");
  const auto* binary = value == nullptr ? nullptr : value->get<engines::BsonBinary>();
  if (binary != nullptr) {
    return std::string(binary->bytes.begin(), binary->bytes.end());
  }
  const auto* text = engines::as_string(value);
  return text == nullptr ? "" : *text;
}

// The value of "k=" in a comma-separated SCRAM message.
std::string attribute(std::string_view message, char key) {
  const std::string prefix = std::string(1, key) + "=";
  std::size_t at = 0;
  // The last part has no comma after it, so its end is clamped to the message size and the next
  // start lies past it, ending the loop. In "n=ann,r=abc" with 'r', the parts start at 0 and 6,
  // and "abc" is returned. Any further "=" stays in the value, as base64 padding needs.
  while (at <= message.size()) {
    const std::size_t end = std::min(message.find(',', at), message.size());
    const auto part = message.substr(at, end - at);
    if (part.starts_with(prefix)) {
      return std::string(part.substr(prefix.size()));
    }
    at = end + 1;
  }
  return {};
}

BsonDoc sasl_reply(std::string_view payload, bool done) {
  BsonDoc reply;
  reply.insert("conversationId", engines::int32_value(1));
  reply.insert("done", done);
  reply.insert("payload", engines::BsonBinary{0, Bytes(payload.begin(), payload.end())});
  return standin_ok(std::move(reply));
}

// An unknown user, a malformed message and a wrong proof share this answer, so the client can't
// tell which check failed.
BsonDoc refused() {
  return standin_failure(18, "AuthenticationFailed", "Authentication failed.");
}

} // namespace

BsonDoc standin_sasl_start(const MongoStandInOptions& options, const BsonDoc& command,
                           StandInSession& session) {
  const auto* mechanism = engines::as_string(command.find("mechanism"));
  if (mechanism == nullptr || *mechanism != "SCRAM-SHA-256") {
    return standin_failure(334, "MechanismUnavailable", "Unsupported mechanism");
  }
  const std::string first = payload_of(command);
  // This header means no channel binding and no separate authorization identity. Its three
  // characters are not part of the signed text, so "n,,n=ann,r=abc" is kept as "n=ann,r=abc".
  if (!first.starts_with("n,,")) {
    return refused();
  }
  // A new attempt drops all that an earlier one left, so its nonce and proof can't carry over.
  session = StandInSession{};
  session.client_first_bare = first.substr(3);
  if (attribute(session.client_first_bare, 'n') != options.user) {
    return refused();
  }
  Bytes random(18);
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  // The client's nonce must come first, since the driver checks that the combined nonce extends
  // its own. The 18 random bytes become 24 base64 characters without padding.
  session.nonce = attribute(session.client_first_bare, 'r') + base::base64_encode(random);
  session.server_first = "r=" + session.nonce + ",s=" + base::base64_encode(salt_text) +
                         ",i=" + std::to_string(iterations);
  return sasl_reply(session.server_first, false);
}

BsonDoc standin_sasl_continue(const MongoStandInOptions& options, const BsonDoc& command,
                              StandInSession& session) {
  // The step after a valid proof only closes the conversation. The session counts as signed in
  // from here, not from the proof itself.
  if (session.proved) {
    session.authenticated = true;
    return sasl_reply("", true);
  }
  const std::string final_message = payload_of(command);
  const auto proof_at = final_message.find(",p=");
  // Without the check for an empty first message, a continue with no start before it would compare
  // an absent "r" with an empty nonce and pass.
  if (session.server_first.empty() || proof_at == std::string::npos ||
      attribute(final_message, 'r') != session.nonce) {
    return refused();
  }
  // Both sides sign this text byte for byte, which is why the session keeps the two earlier
  // messages exactly as they were sent.
  const std::string auth_message = session.client_first_bare + "," + session.server_first + "," +
                                   final_message.substr(0, proof_at);
  const Bytes salted = salted_password(options.password);
  const Bytes stored_key = sha256(hmac(salted, "Client Key"));
  const Bytes signature = hmac(stored_key, auth_message);
  const auto proof = base::base64_decode(final_message.substr(proof_at + 3));
  if (!proof || proof->size() != signature.size()) {
    return refused();
  }
  Bytes client_key(signature.size());
  // The client sent its key XORed with this same signature, so a second XOR brings the key back.
  // Its hash must then equal the stored key.
  for (std::size_t i = 0; i < signature.size(); ++i) {
    client_key[i] = static_cast<unsigned char>((*proof)[i] ^ signature[i]);
  }
  if (sha256(client_key) != stored_key) {
    return refused();
  }
  session.proved = true;
  const Bytes server_signature = hmac(hmac(salted, "Server Key"), auth_message);
  return sasl_reply("v=" + base::base64_encode(server_signature), false);
}

} // namespace lanternix::testing
