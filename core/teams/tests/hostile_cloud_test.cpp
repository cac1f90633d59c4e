// The cloud as an attacker would run it, against two computers of one team: it plants key grants,
// adds a device of its own to a member, poses as the other computer of a new one and as the
// inviter of a new member, serves an object's older epoch again and keeps a removed member in its
// lists. Every attack is refused and leaves no key with the cloud's device; the people's own flows
// go on.
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/tests/team_run_fixture.hpp"
#include "core/workspaces/reload.hpp"
#include "seal/codes.hpp"
#include "seal/contexts.hpp"
#include "seal/grant_auth.hpp"
#include "seal/key_text.hpp"
#include "seal/sealed_envelope.hpp"

#include <algorithm>
#include <functional>
#include <optional>

namespace lanternix::core::test {
namespace {

std::string b64(const unsigned char* data, std::size_t size) {
  return base::base64_encode(data, size, base::Padding::without);
}

struct HostileCloudFixture : TeamRunFixture {
  HostileCloudFixture() {
    add_environment("e1", "Prod");
    bob = computer_of("bob", "bob@x.io");
    bob_member = join(*bob, "bob@x.io", role("Dev", R"({"e1":"write"})"));
  }

  // A connection in Prod made through the computer's `call`.
  static std::string connection_on(const std::function<std::string(std::string, std::string)>& on,
                                   const std::string& name) {
    return std::string(result_of(on("conn.save", R"({"conn":{"envId":"e1","name":")" + name +
                                                     R"(","kind":"postgres","host":"db",)"
                                                     R"("port":5432}})"))
                           .at("id")
                           .as_string());
  }
  std::string alice_connection(const std::string& name) {
    return connection_on([&](std::string m, std::string p) { return call(m, p); }, name);
  }
  // Grants the cloud holds for the device (of one object's keys, when given).
  std::size_t grants_to(const std::string& device, std::optional<std::string> object = {}) const {
    const auto all = cloud->grants();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& grant) {
      return grant.at("deviceId") == json::value(device) &&
             (!object || grant.at("objectId") == json::value(*object));
    }));
  }
  bool toast_seen(std::string_view text) const {
    const auto seen = sink->seen();
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& line) {
      return line.starts_with("toast ") && line.find(text) != std::string::npos;
    });
  }

  std::unique_ptr<OtherComputer> bob;
  std::string bob_member;
};

// The cloud's own device under Bob's member, with the team key of a made-up epoch 2 sealed to
// every real device (unauthenticated, and authenticated by the cloud's own key) and an
// attestation of its device under that key.
TEST_F(HostileCloudFixture, PlantedTeamKeyAndAnAddedDeviceGetNoKeyAnywhere) {
  const seal::KeyPair cloud_device = seal::new_key_pair();
  const std::string cloud_key = b64(cloud_device.public_key.data(), 32);
  const seal::SecretKey planted = seal::SecretKey::random();
  const std::string context = seal::grant_context(id, "", "team", 2);
  for (Core* victim : {core.get(), bob->core.get()}) {
    const seal::KeyPair target = device_key_pair(*victim);
    auto sealed = *seal::seal_to_public_key(target.public_key, planted.view(), context);
    json::object grant{{"objectId", ""},
                       {"deviceId", device_id(*victim)},
                       {"slot", "team"},
                       {"epoch", 2},
                       {"sealed", b64(sealed.data(), sealed.size())}};
    cloud->plant_grant(id, grant);
    const seal::Tag tag = *seal::grant_auth_tag(cloud_device, target.public_key, context, sealed);
    grant["granter"] = cloud_key;
    grant["auth"] = seal::b64url_encode_key(seal::KeyView(tag));
    cloud->plant_grant(id, grant);
  }
  const std::string attest = *device_attestation(planted, id, bob_member, "d-cloud", cloud_key, 2);
  cloud->edit_sync_document(id, [&](json::object& doc) {
    for (auto& member : doc["members"].as_array()) {
      if (member.at("id") == json::value(bob_member)) {
        member.as_object()["devices"].as_array().push_back(json::object{
            {"id", "d-cloud"}, {"publicKey", cloud_key}, {"attest", attest}, {"attestEpoch", 2}});
      }
    }
  });

  (void)result_of(call("sync.now"));
  (void)result_of(bob->call("sync.now"));
  // Bob makes a connection: its keys go to his own devices only.
  (void)connection_on([&](std::string m, std::string p) { return bob->call(m, p); }, "bobs");
  (void)result_of(bob->call("sync.now"));
  (void)result_of(call("sync.now"));

  EXPECT_EQ(newest_team_key(*core, id), std::optional<std::int64_t>(1));
  EXPECT_EQ(newest_team_key(*bob->core, id), std::optional<std::int64_t>(1));
  EXPECT_EQ(grants_to("d-cloud"), 0u);
}

