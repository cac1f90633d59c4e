// The joining computer's side of an invitation and of a device pairing, against the stand-in
// playing the approver: the acceptance with a fresh nonce, the code once the approver's nonce is
// revealed, "----" for a nonce that does not match the commitment, the device nonce sent once.
#include "base/base64.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/members/invitations.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "seal/codes.hpp"
#include "seal/key_text.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Gives the raw key bytes as base64 without padding, the text form used here for
// approverPublicKey; nonces go through seal::b64url_encode_key instead.
std::string standard_b64(const seal::PublicKey& key) {
  return base::base64_encode(key.data(), key.size(), base::Padding::without);
}

// Holds the approver's half of the exchange: its key pair, its nonce and the commitment to that
// nonce. Each test puts the public key and commitment in the cloud first and reveals the nonce
// later, if at all.
struct InviteFixture : AccountFixture {
  QuickInvites quick_invites;

  // English is set because the tests compare message texts word for word, and "u1" is the user the
  // invites are added for. The commitment can be computed here because member initializers,
  // including the nonce's, run before the constructor body.
  InviteFixture() {
    set_language_english(true);
    sign_in_as("u1");
    commitment = seal::nonce_commitment(std::span<const unsigned char, 32>(nonce.data(), 32));
  }
  // The code both sides must show for a pairing id, from what the cloud holds.
  std::string expected_code(const std::string& id, const std::string& device_nonce) {
    // The material is the approver's 32 nonce bytes followed by the device's, 64 in all when both
    // have full length. The approver's public key also goes before the device's, so swapping
    // either pair changes the input to the code.
    std::vector<unsigned char> material(nonce.begin(), nonce.end());
    auto joined = seal::b64_decode_any(device_nonce).value();
    material.insert(material.end(), joined.begin(), joined.end());
    return seal::pairing_code(id, approver.public_key, device_key_pair(*core).public_key, material);
  }

  seal::KeyPair approver = seal::new_key_pair();
  // Fixed bytes keep the commitment the same on each run. The value is free as long as it differs
  // from the wrong nonce the first test reveals.
  std::array<unsigned char, 32> nonce = [] {
    std::array<unsigned char, 32> bytes{};
    bytes.fill(9);
    return bytes;
  }();
  std::string commitment;
};

TEST_F(InviteFixture, AnAcceptedInvitationShowsTheCodeOnceTheNonceMatches) {
  cloud->add_invite("u1", json::object{{"id", "inv1"},
                                       {"workspaceId", "w9"},
                                       {"workspaceName", "Ops"},
                                       {"invitedBy", "a@example.com"},
                                       {"roleName", "Dev"},
                                       {"status", "invited"},
                                       {"approverPublicKey", standard_b64(approver.public_key)},
                                       {"commitment", commitment}});
  // The commitment is already in the cloud, yet before acceptance the code is null and the status
  // stays "invited". The comparison is on text, so field order counts too.
  EXPECT_EQ(call("team.invites"),
            R"({"result":[{"id":"inv1","workspaceId":"w9","workspaceName":"Ops",)"
            R"("invitedBy":"a@example.com","roleName":"Dev","expiresAt":null,)"
            R"("pairingCode":null,"status":"invited"}]})");
  EXPECT_EQ(call("team.acceptInvite", R"({"inviteId":"nope"})"),
            R"({"error":{"code":"not_found","message":"This invite no longer exists"}})");

  // Accepting moves the invite to "pairing", but the code stays null because the approver's nonce
  // has not been revealed yet.
  const auto accepted = json::parse(call("team.acceptInvite", R"({"inviteId":"inv1"})"));
  EXPECT_EQ(accepted.at("result").at("status"), "pairing");
  EXPECT_EQ(accepted.at("result").at("pairingCode"), nullptr);
  const auto sent = *cloud->invite("inv1");
  EXPECT_EQ(sent.at("deviceId"), json::value(device_id(*core)));
  const std::string device_nonce(sent.at("deviceNonce").as_string());
  EXPECT_EQ(seal::b64_decode_any(device_nonce)->size(), 32u);
  // The nonce sent to the cloud is also stored locally under the invite's id, so a later listing
  // can work out the code from the same value.
  EXPECT_EQ(kv_value(core->store, "pairmine:inv1")->at("deviceNonce"), json::value(device_nonce));

  // The approver reveals its nonce: both sides now compute the same four digits.
  cloud->edit_invite("inv1", json::object{{"nonce", seal::b64url_encode_key(nonce)}});
  const auto listed = json::parse(call("team.invites")).at("result").at(0);
  EXPECT_EQ(listed.at("pairingCode"), json::value(expected_code("inv1", device_nonce)));
  // "----" is four characters long as well, so this length check means something only together
  // with the comparison above it.
  EXPECT_EQ(listed.at("pairingCode").as_string().size(), 4u);

  // A nonce that is not the one committed to, or a damaged commitment, shows "----".
  std::array<unsigned char, 32> other{};
  // These 32 bytes have the right length but do not match the commitment made from the fixture's
  // nonce, so only the commitment check can turn them down.
  cloud->edit_invite("inv1", json::object{{"nonce", seal::b64url_encode_key(other)}});
  EXPECT_EQ(json::parse(call("team.invites")).at("result").at(0).at("pairingCode"), "----");
  // The right nonce is put back so that the commitment, now missing its first character, is the
  // only thing wrong.
  cloud->edit_invite("inv1", json::object{{"nonce", seal::b64url_encode_key(nonce)},
                                          {"commitment", commitment.substr(1)}});
  (void)call("team.acceptInvite", R"({"inviteId":"inv1"})");
  EXPECT_EQ(json::parse(call("team.invites")).at("result").at(0).at("pairingCode"), "----");
}