// A workspace-wide key grant, sealed to the recipient and authenticated by the granter.
json::object grant_from(const seal::KeyPair& granter, Core& recipient, const std::string& workspace,
                        const std::string& slot, std::int64_t epoch, const seal::SecretKey& key) {
  const seal::KeyPair target = device_key_pair(recipient);
  const std::string context = seal::grant_context(workspace, "", slot, epoch);
  auto sealed = *seal::seal_to_public_key(target.public_key, key.view(), context);
  const seal::Tag tag = *seal::grant_auth_tag(granter, target.public_key, context, sealed);
  return json::object{{"objectId", ""},
                      {"deviceId", device_id(recipient)},
                      {"slot", slot},
                      {"epoch", epoch},
                      {"sealed", b64(sealed.data(), sealed.size())},
                      {"granter", b64(granter.public_key.data(), 32)},
                      {"auth", seal::b64url_encode_key(seal::KeyView(tag))}};
}

// Alice's new laptop asks to join; the cloud answers it as the approver would, with its own key,
// commitment and nonce, and grants it keys under that key. The laptop shows a code, but its
// person never says the other computer accepted it.
TEST_F(HostileCloudFixture, ACloudPosingAsTheOtherComputerGivesANewComputerNoKey) {
  OtherComputer laptop(*load_account(*core));
  set_language_english(true);
  const std::string pairing_id = open_on_new_computer(laptop, id);
  const seal::KeyPair cloud_device = seal::new_key_pair();
  const seal::SecretKey cloud_nonce = seal::SecretKey::random();
  auto edit_pairing = [&](const json::object& changes) {
    cloud->edit_sync_document(id, [&](json::object& doc) {
      for (auto& record : doc["pairings"].as_array()) {
        if (record.at("id") == json::value(pairing_id)) {
          for (const auto& [key, value] : changes) {
            record.as_object()[key] = value;
          }
        }
      }
    });
  };
  edit_pairing({{"approverDeviceId", "d-cloud"},
                {"approverPublicKey", b64(cloud_device.public_key.data(), 32)},
                {"commitment", seal::nonce_commitment(cloud_nonce.view())},
                {"status", "committed"}});
  (void)result_of(laptop.call("team.invites"));
  edit_pairing({{"nonce", seal::b64url_encode_key(cloud_nonce.view())}, {"nonceRevealed", true}});
  const json::value shown = result_of(laptop.call("team.invites")).at(0).at("pairingCode");
  ASSERT_TRUE(shown.is_string() && shown.as_string().size() == 4u) << shown;
  const seal::SecretKey planted = seal::SecretKey::random();
  for (const char* slot : {"team", "master"}) {
    cloud->plant_grant(id, grant_from(cloud_device, *laptop.core, id, slot, 1, planted));
  }

  (void)laptop.call("sync.now");

  EXPECT_EQ(newest_team_key(*laptop.core, id), std::nullopt);
  EXPECT_EQ(key_max_epoch(*laptop.core, id, "", "master").value(), std::nullopt);
}

// Carol is invited; towards her computer the cloud answers as the inviter with its own key,
// commitment and nonce, makes her a member and grants her keys under that key. Alice's screen
// would show another code, so Carol's person never says the inviter accepted hers.
TEST_F(HostileCloudFixture, ACloudPosingAsTheInviterGivesTheInviteeNoKey) {
  auto carol = computer_of("carol", "carol@x.io");
  (void)result_of(call("team.invite", R"({"email":"carol@x.io","roleId":"admin"})"));
  const std::string invite_id(result_of(carol->call("team.invites")).at(0).at("id").as_string());
  const seal::KeyPair cloud_device = seal::new_key_pair();
  const seal::SecretKey cloud_nonce = seal::SecretKey::random();
  cloud->edit_invite(invite_id, {{"approverPublicKey", b64(cloud_device.public_key.data(), 32)},
                                 {"commitment", seal::nonce_commitment(cloud_nonce.view())}});
  (void)result_of(carol->call("team.acceptInvite", R"({"inviteId":")" + invite_id + R"("})"));
  cloud->edit_invite(
      invite_id, {{"nonce", seal::b64url_encode_key(cloud_nonce.view())}, {"status", "active"}});
  cloud->edit_sync_document(id, [&](json::object& doc) {
    for (auto& member : doc["members"].as_array()) {
      if (member.at("email") == json::value("carol@x.io")) {
        auto& made = member.as_object();
        made["status"] = "active";
        made["userId"] = "carol";
        made["devices"] = json::array{json::object{{"id", device_id(*carol->core)},
                                                   {"publicKey", device_key_helper(*carol->core)}}};
        made.erase("pairing");
      }
    }
  });
  const json::value shown = result_of(carol->call("team.invites")).at(0);
  ASSERT_TRUE(shown.at("pairingCode").is_string() &&
              shown.at("pairingCode").as_string().size() == 4u)
      << shown;
  const seal::SecretKey planted = seal::SecretKey::random();
  for (const char* slot : {"team", "master"}) {
    cloud->plant_grant(id, grant_from(cloud_device, *carol->core, id, slot, 1, planted));
  }

  (void)result_of(carol->call("ws.list"));
  (void)carol->call("ws.switch", R"({"id":")" + id + R"("})");
  (void)carol->call("sync.now");

  EXPECT_EQ(newest_team_key(*carol->core, id), std::nullopt);
  EXPECT_EQ(key_max_epoch(*carol->core, id, "", "master").value(), std::nullopt);
  // The invitation still waits for her person's word.
  EXPECT_EQ(shown.at("status"), "pairing");
}

// Bob's device is one this computer paired, so its grants of object keys count here; a master
// key it grants does not, since the signed roles do not make Bob an Admin.
TEST_F(HostileCloudFixture, AMasterKeyFromAPairedDeviceOfANonAdminIsRefused) {
  ASSERT_TRUE(
      kv_string_set(core->store, "verified:" + id).value().contains(device_key_helper(*bob->core)));
  const seal::SecretKey planted = seal::SecretKey::random();
  for (const char* slot : {"master", "policykey"}) {
    cloud->plant_grant(id, grant_from(device_key_pair(*bob->core), *core, id, slot, 2, planted));
  }

  (void)result_of(call("sync.now"));

  EXPECT_EQ(key_max_epoch(*core, id, "", "master").value(), std::optional<std::int64_t>(1));
  EXPECT_EQ(key_max_epoch(*core, id, "", "policykey").value(), std::nullopt);
}

// Keys Alice's computer granted before grants carried their authenticator, and that Bob's
// computer had not fetched yet: his pull refuses them, and her next pull seals them again.
TEST_F(HostileCloudFixture, GrantsUploadedBeforeTheyCarriedTheirAuthenticatorAreSentAgain) {
  const std::string conn = alice_connection("orders");
  (void)result_of(
      call("conn.share", R"({"id":")" + conn + R"(","members":{")" + bob_member + R"(":"read"}})"));
  // As an older program left them: no authenticators, and no mark of them in Alice's memory.
  cloud->edit_grants([](json::object& grant) {
    grant.erase("granter");
    grant.erase("auth");
  });
  ASSERT_TRUE(kv_delete(core->store, "grantauth:" + id));
  json::object memory = kv_value(core->store, "sharedto:" + id)->as_object();
  for (auto& entry : memory) {
    entry.value().as_object().erase("auth");
  }
  ASSERT_TRUE(kv_set_value(core->store, "sharedto:" + id, memory));
  ASSERT_TRUE(bob->core->store.execute("DELETE FROM keys WHERE ws = ?", id));
  (void)bob->call("sync.now");
  ASSERT_EQ(newest_team_key(*bob->core, id), std::nullopt);

  (void)result_of(call("sync.now"));
  (void)result_of(bob->call("sync.now"));

  EXPECT_EQ(newest_team_key(*bob->core, id), std::optional<std::int64_t>(1));
  EXPECT_TRUE(load_key(*bob->core, id, conn, "read", 1));
}