// A refused acceptance leaves no device identity it made: signed out, or signed in after this
// computer's device was removed, whether the invite is unknown or the cloud refuses it. An
// identity that was there before stays.
TEST_F(InviteFixture, ARefusedAcceptanceLeavesNoDeviceIdentityItMade) {
  cloud->add_invite("u1", json::object{{"id", "inv1"},
                                       {"workspaceId", "w9"},
                                       {"status", "invited"},
                                       {"approverPublicKey", standard_b64(approver.public_key)},
                                       {"commitment", commitment}});
  // The identity exists before the refused call, and the check below expects the same id under the
  // signed-in user's key afterwards.
  const std::string kept = device_id(*core);
  EXPECT_EQ(json::parse(call("team.acceptInvite", R"({"inviteId":"nope"})")).at("error").at("code"),
            "not_found");
  EXPECT_EQ(kv_string(core->store, "device_id:u1"), kept);

  // Rows run in order and nothing signs in again, so the signed-out row has to come last. The
  // suffix completes both names: ":u1" gives "device_id:u1" and "device_key:u1".
  const struct {
    bool signed_in;
    std::string invite;
    std::string code;
    std::string suffix; // of the identity's kv and secret names
  } table[] = {
      {true, "nope", "not_found", ":u1"},
      {true, "inv1", "forbidden", ":u1"},
      {false, "inv1", "signed_out", ""},
  };
  // The invite "inv1" does exist, so its signed-in row gets as far as the accept request and is
  // refused there, while "nope" fails as not found.
  cloud->fail("POST /v1/invites/inv1/accept",
              testing::CloudFault{403, R"({"error":"forbidden","message":"no"})", {}, -1});
  for (const auto& row : table) {
    SCOPED_TRACE(row.invite + (row.signed_in ? " signed in" : " signed out"));
    if (row.signed_in) {
      // Without this the identity from before would still be there, and the checks below could not
      // tell it from one made by the refused call.
      delete_device_identity(*core);
    } else {
      (void)call("account.signOut");
    }
    const auto answer =
        json::parse(call("team.acceptInvite", R"({"inviteId":")" + row.invite + R"("})"));
    EXPECT_EQ(answer.at("error").at("code"), json::value(row.code)) << answer;
    EXPECT_FALSE(kv_string(core->store, "device_id" + row.suffix));
    // The call to value() unwraps the lookup's result; what must be empty is the secret inside it.
    EXPECT_FALSE(secret_get(core->store, "device_key" + row.suffix).value());
    // The nonce record kept for a pairing must not outlive the refusal either.
    EXPECT_FALSE(kv_value(core->store, "pairmine:" + row.invite));
  }
}

TEST_F(InviteFixture, ADevicePairingSendsThisComputersNonceOnce) {
  ASSERT_TRUE(core->store.execute("INSERT INTO workspaces (id, team, data, version) VALUES "
                                  "('w1', 1, '{\"name\":\"Ops\"}', 3)"));
  // Only "p1" names this computer's device id; "other" belongs to another device and must not be
  // listed. "p1" sits at index 1, which the nonce edit further down relies on.
  cloud->set_sync_document(
      "w1", json::object{
                {"version", 3},
                {"workspace", json::object{{"name", "Ops"}}},
                {"pairings",
                 json::array{json::object{
                                 {"id", "other"}, {"kind", "device"}, {"deviceId", "someone-else"}},
                             json::object{{"id", "p1"},
                                          {"kind", "device"},
                                          {"deviceId", device_id(*core)},
                                          {"approverPublicKey", standard_b64(approver.public_key)},
                                          {"commitment", commitment}}}}});
  // No accept call is made for a device pairing: listing the invites is itself what sends the
  // nonce.
  const auto first = json::parse(call("team.invites")).at("result").as_array();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(base::to_json_text(first[0]),
            R"({"id":"p1","workspaceId":"w1","workspaceName":"Ops",)"
            R"("invitedBy":"Your other computer or an Admin","roleName":"New computer",)"
            R"("expiresAt":null,"pairingCode":null,"status":"pairing","kind":"device"})");
  (void)call("team.invites");
  // Two listings have run by now, and exactly one request may have gone out. A second one with a
  // new nonce would leave the two sides computing different codes.
  const auto sends = cloud->requests_of("POST /v1/workspaces/w1/pairings/p1/device-nonce");
  ASSERT_EQ(sends.size(), 1u);
  const std::string device_nonce(sends[0].json().at("nonce").as_string());

  // This is a copy, so the revealed nonce reaches the cloud only when the document is set again.
  auto doc = *cloud->sync_document("w1");
  doc["pairings"].as_array()[1].as_object()["nonce"] = seal::b64url_encode_key(nonce);
  cloud->set_sync_document("w1", doc);
  // The expected code is built from the nonce captured in the request, which shows that this third
  // listing still uses the value sent by the first.
  EXPECT_EQ(json::parse(call("team.invites")).at("result").at(0).at("pairingCode"),
            json::value(expected_code("p1", device_nonce)));
}

} // namespace
} // namespace lanternix::core::test