// After a connection's keys moved to epoch 2 without Bob, the cloud serves epoch 1 again, whose
// keys Bob still holds.
TEST_F(HostileCloudFixture, AnOlderEpochIsRefusedAndNothingIsSealedUnderIt) {
  const std::string conn = alice_connection("orders");
  (void)result_of(
      call("conn.share", R"({"id":")" + conn + R"(","members":{")" + bob_member + R"(":"read"}})"));
  (void)result_of(bob->call("sync.now"));
  ASSERT_TRUE(load_key(*bob->core, id, conn, "read", 1));
  const json::value old_object = [&] {
    const json::object doc = *cloud->sync_document(id);
    for (const auto& object : doc.at("objects").as_array()) {
      if (object.at("id") == json::value(conn)) {
        return object;
      }
    }
    return json::value(nullptr);
  }();
  ASSERT_EQ(result_of(call("conn.share", R"({"id":")" + conn + R"(","members":{}})")).at("rotated"),
            true);

  cloud->edit_sync_document(id, [&](json::object& doc) {
    for (auto& object : doc["objects"].as_array()) {
      if (object.at("id") == json::value(conn)) {
        for (std::string_view key : {"epoch", "sealedRead", "sealedWrite", "sealedShares"}) {
          object.as_object()[key] = old_object.at(key);
        }
      }
    }
  });
  EXPECT_EQ(json::parse(call("sync.now")).at("error").at("code"), "tampered");
  EXPECT_TRUE(toast_seen("The cloud sent older keys for a connection"));

  (void)result_of(call("conn.save", R"({"conn":{"id":")" + conn +
                                        R"(","envId":"e1","name":"orders","kind":"postgres",)"
                                        R"("host":"db2","port":5432}})"));
  const auto saves = bodies("PUT /v1/workspaces/" + id + "/objects/" + conn);
  ASSERT_FALSE(saves.empty());
  EXPECT_EQ(saves.back().at("epoch"), 2);

  // A row rolled back by other means is not sealed under the keys Bob still holds either.
  ASSERT_TRUE(core->store.execute("UPDATE objects SET epoch = 1 WHERE id = ?", conn));
  ASSERT_TRUE(reload_current_workspace(*core, RequestScope{}));
  EXPECT_EQ(json::parse(call("conn.save", R"({"conn":{"id":")" + conn +
                                              R"(","envId":"e1","name":"orders","kind":"postgres",)"
                                              R"("host":"db3","port":5432}})"))
                .at("error")
                .at("code"),
            "tampered");
  EXPECT_EQ(bodies("PUT /v1/workspaces/" + id + "/objects/" + conn).size(), saves.size());
}

// The cloud answers the removal but keeps Bob, active, with his device, in every list.
TEST_F(HostileCloudFixture, AMemberTheCloudKeepsAfterRemovalGetsNoNewKey) {
  const std::string conn = alice_connection("orders");
  (void)result_of(
      call("conn.share", R"({"id":")" + conn + R"(","members":{")" + bob_member + R"(":"read"}})"));
  (void)result_of(bob->call("sync.now"));
  const std::string bob_device = device_id(*bob->core);
  const std::size_t before = grants_to(bob_device);
  cloud->keep_removed_members(true);

  (void)result_of(call("team.remove", R"({"memberId":")" + bob_member + R"("})"));
  (void)result_of(call("sync.now"));

  ASSERT_FALSE(team_rotations().empty());
  for (const auto& rotation : team_rotations()) {
    EXPECT_FALSE(granted_devices(rotation.at("grants")).contains(bob_device));
  }
  EXPECT_GT(key_max_epoch(*core, id, conn, "read").value().value_or(0), 1);
  EXPECT_EQ(grants_to(bob_device), before);
  const auto verified = kv_string_set(core->store, "verified:" + id).value();
  EXPECT_FALSE(verified.contains(device_key_helper(*bob->core)));
}

// Carol's role reaches no environment. The cloud gives it Prod in the roles it lists and in a
// policy copy it could not sign; Bob's computer, not an Admin's, shares by the signed policy.
TEST_F(HostileCloudFixture, AnUnsignedPolicyGivesNobodyAnotherMembersConnection) {
  auto carol = computer_of("carol", "carol@x.io");
  const std::string nothing = role("Guest", "{}");
  (void)join(*carol, "carol@x.io", nothing);
  const std::string carol_device = device_id(*carol->core);
  (void)result_of(call("sync.now"));
  (void)result_of(bob->call("sync.now"));
  const std::string conn =
      connection_on([&](std::string m, std::string p) { return bob->call(m, p); }, "bobs");
  (void)result_of(bob->call("conn.share", R"({"id":")" + conn + R"(","all":"read"})"));
  ASSERT_EQ(grants_to(carol_device, conn), 0u);

  cloud->edit_sync_document(id, [&](json::object& doc) {
    for (auto& role_value : doc["roles"].as_array()) {
      if (role_value.at("id") == json::value(nothing)) {
        role_value.as_object()["access"] = json::object{{"e1", "read"}};
      }
    }
    auto& policy = doc["workspace"].as_object()["policy"].as_object();
    auto forged = json::parse(std::string(policy.at("doc").as_string()));
    forged.at("roles").as_object()[nothing].as_object()["access"] = json::object{{"e1", "read"}};
    policy["doc"] = base::to_json_text(forged);
    policy["epoch"] = policy.at("epoch").as_int64() + 1;
    policy.erase("sig");
  });
  (void)result_of(bob->call("sync.now"));
  (void)result_of(bob->call("conn.share", R"({"id":")" + conn + R"(","all":"read"})"));

  EXPECT_EQ(grants_to(carol_device, conn), 0u);
}

TEST_F(HostileCloudFixture, CancellingAMemberWithConnectionsSaysWhichPasswordsToChange) {
  const std::string conn = alice_connection("orders");
  (void)result_of(
      call("conn.share", R"({"id":")" + conn + R"(","members":{")" + bob_member + R"(":"read"}})"));
  (void)result_of(bob->call("sync.now"));

  EXPECT_EQ(call("team.cancelInvite", R"({"memberId":")" + bob_member + R"("})"),
            R"({"result":{}})");
  const auto seen = sink->seen();
  const auto rekey = std::find_if(
      seen.begin(), seen.end(), [](const std::string& line) { return line.starts_with("rekey "); });
  ASSERT_NE(rekey, seen.end());
  const json::value event = json::parse(rekey->substr(6));
  EXPECT_EQ(event.at("reason"), "Member removed: they could use these connections — change those "
                                "accounts' passwords in the databases");
  EXPECT_EQ(event.at("envNames"), json::array{});
  ASSERT_EQ(event.at("items").as_array().size(), 1u);
  EXPECT_EQ(event.at("items").at(0).at("id"), json::value(conn));
}

TEST_F(HostileCloudFixture, ARefusedAcceptanceLeavesNothing) {
  auto carol = computer_of("carol", "carol@x.io");
  (void)result_of(call("team.invite", R"({"email":"carol@x.io","roleId":"admin"})"));
  const std::string invite_id(result_of(carol->call("team.invites")).at(0).at("id").as_string());
  cloud->fail("POST /v1/invites/" + invite_id + "/accept",
              testing::CloudFault{403, R"({"error":"forbidden","message":"no"})", {}, 1});

  EXPECT_EQ(json::parse(carol->call("team.acceptInvite", R"({"inviteId":")" + invite_id + R"("})"))
                .at("error")
                .at("code"),
            "forbidden");
  EXPECT_FALSE(kv_value(carol->core->store, "pairmine:" + invite_id));
  EXPECT_FALSE(kv_value(carol->core->store, "pinned:" + id));
}

} // namespace
} // namespace lanternix::core::test
