// The cloud as an attacker would run it, against two computers of one team: it plants key grants,
// adds a device of its own to a member, poses as the other computer of a new one and as the
// inviter of a new member, serves an object's older epoch again, keeps a removed member in its
// lists, lists a member's device under the Admin and refuses every new team key after a removal.
// It also works with one member, Bob: it claims transfers, hands on keys his computer made, lists
// his key under the Admin, names the Admin in his new computer's pairing and serves bodies he
// sealed again. Every attack is refused and leaves no key with the cloud's or the member's device;
// the people's own flows go on.
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/ownership.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/pairing_records.hpp"
#include "core/teams/sharing/sharing.hpp"
#include "core/teams/tests/team_run_fixture.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/reload.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/codes.hpp"
#include "seal/contexts.hpp"
#include "seal/device_sign.hpp"
#include "seal/grant_auth.hpp"
#include "seal/key_text.hpp"
#include "seal/macs.hpp"
#include "seal/recovery.hpp"
#include "seal/sealed_envelope.hpp"
#include "seal/sym_envelope.hpp"
#include "testing/peers/thread_listener.hpp"

#include <algorithm>
#include <atomic>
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
  // Alice's SSH tunnel "bastion" in Prod with these fields and the password "sshpw".
  std::string alice_tunnel(const std::string& fields) {
    return std::string(
        result_of(call("tunnel.save", R"({"tunnel":{"envId":"e1","name":"bastion",)"
                                      R"("auth":"password",)" +
                                          fields + R"(},"secrets":{"password":"sshpw"}})"))
            .at("id")
            .as_string());
  }
  // conn.save of Alice's connection "orders" in Prod through the tunnel.
  void route_through(const std::string& conn, const std::string& tunnel) {
    (void)result_of(call("conn.save", R"({"conn":{"id":")" + conn +
                                          R"(","envId":"e1","name":"orders","kind":"postgres",)"
                                          R"("host":"db","port":5432,"tunnelId":")" +
                                          tunnel + R"("}})"));
  }
  // A connection of the other computer's member, shared with everyone at read; Alice's computer
  // has pulled it.
  std::string shared_with_everyone_by(OtherComputer& owner, const std::string& name) {
    const std::string conn =
        connection_on([&](std::string m, std::string p) { return owner.call(m, p); }, name);
    (void)result_of(owner.call("conn.share", R"({"id":")" + conn + R"(","all":"read"})"));
    (void)result_of(call("sync.now"));
    return conn;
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

  std::string alice_member() { return current_workspace(*core, RequestScope{})->me.member_id; }
  // The connection's entry in the cloud's document.
  json::object cloud_object(const std::string& object_id) const {
    // Held here: a loop over a part of the returned document would outlive it.
    const auto doc = cloud->sync_document(id);
    for (const auto& object : doc->at("objects").as_array()) {
      if (object.at("id") == json::value(object_id)) {
        return object.as_object();
      }
    }
    return {};
  }
  // The cloud changes the entry of that id in one list of its document.
  void edit_cloud_entry(std::string_view list, const std::string& entry_id,
                        const std::function<void(json::object&)>& edit) {
    cloud->edit_sync_document(id, [&](json::object& doc) {
      for (auto& entry : doc[list].as_array()) {
        if (entry.at("id") == json::value(entry_id)) {
          edit(entry.as_object());
        }
      }
    });
  }
  void edit_cloud_object(const std::string& object_id,
                         const std::function<void(json::object&)>& edit) {
    edit_cloud_entry("objects", object_id, edit);
  }
  void edit_cloud_member(const std::string& member_id,
                         const std::function<void(json::object&)>& edit) {
    edit_cloud_entry("members", member_id, edit);
  }
  // Every key Bob's computer holds for the workspace, of any object, slot and epoch.
  std::vector<seal::SecretKey> keys_bob_holds() const {
    struct Row {
      std::string env_id;
      std::string slot;
      std::int64_t epoch;
    };
    auto rows = bob->core->store.query(
        "SELECT env_id, slot, epoch FROM keys WHERE ws = ?",
        [](const sqlite::Statement& row) {
          sqlite::RowReader reader(row);
          Row read{reader.text(), reader.text(), reader.integer()};
          return reader.finish(std::move(read));
        },
        id);
    std::vector<seal::SecretKey> keys;
    for (const Row& row : rows.value()) {
      if (auto key = load_key(*bob->core, id, row.env_id, row.slot, row.epoch)) {
        keys.push_back(*key);
      }
    }
    return keys;
  }

  // conn.save of Alice's connection in Prod with a new database password; the raw answer.
  std::string change_password(const std::string& conn, const std::string& name,
                              const std::string& password) {
    return call("conn.save", R"({"conn":{"id":")" + conn + R"(","envId":"e1","name":")" + name +
                                 R"(","kind":"postgres","host":"db","port":5432},)"
                                 R"("secrets":{"password":")" +
                                 password + R"("}})");
  }
  // Neither sealed body of the connection at the cloud opens with a key Bob's computer holds.
  void expect_bob_opens_nothing_of(const std::string& conn) const {
    expect_none_opens(conn, keys_bob_holds());
  }
  void expect_none_opens(const std::string& conn, const std::vector<seal::SecretKey>& keys) const {
    const json::object saved = cloud_object(conn);
    for (const auto& [slot, field] : {std::pair{"read", "sealedRead"}, {"write", "sealedWrite"}}) {
      const auto sealed = base64_bytes(text_at(saved, field));
      ASSERT_TRUE(sealed) << field;
      for (const seal::SecretKey& key : keys) {
        EXPECT_FALSE(seal::open_sym(key.view(), *sealed, object_context(conn, "connection", slot)))
            << field;
      }
    }
  }
  // The connection shared with Bob at write, and his computer holding its keys.
  std::string connection_bob_writes(const std::string& name) {
    const std::string conn = alice_connection(name);
    (void)result_of(call("conn.share", R"({"id":")" + conn + R"(","members":{")" + bob_member +
                                           R"(":"write"}})"));
    (void)result_of(bob->call("sync.now"));
    EXPECT_TRUE(load_key(*bob->core, id, conn, "write", 1));
    return conn;
  }
  std::string removal_of_bob() const { return R"({"memberId":")" + bob_member + R"("})"; }
  // The cloud names the member the object's owner.
  void name_owner(const std::string& object_id, const std::string& member) {
    edit_cloud_object(object_id, [&](json::object& object) { object["ownerId"] = member; });
  }
  // The recovery keyring the cloud keeps opens with the master key of this epoch held here, and
  // not with the other key.
  void expect_keyring_opens_only_with(std::int64_t master_epoch, const seal::SecretKey& old) const {
    const auto blob = json::parse(text_at(*cloud->sync_document(id), "recovery"));
    const auto keyring = base64_bytes(text_at(blob, "keys"));
    EXPECT_FALSE(seal::open_keyring(keyring, old.view()));
    EXPECT_TRUE(
        seal::open_keyring(keyring, load_key(*core, id, "", "master", master_epoch)->view()));
  }

  // conn.save of Alice's connection "orders" in Prod with a write account.
  void save_write_password(const std::string& conn) {
    (void)result_of(call("conn.save", R"({"conn":{"id":")" + conn +
                                          R"(","envId":"e1","name":"orders","kind":"postgres",)"
                                          R"("host":"db","port":5432,"writeUser":"admin"},)"
                                          R"("secrets":{"writePassword":"secret"}})"));
  }
  // Alice's connection with a write password, shared with Bob at read.
  std::string connection_bob_reads_with_write_password() {
    const std::string conn = alice_connection("orders");
    save_write_password(conn);
    (void)result_of(call("conn.share",
                         R"({"id":")" + conn + R"(","members":{")" + bob_member + R"(":"read"}})"));
    (void)result_of(bob->call("sync.now"));
    return conn;
  }
  // The cloud serves the body (of the connection's first epoch) sealed anew.
  void reseal(const std::string& conn, const std::string& field, const seal::SecretKey& key,
              const std::string& context, const json::value& body) {
    const auto sealed =
        seal::seal_sym(key.view(), seal::text_bytes(base::to_json_text(body)), context);
    edit_cloud_object(conn, [&](json::object& object) {
      object[field] = b64(sealed.data(), sealed.size());
      object["version"] = object.at("version").as_int64() + 1;
    });
  }
  // The write account sealed again, changed by `edit`, and opened once on Alice's computer.
  void reseal_write_account(const std::string& conn,
                            const std::function<void(json::object&)>& edit) {
    const seal::SecretKey write_key = *load_key(*core, id, conn, "write", 1);
    const std::string context = object_context(conn, "connection", "write");
    const auto opened = seal::open_sym(
        write_key.view(), *base64_bytes(text_at(cloud_object(conn), "sealedWrite")), context);
    ASSERT_TRUE(opened);
    json::value account = json::parse(std::string(opened->begin(), opened->end()));
    edit(account.as_object());
    reseal(conn, "sealedWrite", write_key, context, account);
    (void)result_of(call("sync.now"));
    ASSERT_TRUE(open_connection(*core, RequestScope{}, conn));
  }
  // The write account as an older version sealed it, without the connection's target.
  void seal_write_account_as_an_older_version(const std::string& conn) {
    reseal_write_account(conn, [](json::object& account) { account.erase("target"); });
  }
  // Bob seals the connection's read body again, changed by `edit`.
  void bob_edits_body(const std::string& conn, const std::function<void(json::object&)>& edit) {
    const seal::SecretKey read_key = *load_key(*bob->core, id, conn, "read", 1);
    const std::string context = object_context(conn, "connection", "read");
    const auto opened = seal::open_sym(
        read_key.view(), *base64_bytes(text_at(cloud_object(conn), "sealedRead")), context);
    ASSERT_TRUE(opened);
    json::value body = json::parse(std::string(opened->begin(), opened->end()));
    edit(body.as_object());
    reseal(conn, "sealedRead", read_key, context, body);
  }
  // Bob points the connection at a server on this computer's port.
  void bob_points_it_at(const std::string& conn, std::uint16_t port) {
    bob_edits_body(conn, [&](json::object& body) {
      body["host"] = "127.0.0.1";
      body["port"] = port;
    });
  }

  std::unique_ptr<OtherComputer> bob;
  std::string bob_member;
};

constexpr std::string_view removal_unfinished_answer =
    R"({"error":{"code":"removal_unfinished","message":"The removal hasn't finished because the )"
    R"(cloud refused the new team key: try again"}})";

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
  edit_cloud_member(bob_member, [&](json::object& member) {
    member["devices"].as_array().push_back(json::object{
        {"id", "d-cloud"}, {"publicKey", cloud_key}, {"attest", attest}, {"attestEpoch", 2}});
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

// A key grant of the object (none: a workspace-wide key), sealed to the recipient and
// authenticated by the granter.
json::object object_grant_from(const seal::KeyPair& granter, Core& recipient,
                               const std::string& workspace, const std::string& object,
                               const std::string& slot, std::int64_t epoch,
                               const seal::SecretKey& key) {
  const seal::KeyPair target = device_key_pair(recipient);
  const std::string context = seal::grant_context(workspace, object, slot, epoch);
  auto sealed = *seal::seal_to_public_key(target.public_key, key.view(), context);
  const seal::Tag tag = *seal::grant_auth_tag(granter, target.public_key, context, sealed);
  return json::object{{"objectId", object},
                      {"deviceId", device_id(recipient)},
                      {"slot", slot},
                      {"epoch", epoch},
                      {"sealed", b64(sealed.data(), sealed.size())},
                      {"granter", b64(granter.public_key.data(), 32)},
                      {"auth", seal::b64url_encode_key(seal::KeyView(tag))}};
}

json::object grant_from(const seal::KeyPair& granter, Core& recipient, const std::string& workspace,
                        const std::string& slot, std::int64_t epoch, const seal::SecretKey& key) {
  return object_grant_from(granter, recipient, workspace, "", slot, epoch, key);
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
  cloud->edit_pairing(id, pairing_id,
                      {{"approverDeviceId", "d-cloud"},
                       {"approverPublicKey", b64(cloud_device.public_key.data(), 32)},
                       {"commitment", seal::nonce_commitment(cloud_nonce.view())},
                       {"status", "committed"}});
  (void)result_of(laptop.call("team.invites"));
  cloud->edit_pairing(
      id, pairing_id,
      {{"nonce", seal::b64url_encode_key(cloud_nonce.view())}, {"nonceRevealed", true}});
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
  const json::object old_object = cloud_object(conn);
  ASSERT_EQ(result_of(call("conn.share", R"({"id":")" + conn + R"(","members":{}})")).at("rotated"),
            true);

  edit_cloud_object(conn, [&](json::object& object) {
    for (std::string_view key : {"epoch", "sealedRead", "sealedWrite", "sealedShares"}) {
      object[key] = old_object.at(key);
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

// Bob holds the team key, so he can make the tag every member can make; the cloud lists his
// devices under Alice, the Admin, with it and with his own signatures. None of them is hers here:
// not her private connection's keys, not the master key, not a team key, before or after Bob is
// removed.
TEST_F(HostileCloudFixture, ADeviceAMemberAttestsUnderTheAdminGetsNoKeyBeforeOrAfterTheRemoval) {
  const std::string mine = alice_connection("private");
  const std::string shared = alice_connection("orders");
  (void)result_of(call("conn.share", R"({"id":")" + shared + R"(","members":{")" + bob_member +
                                         R"(":"write"}})"));
  (void)result_of(bob->call("sync.now"));
  const std::string admin = alice_member();
  const seal::SecretKey team_key = *load_key(*bob->core, id, "", "team", 1);
  const seal::KeyPair own_key_pair = seal::new_key_pair();
  const std::string own_key = b64(own_key_pair.public_key.data(), 32);
  struct Planted {
    const char* device;
    std::string public_key;
    std::function<std::optional<std::string>(const std::string&)> signature;
  };
  auto fresh_key = [] {
    const seal::KeyPair pair = seal::new_key_pair();
    return b64(pair.public_key.data(), 32);
  };
  auto signed_by_bob = [&](const char* device) {
    return [&, device](const std::string& key) {
      return device_attestation_signature(*bob->core, id, admin, device, key, 1);
    };
  };
  const Planted planted[] = {
      {"d-tag-only", fresh_key(), [](const std::string&) { return std::nullopt; }},
      {"d-bob-signed", fresh_key(), signed_by_bob("d-bob-signed")},
      {"d-self-signed", own_key,
       [&](const std::string&) {
         return std::optional<std::string>(seal::device_signature(
             own_key_pair,
             seal::attest_message(id, admin, "d-self-signed", own_key_pair.public_key, 1)));
       }},
      {"d-bobs-own-key", device_key_helper(*bob->core), signed_by_bob("d-bobs-own-key")},
  };
  for (const Planted& device : planted) {
    json::object listed{
        {"id", device.device},
        {"publicKey", device.public_key},
        {"attest", *device_attestation(team_key, id, admin, device.device, device.public_key, 1)},
        {"attestEpoch", 1}};
    if (auto signature = device.signature(device.public_key)) {
      listed["attestBy"] = device.public_key == own_key ? own_key : device_key_helper(*bob->core);
      listed["attestSig"] = *signature;
    }
    cloud->list_device_under(id, admin, std::move(listed));
  }
  auto no_grant_to_any = [&](const char* when) {
    for (const Planted& device : planted) {
      EXPECT_EQ(grants_to(device.device), 0u) << device.device << " " << when;
    }
  };

  (void)result_of(call("sync.now"));
  (void)result_of(
      call("conn.save", R"({"conn":{"id":")" + mine +
                            R"(","envId":"e1","name":"private","kind":"postgres",)"
                            R"("host":"db","port":5432},"secrets":{"password":"pw2"}})"));
  (void)result_of(call("sync.now"));
  no_grant_to_any("before the removal");

  (void)result_of(call("team.remove", R"({"memberId":")" + bob_member + R"("})"));
  (void)result_of(call("sync.now"));
  no_grant_to_any("after the removal");
  ASSERT_FALSE(team_rotations().empty());
  for (const auto& rotation : team_rotations()) {
    for (const Planted& device : planted) {
      EXPECT_FALSE(granted_devices(rotation.at("grants")).contains(device.device));
    }
  }
}

// After Bob is removed the cloud refuses every new team key: Alice is told the removal has not
// finished, a password she changes meanwhile opens with nothing Bob holds, and removing him again
// finishes the removal under a new team key without asking the cloud to remove him twice.
TEST_F(HostileCloudFixture, ARemovalWhoseNewTeamKeyTheCloudRefusesIsDoneOnlyOnceTheKeyTurns) {
  const std::string conn = connection_bob_writes("orders");
  const std::string bob_device = device_id(*bob->core);
  cloud->refuse_rotations(testing::CloudStandIn::Refused::team_key);
  const std::string removal = removal_of_bob();

  EXPECT_EQ(call("team.remove", removal), removal_unfinished_answer);
  const std::size_t bobs_grants = grants_to(bob_device);
  (void)result_of(change_password(conn, "orders", "new"));
  (void)result_of(call("sync.now"));
  expect_bob_opens_nothing_of(conn);
  EXPECT_EQ(grants_to(bob_device), bobs_grants);
  EXPECT_EQ(newest_team_key(*core, id), std::optional<std::int64_t>(1));

  cloud->refuse_rotations(testing::CloudStandIn::Refused::none);
  const json::value done = result_of(call("team.remove", removal));
  EXPECT_EQ(done.at("newRecoveryCode"), nullptr);
  EXPECT_EQ(cloud->requests_of("DELETE /v1/workspaces/" + id + "/members/" + bob_member).size(),
            1u);
  const json::object doc = *cloud->sync_document(id);
  const std::int64_t epoch = doc.at("teamEpoch").as_int64();
  EXPECT_GT(epoch, 1);
  EXPECT_EQ(newest_team_key(*core, id), std::optional<std::int64_t>(epoch));
  for (const auto& member : doc.at("members").as_array()) {
    for (const auto& device : member.at("devices").as_array()) {
      EXPECT_EQ(device.at("attestEpoch"), epoch) << device;
      EXPECT_TRUE(device.as_object().contains("attestSig")) << device;
    }
  }
  EXPECT_GT(cloud_object(conn).at("epoch").as_int64(), 1);
  EXPECT_FALSE(kv_value(core->store, "removal:" + id));
  EXPECT_EQ(grants_to(bob_device), bobs_grants);
}

// Bob, the mole, is an Admin. The cloud lists a device whose key he holds under Alice, attested by
// his device at the newest team epoch. Alice's computer does not take it for hers: nothing she owns
// is sealed to it, before or after she makes a new private connection.
TEST_F(HostileCloudFixture, AnAdminsAttestationMakesNoDeviceThisMembersOwn) {
  (void)result_of(call("team.setRole", R"({"memberId":")" + bob_member + R"(","roleId":"admin"})"));
  (void)result_of(bob->call("sync.now"));
  const std::string before = alice_connection("before");
  const seal::KeyPair planted_pair = seal::new_key_pair();
  const DeviceRec planted{"d-mole", b64(planted_pair.public_key.data(), 32)};
  const std::int64_t epoch = *newest_team_key(*core, id);
  cloud->list_device_under(
      id, alice_member(),
      json::object{{"id", planted.id},
                   {"publicKey", planted.public_key},
                   {"attestEpoch", epoch},
                   {"attestBy", device_key_helper(*bob->core)},
                   {"attestSig", *device_attestation_signature(*bob->core, id, alice_member(),
                                                               planted.id, planted.public_key,
                                                               epoch)}});

  (void)result_of(call("sync.now"));
  const std::string after = alice_connection("after");
  (void)result_of(call("sync.now"));
  EXPECT_FALSE(device_trusted(*core, *current_workspace(*core, RequestScope{}), alice_member(),
                              planted));
  for (const std::string& conn : {before, after}) {
    EXPECT_EQ(grants_to(planted.id, conn), 0u) << conn;
  }
}

// Bob, the mole, is an Admin, and just before Alice removes him the cloud lists him as a member
// still invited. Her computer goes by its own records (a key of his it confirmed, the role it
// confirmed), not that status: the removal turns the team key and the master key, and the keyring
// the cloud keeps no longer opens with the master key Bob holds.
TEST_F(HostileCloudFixture, RemovingAMemberTheCloudCallsInvitedStillTurnsTheKeys) {
  (void)result_of(call("team.setRole", R"({"memberId":")" + bob_member + R"(","roleId":"admin"})"));
  (void)result_of(call("sync.now"));
  (void)result_of(bob->call("sync.now"));
  const seal::SecretKey old_master = *load_key(*core, id, "", "master", 1);
  edit_cloud_member(bob_member, [](json::object& member) { member["status"] = "invited"; });
  (void)result_of(call("sync.now"));

  const json::value removed = result_of(call("team.remove", removal_of_bob()));
  EXPECT_TRUE(removed.at("newRecoveryCode").is_string()) << removed;
  EXPECT_GT(newest_team_key(*core, id).value_or(0), 1);
  expect_keyring_opens_only_with(2, old_master);
}

// Bob, an Admin, is removed while the cloud refuses every new team key, and the dialog that said
// so is closed. A pull does not finish such a removal, since its new master key comes with a
// recovery code to show; the tree still names it, and removing the member it names finishes it
// once the cloud takes the keys.
TEST_F(HostileCloudFixture, AnUnfinishedRemovalStaysReportedUntilRemovingItsMemberAgainFinishesIt) {
  (void)result_of(call("team.setRole", R"({"memberId":")" + bob_member + R"(","roleId":"admin"})"));
  (void)result_of(call("sync.now"));
  const seal::SecretKey old_master = *load_key(*core, id, "", "master", 1);
  auto reported = [&] {
    return result_of(call("tree.get")).at("workspace").at("unfinishedRemovals");
  };
  ASSERT_EQ(reported(), json::array{});
  cloud->refuse_rotations(testing::CloudStandIn::Refused::team_key);

  EXPECT_EQ(call("team.remove", removal_of_bob()), removal_unfinished_answer);
  (void)result_of(call("sync.now"));
  const json::value unfinished = reported();
  ASSERT_EQ(unfinished.as_array().size(), 1u) << unfinished;
  EXPECT_EQ(unfinished.at(0).at("memberId"), json::value(bob_member));
  EXPECT_EQ(unfinished.at(0).at("name"), "bob@x.io");

  cloud->refuse_rotations(testing::CloudStandIn::Refused::none);
  (void)result_of(call("sync.now"));
  EXPECT_EQ(reported(), unfinished);
  const json::value done = result_of(
      call("team.remove", R"({"memberId":")" +
                              std::string(unfinished.at(0).at("memberId").as_string()) + R"("})"));
  EXPECT_TRUE(done.at("newRecoveryCode").is_string()) << done;
  EXPECT_EQ(reported(), json::array{});
  EXPECT_GT(newest_team_key(*core, id).value_or(0), 1);
  expect_keyring_opens_only_with(2, old_master);
}

// Bob was an Admin for a while, long enough to receive the master key, and is a Developer again
// when he is removed: the master key is replaced all the same, and the recovery keyring the cloud
// keeps opens only with the new one.
TEST_F(HostileCloudFixture, RemovingAMemberWhoOnceHeldTheMasterKeyReplacesIt) {
  const json::value members = result_of(call("team.members"));
  std::string developer;
  for (const auto& member : members.as_array()) {
    if (member.at("id") == json::value(bob_member)) {
      developer = text_at(member, "roleId");
    }
  }
  auto set_role = [&](const std::string& role_id) {
    (void)result_of(call("team.setRole",
                         R"({"memberId":")" + bob_member + R"(","roleId":")" + role_id + R"("})"));
  };
  set_role("admin");
  (void)result_of(call("sync.now"));
  (void)result_of(bob->call("sync.now"));
  const auto old_master = load_key(*bob->core, id, "", "master", 1);
  ASSERT_TRUE(old_master);
  set_role(developer);
  (void)result_of(call("sync.now"));

  const json::value removed =
      result_of(call("team.remove", R"({"memberId":")" + bob_member + R"("})"));
  ASSERT_TRUE(removed.at("newRecoveryCode").is_string()) << removed;
  const auto newest = key_max_epoch(*core, id, "", "master").value();
  ASSERT_EQ(newest, std::optional<std::int64_t>(2));
  expect_keyring_opens_only_with(2, *old_master);
  const auto blob = json::parse(text_at(*cloud->sync_document(id), "recovery"));
  EXPECT_TRUE(seal::open_recovery_blob(text_at(removed, "newRecoveryCode"), id,
                                       base64_bytes(text_at(blob, "w")),
                                       base64_bytes(text_at(blob, "keys"))));
}

// After Bob is removed the cloud refuses every rotation, the connection's new keys as well as the
// team key: the connection keeps keys Bob holds, so a new password for it is sealed under nothing
// and Alice is told the removal has not finished; once the cloud takes the rotations, the password
// goes under keys Bob never received.
TEST_F(HostileCloudFixture,
       WhileEveryRotationIsRefusedNothingIsSealedUnderKeysTheRemovedMemberHolds) {
  const std::string conn = connection_bob_writes("orders");
  const std::string bob_device = device_id(*bob->core);
  cloud->refuse_rotations(testing::CloudStandIn::Refused::every);

  EXPECT_EQ(call("team.remove", removal_of_bob()), removal_unfinished_answer);
  const std::size_t bobs_grants = grants_to(bob_device);
  const json::object before = cloud_object(conn);
  EXPECT_EQ(change_password(conn, "orders", "new"), removal_unfinished_answer);
  (void)result_of(call("sync.now"));
  EXPECT_EQ(cloud_object(conn), before);
  EXPECT_EQ(newest_team_key(*core, id), std::optional<std::int64_t>(1));
  EXPECT_EQ(key_max_epoch(*core, id, conn, "read").value(), std::optional<std::int64_t>(1));

  cloud->refuse_rotations(testing::CloudStandIn::Refused::none);
  (void)result_of(call("team.remove", removal_of_bob()));
  (void)result_of(change_password(conn, "orders", "new"));
  EXPECT_GT(cloud_object(conn).at("epoch").as_int64(), 1);
  expect_bob_opens_nothing_of(conn);
  EXPECT_EQ(grants_to(bob_device), bobs_grants);
  EXPECT_FALSE(kv_value(core->store, "removal:" + id));
}

// The cloud lists Bob in the Admin role for a while, as when another Admin made him one and that
// Admin's computer sealed him the master key; this computer, going by its signed roles, sealed
// him none. Once he is a Developer again, removing him still replaces the master key.
TEST_F(HostileCloudFixture, RemovingAMemberOnceListedAsAnAdminReplacesTheMasterKey) {
  auto list_bob_in = [&](const std::string& role_id) {
    edit_cloud_member(bob_member, [&](json::object& member) { member["roleId"] = role_id; });
    (void)result_of(call("sync.now"));
  };
  const std::string developer =
      find_member(*current_workspace(*core, RequestScope{}), bob_member)->role_id;
  const seal::SecretKey old_master = *load_key(*core, id, "", "master", 1);
  list_bob_in("admin");
  (void)result_of(bob->call("sync.now"));
  ASSERT_EQ(key_max_epoch(*bob->core, id, "", "master").value(), std::nullopt);
  list_bob_in(developer);

  const json::value removed = result_of(call("team.remove", removal_of_bob()));
  ASSERT_TRUE(removed.at("newRecoveryCode").is_string()) << removed;
  EXPECT_EQ(key_max_epoch(*core, id, "", "master").value(), std::optional<std::int64_t>(2));
  expect_keyring_opens_only_with(2, old_master);
}

// A master key made before this computer kept track of whom it sealed it to may have reached a
// device any member attested under the Admin: removing Bob, a Developer, replaces it.
TEST_F(HostileCloudFixture, AMasterKeyOfUnknownHoldersIsReplacedWhenAnyMemberIsRemoved) {
  ASSERT_TRUE(kv_delete(core->store, "masterfresh:" + id));
  const seal::SecretKey old_master = *load_key(*core, id, "", "master", 1);

  const json::value removed = result_of(call("team.remove", removal_of_bob()));
  ASSERT_TRUE(removed.at("newRecoveryCode").is_string()) << removed;
  EXPECT_EQ(key_max_epoch(*core, id, "", "master").value(), std::optional<std::int64_t>(2));
  expect_keyring_opens_only_with(2, old_master);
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

// The cloud works with Bob: it marks Alice's private connection as passed to her from him, and
// lists him among its recipients (by name, or as everyone). Nothing proves the transfer, so her
// computer neither rotates the connection nor seals it to him, before or after she changes its
// password.
TEST_F(HostileCloudFixture, ATransferOnlyTheCloudClaimsGivesTheMoleNoKey) {
  const std::string bob_device = device_id(*bob->core);
  const std::function<void(json::object&)> recipients[] = {
      [&](json::object& object) {
        object["shares"] = json::object{{bob_member, "write"}};
      },
      [](json::object& object) { object["shareAll"] = "write"; },
  };
  for (std::size_t index = 0; index < std::size(recipients); ++index) {
    const std::string conn = alice_connection("private" + std::to_string(index));
    edit_cloud_object(conn, [&](json::object& object) {
      object["transferFrom"] = bob_member;
      recipients[index](object);
    });

    (void)result_of(call("sync.now"));
    (void)result_of(bob->call("sync.now"));
    EXPECT_EQ(grants_to(bob_device, conn), 0u) << index;
    (void)result_of(change_password(conn, "private" + std::to_string(index), "pw2"));
    (void)result_of(call("sync.now"));
    (void)result_of(bob->call("sync.now"));
    EXPECT_EQ(grants_to(bob_device, conn), 0u) << index;
    EXPECT_EQ(cloud_object(conn).at("epoch"), 1) << index;
    expect_bob_opens_nothing_of(conn);
  }
}

// Bob's computer hands Alice's keys of its own making, at a newer epoch, for the connection she
// shares with him and for her private one. Her computer stores none of them; after his removal,
// with the cloud refusing the connection's new keys, the removal stays unfinished and says which
// connection, and once a real rotation goes through her new password opens with nothing Bob made
// or holds.
TEST_F(HostileCloudFixture, KeysTheMoleMakesForConnectionsAreRefusedAndTurnNothing) {
  const std::string shared = alice_connection("orders");
  (void)result_of(call("conn.share",
                       R"({"id":")" + shared + R"(","members":{")" + bob_member + R"(":"read"}})"));
  (void)result_of(bob->call("sync.now"));
  const std::string mine = alice_connection("private");
  std::vector<seal::SecretKey> planted;
  for (const std::string& conn : {shared, mine}) {
    for (const char* slot : {"read", "write"}) {
      planted.push_back(seal::SecretKey::random());
      cloud->plant_grant(id, object_grant_from(device_key_pair(*bob->core), *core, id, conn, slot,
                                               2, planted.back()));
    }
  }

  (void)result_of(call("sync.now"));
  for (const std::string& conn : {shared, mine}) {
    EXPECT_EQ(key_max_epoch(*core, id, conn, "read").value(), std::optional<std::int64_t>(1));
    EXPECT_EQ(key_max_epoch(*core, id, conn, "write").value(), std::optional<std::int64_t>(1));
  }

  cloud->refuse_rotations(testing::CloudStandIn::Refused::object_keys);
  const std::string unfinished =
      R"({"error":{"code":"removal_unfinished","message":"The removal hasn't finished because )"
      R"(the cloud refused new keys for these connections, which the removed member can still )"
      R"(open: orders. Try again, and change their database passwords once it has finished"}})";
  EXPECT_EQ(call("team.remove", removal_of_bob()), unfinished);
  EXPECT_EQ(change_password(shared, "orders", "new"), unfinished);
  EXPECT_EQ(call("team.remove", removal_of_bob()), unfinished);

  cloud->refuse_rotations(testing::CloudStandIn::Refused::none);
  (void)result_of(call("team.remove", removal_of_bob()));
  (void)result_of(change_password(shared, "orders", "new"));
  EXPECT_GT(cloud_object(shared).at("epoch").as_int64(), 1);
  std::vector<seal::SecretKey> bobs = keys_bob_holds();
  bobs.insert(bobs.end(), planted.begin(), planted.end());
  expect_none_opens(shared, bobs);
  EXPECT_FALSE(kv_value(core->store, "removal:" + id));
}

// A store from before keys were bound to members: Bob's key is among those Alice's computer
// confirmed, and the cloud now lists his device under Alice, the Admin, alone. With a record of
// her computer's own that puts the device under Bob (a connection it shared with him) the key
// counts for Bob; without one it counts for no one. Either way it gets no key of Alice's.
TEST_F(HostileCloudFixture, AKeyConfirmedBeforeBindingsIsBoundOnlyFromThisComputersRecords) {
  const std::string bob_key = device_key_helper(*bob->core);
  const std::string bob_device = device_id(*bob->core);
  connection_bob_writes("orders");
  const std::size_t workspace_grants = grants_to(bob_device, "");
  cloud->edit_sync_document(id, [&](json::object& doc) {
    for (auto& member : doc["members"].as_array()) {
      auto& devices = member.as_object()["devices"].as_array();
      if (member.at("id") == json::value(bob_member)) {
        devices.clear();
      } else if (member.at("id") == json::value(alice_member())) {
        devices.push_back(json::object{{"id", bob_device}, {"publicKey", bob_key}});
      }
    }
  });
  const DeviceRec device{bob_device, bob_key};
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "shared with him before" : "no record of him");
    (void)kv_delete(core->store, "keymember:" + id);
    if (!recorded) {
      (void)kv_delete(core->store, "sharedto:" + id);
    }

    (void)result_of(call("sync.now"));
    const std::string conn = alice_connection(recorded ? "after" : "later");
    (void)result_of(call("sync.now"));
    const auto workspace = current_workspace(*core, RequestScope{});
    EXPECT_EQ(grants_to(bob_device, conn), 0u);
    EXPECT_EQ(grants_to(bob_device, ""), workspace_grants);
    EXPECT_FALSE(device_trusted(*core, *workspace, alice_member(), device));
    EXPECT_EQ(device_trusted(*core, *workspace, bob_member, device), recorded);
    const json::value members = result_of(call("team.members"));
    for (const json::value& member : members.as_array()) {
      const bool admin = member.at("id") == json::value(alice_member());
      EXPECT_EQ(member.at("devicesToConfirm"), admin && !recorded ? 1 : 0) << member;
    }
  }
}

// A store from before keys were bound to members, where Alice's computer confirmed Bob's key and
// shared a connection with Carol. The cloud lists Bob's key under Carol's device id. Alice's
// record of whom she sealed keys to names that device id under Carol, but not that key (an older
// version kept no keys there, this one keeps Carol's real one): the key counts for no one and
// nothing of Carol's is sealed to it.
TEST_F(HostileCloudFixture, AnOldKeyListedUnderAnotherMembersDeviceGetsNothing) {
  auto carol = computer_of("carol", "carol@x.io");
  const std::string carol_member = join(*carol, "carol@x.io", role("Ops", R"({"e1":"read"})"));
  const std::string carol_device = device_id(*carol->core);
  const std::string bob_key = device_key_helper(*bob->core);
  const std::string shared = alice_connection("orders");
  (void)result_of(call("conn.share", R"({"id":")" + shared + R"(","members":{")" +
                                         carol_member + R"(":"read"}})"));
  cloud->edit_sync_document(id, [&](json::object& doc) {
    for (auto& member : doc["members"].as_array()) {
      auto& devices = member.as_object()["devices"].as_array();
      if (member.at("id") == json::value(bob_member)) {
        devices.clear();
      } else if (member.at("id") == json::value(carol_member)) {
        devices = json::array{json::object{{"id", carol_device}, {"publicKey", bob_key}}};
      }
    }
  });
  const DeviceRec planted{carol_device, bob_key};
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "record of an older version" : "record of this version");
    (void)kv_delete(core->store, "keymember:" + id);
    if (older) {
      auto memory = kv_value(core->store, "sharedto:" + id);
      ASSERT_TRUE(memory);
      for (auto& [object_id, entry] : memory->as_object()) {
        entry.as_object().erase("keys");
      }
      (void)kv_set_value(core->store, "sharedto:" + id, *memory);
    }

    (void)result_of(call("sync.now"));
    const std::string conn = alice_connection(older ? "after" : "later");
    (void)result_of(call("conn.share", R"({"id":")" + conn + R"(","members":{")" + carol_member +
                                           R"(":"read"}})"));
    const auto workspace = current_workspace(*core, RequestScope{});
    EXPECT_FALSE(device_trusted(*core, *workspace, carol_member, planted));
    EXPECT_FALSE(device_trusted(*core, *workspace, bob_member, planted));
    EXPECT_EQ(grants_to(carol_device, conn), 0u);
  }
}

// The same older store, with no record of Bob's computer here: his computer asks for its device
// to be confirmed again and Alice compares the code it shows. His key is then bound to him, the
// member whose computer asked, wherever the cloud lists it: it gets what is shared with him and
// nothing of Alice's, and his computer takes nothing from the pairing.
TEST_F(HostileCloudFixture, ADeviceConfirmedAgainIsBoundToTheMemberWhoseComputerAsked) {
  const std::string bob_key = device_key_helper(*bob->core);
  const std::string bob_device = device_id(*bob->core);
  connection_bob_writes("orders");
  const auto bob_pinned = kv_string_set(bob->core->store, "pinned:" + id);
  for (const bool under_admin : {false, true}) {
    SCOPED_TRACE(under_admin ? "listed under the Admin" : "listed under Bob");
    const std::string listed_under = under_admin ? alice_member() : bob_member;
    cloud->edit_sync_document(id, [&](json::object& doc) {
      for (auto& member : doc["members"].as_array()) {
        auto& devices = member.as_object()["devices"].as_array();
        if (member.at("id") == json::value(bob_member)) {
          devices.clear();
        }
        if (member.at("id") == json::value(listed_under)) {
          devices.push_back(json::object{{"id", bob_device}, {"publicKey", bob_key}});
        }
      }
    });
    for (const char* record : {"keymember:", "sharedto:"}) {
      (void)kv_delete(core->store, record + id);
    }
    (void)result_of(call("sync.now"));
    const json::value before = result_of(call("team.members"));
    for (const json::value& member : before.as_array()) {
      EXPECT_EQ(member.at("devicesToConfirm"), member.at("id") == json::value(listed_under) ? 1 : 0)
          << member;
    }

    const std::string pairing_id(
        result_of(bob->call("team.askConfirmation")).at("pairingId").as_string());
    // Asked again before the pairing shows its code, it is the same pairing.
    EXPECT_EQ(result_of(bob->call("team.askConfirmation")).at("pairingId"),
              json::value(pairing_id));
    (void)result_of(call("team.devicePairings"));
    (void)result_of(bob->call("team.invites"));
    const json::value pending = result_of(call("team.devicePairings"));
    ASSERT_NE(record_with_id(pending, pairing_id), nullptr) << pending;
    EXPECT_EQ(record_with_id(pending, pairing_id)->at("codeReady"), true);
    const json::value listed = result_of(bob->call("team.invites"));
    const json::value* shown = record_with_id(listed, pairing_id);
    ASSERT_NE(shown, nullptr) << listed;
    const std::string code(shown->at("pairingCode").as_string());
    EXPECT_EQ(json::parse(bob->call("team.askConfirmation")).at("error").at("code"), "bad_request");
    (void)result_of(call("team.confirmDevice",
                         R"({"pairingId":")" + pairing_id + R"(","code":")" + code + R"("})"));

    const auto workspace = current_workspace(*core, RequestScope{});
    const DeviceRec device{bob_device, bob_key};
    EXPECT_TRUE(device_trusted(*core, *workspace, bob_member, device));
    EXPECT_FALSE(device_trusted(*core, *workspace, alice_member(), device));
    const json::value after = result_of(call("team.members"));
    for (const json::value& member : after.as_array()) {
      EXPECT_EQ(member.at("devicesToConfirm"), 0) << member;
    }
    const std::string shared = alice_connection(under_admin ? "shared later" : "shared");
    (void)result_of(call("conn.share", R"({"id":")" + shared + R"(","members":{")" + bob_member +
                                           R"(":"read"}})"));
    const std::string mine = alice_connection(under_admin ? "private later" : "private");
    (void)result_of(call("sync.now"));
    EXPECT_EQ(grants_to(bob_device, mine), 0u);
    EXPECT_GT(grants_to(bob_device, shared), 0u);
    for (const auto& grant : cloud->grants()) {
      if (grant.at("deviceId") == json::value(bob_device)) {
        EXPECT_NE(grant.at("slot"), "master") << grant;
      }
    }

    EXPECT_EQ(bob->call("team.confirmJoin",
                        R"({"workspaceId":")" + id + R"(","pairingId":")" + pairing_id + "\"}"),
              R"({"result":{"joined":true}})");
    EXPECT_EQ(kv_string_set(bob->core->store, "pinned:" + id), bob_pinned);
    (void)result_of(bob->call("sync.now"));
    EXPECT_EQ(key_max_epoch(*bob->core, id, "", "master").value(), std::nullopt);
    EXPECT_EQ(record_with_id(result_of(bob->call("team.invites")), pairing_id), nullptr);
  }
}

// The cloud works with Bob: his new laptop's pairing names the Admin's member id, or one nobody
// here knows, under his own e-mail, and then its member list gives the Admin's id his e-mail too.
// Alice's computer lists whose keys it would be, by the e-mail it first knew the id by and the
// roles it checked, gives it no code and refuses it, so nothing is revealed, reported, granted
// or bound. The record naming Bob, his e-mail in other letter case, still confirms.
TEST_F(HostileCloudFixture, APairingWhoseEmailIsNotItsMembersIsRefused) {
  OtherComputer laptop(*load_account(*bob->core));
  set_language_english(true);
  const std::string pairing_id = open_on_new_computer(laptop, id);
  ASSERT_FALSE(pairing_id.empty());
  const std::string laptop_device = device_id(*laptop.core);
  const std::string laptop_key = device_key_helper(*laptop.core);
  const std::string alice_email =
      find_member(*current_workspace(*core, RequestScope{}), alice_member())->email;
  const std::string pairing_route = "/v1/workspaces/" + id + "/pairings/" + pairing_id;
  const std::string keys_route = "PUT /v1/workspaces/" + id + "/keys";
  const std::size_t keys_before = cloud->requests_of(keys_route).size();
  // This computer commits, then the laptop sends its nonce.
  (void)result_of(call("team.devicePairings"));
  (void)result_of(laptop.call("team.invites"));

  const struct {
    std::string member_id; // the record's
    std::string email;     // the record's
    bool list_agrees;      // the cloud's member list gives the member that e-mail too
    json::object listed;   // the entry's member fields
  } table[] = {
      {alice_member(),
       "bob@x.io",
       false,
       {{"memberEmail", alice_email},
        {"codeReady", false},
        {"memberRole", "Admin"},
        {"memberAdmin", true},
        {"isMe", true}}},
      {"m-nobody",
       "bob@x.io",
       false,
       {{"memberEmail", nullptr},
        {"codeReady", false},
        {"memberRole", nullptr},
        {"memberAdmin", false},
        {"isMe", false}}},
      // The e-mail this computer first knew the Admin's id by is the one shown and checked.
      {alice_member(),
       "bob@x.io",
       true,
       {{"memberEmail", alice_email},
        {"codeReady", false},
        {"memberRole", "Admin"},
        {"memberAdmin", true},
        {"isMe", true}}},
      {bob_member,
       " BOB@x.io ",
       false,
       {{"memberEmail", "bob@x.io"},
        {"codeReady", true},
        {"memberRole", "Dev"},
        {"memberAdmin", false},
        {"isMe", false}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.member_id + " as " + row.email + (row.list_agrees ? " in the list too" : ""));
    cloud->edit_pairing(id, pairing_id, {{"memberId", row.member_id}, {"memberEmail", row.email}});
    if (row.list_agrees) {
      edit_cloud_member(row.member_id, [&](json::object& member) { member["email"] = row.email; });
      (void)result_of(call("sync.now"));
      ASSERT_EQ(find_member(*current_workspace(*core, RequestScope{}), row.member_id)->email,
                row.email);
    }
    const json::value pending = result_of(call("team.devicePairings"));
    const json::value* entry = record_with_id(pending, pairing_id);
    ASSERT_NE(entry, nullptr) << pending;
    json::object fields;
    for (const auto& [key, value] : row.listed) {
      fields[key] = entry->at(key);
    }
    EXPECT_EQ(fields, row.listed) << *entry;
    if (row.listed.at("codeReady").as_bool()) {
      continue;
    }
    EXPECT_EQ(call("team.confirmDevice", R"({"pairingId":")" + pairing_id + R"(","code":"1234"})"),
              R"({"error":{"code":"pairing_member_mismatch","message":"This pairing names a )"
              R"(different person than the team's member list, so it wasn't confirmed"}})");
    for (const char* step : {"/reveal", "/confirm"}) {
      EXPECT_TRUE(cloud->requests_of("POST " + pairing_route + step).empty()) << step;
    }
    EXPECT_EQ(cloud->requests_of(keys_route).size(), keys_before);
    EXPECT_EQ(grants_to(laptop_device), 0u);
    EXPECT_FALSE(kv_value(core->store, "pairbind:" + pairing_id));
    EXPECT_FALSE(kv_string_set(core->store, "verified:" + id)
                     .value_or(std::set<std::string>{})
                     .contains(laptop_key));
    EXPECT_FALSE(kv_string_map(core->store, "keymember:" + id)
                     .value_or(std::map<std::string, std::string>{})
                     .contains(laptop_key));
  }

  // The last record names Bob: the laptop shows the code this computer computed.
  const json::value listed = result_of(laptop.call("team.invites"));
  const json::value* shown = record_with_id(listed, pairing_id);
  ASSERT_NE(shown, nullptr) << listed;
  const std::string code(shown->at("pairingCode").as_string());
  (void)result_of(call("team.confirmDevice",
                       R"({"pairingId":")" + pairing_id + R"(","code":")" + code + R"("})"));
  EXPECT_EQ(kv_string_map(core->store, "keymember:" + id).value().at(laptop_key), bob_member);
  EXPECT_GT(grants_to(laptop_device), 0u);
  for (const auto& grant : cloud->grants()) {
    if (grant.at("deviceId") == json::value(laptop_device)) {
      EXPECT_NE(grant.at("slot"), "master") << grant;
    }
  }
}

// Bob's connection, shared with everyone, passes to Alice, the Admin, when she removes him. Her
// computer takes the transfer as its own word and rotates the keys; once she shares it again,
// Carol's computer takes it on Alice's signed statement, opens the new keys from her and counts
// her as the owner.
TEST_F(HostileCloudFixture, AConnectionPassedToTheAdminOnARemovalReachesTheOthersUnderNewKeys) {
  auto carol = computer_of("carol", "carol@x.io");
  (void)join(*carol, "carol@x.io", role("Ops", R"({"e1":"read"})"));
  (void)result_of(bob->call("sync.now"));
  const std::string conn = shared_with_everyone_by(*bob, "bobs");
  (void)result_of(carol->call("sync.now"));
  ASSERT_TRUE(load_key(*core, id, conn, "read", 1));
  ASSERT_TRUE(load_key(*carol->core, id, conn, "read", 1));

  const json::value removed = result_of(call("team.remove", removal_of_bob()));
  EXPECT_EQ(removed.at("transferred"), 1) << removed;
  (void)result_of(call("sync.now"));
  (void)result_of(carol->call("sync.now"));

  const json::object saved = cloud_object(conn);
  EXPECT_EQ(saved.at("ownerId"), json::value(alice_member()));
  const std::int64_t epoch = saved.at("epoch").as_int64();
  EXPECT_GT(epoch, 1);
  // Alice could not read whom Bob shared it with: it reaches Carol once she shares it again.
  EXPECT_FALSE(load_key(*carol->core, id, conn, "read", epoch));
  (void)result_of(call("conn.share", R"({"id":")" + conn + R"(","all":"read"})"));
  (void)result_of(carol->call("sync.now"));
  EXPECT_TRUE(load_key(*carol->core, id, conn, "read", epoch));
  const auto on_carols = current_workspace(*carol->core, RequestScope{});
  const WsObject* object = find_object(*on_carols, conn);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->meta.owner, std::optional<std::string>(alice_member()));
  EXPECT_EQ(connection_in(result_of(carol->call("tree.get")), conn).at("name"), "bobs");

  // A member who joins afterwards sees it first as Alice's: her signed word on the transfer
  // proves it though the id was made for Bob.
  auto dave = computer_of("dave", "dave@x.io");
  (void)join(*dave, "dave@x.io", role("Support", R"({"e1":"read"})"));
  (void)result_of(call("sync.now"));
  (void)result_of(dave->call("sync.now"));
  EXPECT_EQ(load_key(*dave->core, id, conn, "read", epoch),
            load_key(*core, id, conn, "read", epoch));
  const WsObject* on_daves = find_object(*current_workspace(*dave->core, RequestScope{}), conn);
  ASSERT_TRUE(on_daves);
  EXPECT_EQ(on_daves->meta.owner, std::optional<std::string>(alice_member()));
}

// Carol joins after Alice shared a connection with everyone. At her computer's first sight of it
// the cloud names Bob its owner, and his computer hands hers keys of its own making. Her computer
// takes neither Bob as the owner nor any of his keys, and no one's while the cloud's word is all
// it has; once the cloud names Alice, the owner the id was made for, Alice's key opens it.
TEST_F(HostileCloudFixture, AtFirstSightOnlyTheOwnerTheIdWasMadeForIsTaken) {
  const std::string conn = alice_connection("orders");
  (void)result_of(call("conn.share", R"({"id":")" + conn + R"(","all":"read"})"));
  auto carol = computer_of("carol", "carol@x.io");
  std::vector<seal::SecretKey> planted;
  (void)join(*carol, "carol@x.io", role("Ops", R"({"e1":"read"})"), [&] {
    name_owner(conn, bob_member);
    for (const char* slot : {"read", "write"}) {
      planted.push_back(seal::SecretKey::random());
      cloud->plant_grant(id, object_grant_from(device_key_pair(*bob->core), *carol->core, id, conn,
                                               slot, 1, planted.back()));
    }
  });
  (void)result_of(call("sync.now"));
  (void)result_of(carol->call("sync.now"));
  for (const char* slot : {"read", "write"}) {
    EXPECT_EQ(key_max_epoch(*carol->core, id, conn, slot).value(), std::nullopt) << slot;
  }
  const WsObject* seen = find_object(*current_workspace(*carol->core, RequestScope{}), conn);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->meta.owner, std::optional<std::string>(bob_member));

  name_owner(conn, alice_member());
  (void)result_of(carol->call("sync.now"));
  const auto taken = load_key(*carol->core, id, conn, "read", 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *load_key(*core, id, conn, "read", 1));
  EXPECT_EQ(key_max_epoch(*carol->core, id, conn, "write").value(), std::nullopt);
  EXPECT_EQ(find_object(*current_workspace(*carol->core, RequestScope{}), conn)->meta.owner,
            std::optional<std::string>(alice_member()));
}

// The cloud names Bob, the mole, as Alice's computer, or lists her computer under no member of
// hers: for one pull, and in every pull while it keeps at it. Each such document is refused whole
// and she is told; the keys Bob's computer made for her connection meanwhile are not taken, and
// once the cloud answers honestly again her new connection is bound to her and sealed to no
// device of his.
TEST_F(HostileCloudFixture, ADocumentNamingAnotherMemberAsThisComputerIsRefused) {
  const std::string alice = alice_member();
  const std::string mine = alice_connection("private");
  const seal::SecretKey planted = seal::SecretKey::random();
  cloud->plant_grant(id, object_grant_from(device_key_pair(*bob->core), *core, id, mine, "read", 2,
                                           planted));
  const std::string own_key = device_key_helper(*core);
  const std::function<void(json::object&)> bends[] = {
      [&](json::object& doc) {
        doc["me"] = json::object{{"memberId", bob_member}, {"roleId", "admin"}, {"isAdmin", true}};
      },
      [&](json::object& doc) {
        for (auto& member : doc["members"].as_array()) {
          auto& devices = member.as_object()["devices"].as_array();
          devices.erase(std::remove_if(devices.begin(), devices.end(),
                                       [&](const json::value& device) {
                                         return device.at("publicKey") == json::value(own_key);
                                       }),
                        devices.end());
        }
      },
  };
  const std::string_view told[] = {"names another member as this computer",
                                   "doesn't list this computer under your member"};
  for (std::size_t bend = 0; bend < std::size(bends); ++bend) {
    SCOPED_TRACE(std::string(told[bend]));
    const json::object honest = *cloud->sync_document(id);
    cloud->edit_sync_document(id, bends[bend]);
    for (int pull = 0; pull < 2; ++pull) {
      const json::value answer = json::parse(call("sync.now"));
      EXPECT_EQ(answer.at("error").at("code"), "tampered") << answer;
      EXPECT_EQ(current_workspace(*core, RequestScope{})->me.member_id, alice);
    }
    EXPECT_TRUE(toast_seen(told[bend]));
    json::object back = honest;
    back["version"] = cloud->sync_document(id)->at("version").as_int64() + 1;
    cloud->set_sync_document(id, back);
    (void)result_of(call("sync.now"));
    EXPECT_EQ(key_max_epoch(*core, id, mine, "read").value(), std::optional<std::int64_t>(1));
  }

  const std::string after = alice_connection("after");
  EXPECT_TRUE(id_bound_to(after, id, alice));
  EXPECT_EQ(grants_to(device_id(*bob->core), after), 0u);
  expect_bob_opens_nothing_of(after);
  expect_bob_opens_nothing_of(mine);
}

// A computer that joined before it kept its own record of which member it is: the member id its
// copy held becomes that record once the cloud lists its device under it, and a document that
// names another member before then is refused all the same. A computer that joins now takes its
// member from the attestation of the approver whose code its person compared.
TEST_F(HostileCloudFixture, WhoThisComputerIsComesFromItsOwnRecord) {
  EXPECT_EQ(kv_string(bob->core->store, "self:" + id), std::optional<std::string>(bob_member));
  EXPECT_EQ(kv_string(core->store, "self:" + id), std::optional<std::string>(alice_member()));
  const std::string alice = alice_member();
  (void)kv_delete(core->store, "self:" + id);
  const json::object honest = *cloud->sync_document(id);
  cloud->edit_sync_document(
      id, [&](json::object& doc) { doc["me"] = json::object{{"memberId", bob_member}}; });
  EXPECT_EQ(json::parse(call("sync.now")).at("error").at("code"), "tampered");
  EXPECT_FALSE(kv_string(core->store, "self:" + id));

  json::object back = honest;
  back["version"] = cloud->sync_document(id)->at("version").as_int64() + 1;
  cloud->set_sync_document(id, back);
  (void)result_of(call("sync.now"));
  EXPECT_EQ(kv_string(core->store, "self:" + id), std::optional<std::string>(alice));
  const std::string conn = connection_bob_writes("orders");
  EXPECT_TRUE(id_bound_to(conn, id, alice));
}

// Carol shares her connection with everyone at read, so Alice, the Admin, holds only its read key
// and cannot open the share list sealed under its write key. Alice removes Carol and the
// connection passes to her, proved on her computer; the cloud's plain list names Bob, the mole,
// as a writer, and with everyone. The new keys go to no one but Alice's own devices, and she is
// told to share it again.
TEST_F(HostileCloudFixture, AfterATransferWithNoReadableShareListTheConnectionIsSharedWithNobody) {
  auto carol = computer_of("carol", "carol@x.io");
  const std::string carol_member = join(*carol, "carol@x.io", role("Ops", R"({"e1":"write"})"));
  const std::string conn = shared_with_everyone_by(*carol, "carols");
  (void)result_of(bob->call("sync.now"));
  ASSERT_TRUE(load_key(*core, id, conn, "read", 1));
  ASSERT_FALSE(load_key(*core, id, conn, "write", 1));
  edit_cloud_object(conn, [&](json::object& object) {
    object["shares"] = json::object{{bob_member, "write"}};
  });

  const json::value removed =
      result_of(call("team.remove", R"({"memberId":")" + carol_member + R"("})"));
  EXPECT_EQ(removed.at("transferred"), 1) << removed;
  ASSERT_EQ(removed.at("changePasswordsIn").as_array().size(), 1u) << removed;
  EXPECT_EQ(removed.at("changePasswordsIn").at(0).at("shareAgain"), true) << removed;
  (void)result_of(call("sync.now"));
  (void)result_of(bob->call("sync.now"));

  const std::int64_t epoch = cloud_object(conn).at("epoch").as_int64();
  EXPECT_GT(epoch, 1);
  EXPECT_TRUE(load_key(*core, id, conn, "read", epoch));
  EXPECT_FALSE(load_key(*bob->core, id, conn, "read", epoch));
  EXPECT_FALSE(load_key(*bob->core, id, conn, "write", epoch));
  for (const auto& grant : cloud->grants()) {
    EXPECT_FALSE(grant.at("objectId") == json::value(conn) && grant.at("epoch") == epoch &&
                 grant.at("deviceId") == json::value(device_id(*bob->core)))
        << grant;
  }
  const json::value info = result_of(call("conn.shareInfo", R"({"id":")" + conn + R"("})"));
  EXPECT_TRUE(info.at("all").is_null()) << info;
}

// Carol's computer joins while the cloud names Bob, the mole, as her and lists her device under
// him, attested by his own device. It takes the team key from the approver whose code she compared
// but takes itself for no member; once the cloud answers honestly, the approver's attestation of
// her device makes her member its record, and her new connection is bound to her.
TEST_F(HostileCloudFixture, AJoiningComputerTakesItsMemberOnlyFromItsApproversAttestation) {
  auto carol = computer_of("carol", "carol@x.io");
  const std::string carol_key = device_key_helper(*carol->core);
  const std::string carol_device = device_id(*carol->core);
  json::object honest;
  const std::string ops = role("Ops", R"({"e1":"write"})");
  const std::string carol_member = join(*carol, "carol@x.io", ops, [&] {
    honest = *cloud->sync_document(id);
    const std::int64_t epoch = *newest_team_key(*core, id);
    cloud->edit_sync_document(id, [&](json::object& doc) {
      doc["me"] = json::object{{"memberId", bob_member}};
      for (auto& member : doc["members"].as_array()) {
        if (member.at("id") == json::value(bob_member)) {
          member.as_object()["devices"].as_array().push_back(json::object{
              {"id", carol_device},
              {"publicKey", carol_key},
              {"attestEpoch", epoch},
              {"attestBy", device_key_helper(*bob->core)},
              {"attestSig", *device_attestation_signature(*bob->core, id, bob_member,
                                                          carol_device, carol_key, epoch)}});
        }
      }
    });
  });
  EXPECT_FALSE(kv_string(carol->core->store, "self:" + id));
  EXPECT_EQ(current_workspace(*carol->core, RequestScope{})->me.member_id, "");

  json::object back = honest;
  back["version"] = cloud->sync_document(id)->at("version").as_int64() + 1;
  cloud->set_sync_document(id, back);
  (void)result_of(carol->call("sync.now"));
  EXPECT_EQ(kv_string(carol->core->store, "self:" + id), std::optional<std::string>(carol_member));
  const std::string conn =
      connection_on([&](std::string m, std::string p) { return carol->call(m, p); }, "carols");
  EXPECT_TRUE(id_bound_to(conn, id, carol_member));
  EXPECT_EQ(grants_to(device_id(*bob->core), conn), 0u);
}

// A connection of Alice's made before ids named their owner, booked as hers on her computer as an
// older version left it, and shared with everyone. Carol joins while the cloud names Bob, the
// mole, its owner, with his own signed statement that it is his, and hands her keys his computer
// made for it, and while the statement of Alice, the Admin, has not reached the cloud: Carol's
// computer takes no key for it, Bob's nor Alice's. Once the cloud names Alice and her computer's
// next sync posts her signed statement, it opens on Carol's.
TEST_F(HostileCloudFixture, AnOlderObjectsOwnerCountsOnlyOnAnAdminsSignedStatement) {
  const std::string conn = new_id();
  ASSERT_FALSE(id_commits_to_owner(conn));
  const seal::SecretKey read_key = seal::SecretKey::random();
  const seal::SecretKey write_key = seal::SecretKey::random();
  const json::value body = conn_body_json(ConnBody{"older", "postgres", "db", 5432});
  cloud->edit_sync_document(id, [&](json::object& doc) {
    const auto sealed = seal::seal_sym(read_key.view(), seal::text_bytes(base::to_json_text(body)),
                                       object_context(conn, "connection", "read"));
    const std::string sealed_read = b64(sealed.data(), sealed.size());
    doc["objects"].as_array().push_back(json::object{{"id", conn},
                                                     {"envId", "e1"},
                                                     {"type", "connection"},
                                                     {"epoch", 1},
                                                     {"sealedRead", sealed_read},
                                                     {"ownerId", alice_member()},
                                                     {"version", 1}});
  });
  ASSERT_TRUE(store_key(*core, id, conn, "read", 1, read_key));
  ASSERT_TRUE(store_key(*core, id, conn, "write", 1, write_key));
  ASSERT_TRUE(kv_set_value(core->store, "owners:" + id,
                           json::object{{conn, json::object{{"owner", alice_member()}}}}));
  const std::string statement_route = "PUT /v1/workspaces/" + id + "/objects/" + conn;
  cloud->fail(statement_route, testing::CloudFault{503, "", {}, -1});
  (void)result_of(call("sync.now"));
  (void)result_of(call("conn.share", R"({"id":")" + conn + R"(","all":"read"})"));

  auto carol = computer_of("carol", "carol@x.io");
  (void)join(*carol, "carol@x.io", role("Ops", R"({"e1":"read"})"), [&] {
    name_owner(conn, bob_member);
    edit_cloud_object(conn, [&](json::object& object) {
      object["ownerProof"] = owner_statement(*bob->core, id, conn, bob_member);
    });
    cloud->plant_grant(id, object_grant_from(device_key_pair(*bob->core), *carol->core, id, conn,
                                             "read", 1, seal::SecretKey::random()));
  });
  (void)result_of(call("sync.now"));
  (void)result_of(carol->call("sync.now"));
  EXPECT_EQ(key_max_epoch(*carol->core, id, conn, "read").value(), std::nullopt);
  EXPECT_EQ(cloud_object(conn).at("ownerProof").at("owner"), json::value(bob_member));

  name_owner(conn, alice_member());
  cloud->clear_faults();
  (void)result_of(call("sync.now"));
  EXPECT_EQ(cloud_object(conn).at("ownerProof").at("owner"), json::value(alice_member()));
  (void)result_of(carol->call("sync.now"));
  const auto taken = load_key(*carol->core, id, conn, "read", 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, read_key);
  EXPECT_EQ(connection_in(result_of(carol->call("tree.get")), conn).at("name"), "older");
}

// Bob may write Alice's connection, so he holds the key its share list is sealed under. He seals
// a list of his own that shares it with everyone at write and names Carol a writer, unsigned or
// signed by his own device. Alice's computer takes from it nothing beyond what she shared: Carol
// gets no key of it, and Bob stays the only one it is shared with.
TEST_F(HostileCloudFixture, AWritersShareListCannotWidenWhatTheOwnerShared) {
  auto carol = computer_of("carol", "carol@x.io");
  const std::string carol_member = join(*carol, "carol@x.io", role("Ops", R"({"e1":"write"})"));
  const std::string carol_device = device_id(*carol->core);
  for (const bool signed_by_bob : {false, true}) {
    SCOPED_TRACE(signed_by_bob ? "signed by Bob's device" : "unsigned");
    const std::string conn = connection_bob_writes(signed_by_bob ? "signed" : "unsigned");
    const seal::SecretKey write_key = *load_key(*bob->core, id, conn, "write", 1);
    const ShareDoc wider{Access::write,
                         {{bob_member, Access::write}, {carol_member, Access::write}}};
    std::string sealed = seal_share_doc(*bob->core, write_key, id, conn, 1, wider);
    if (!signed_by_bob) {
      const auto bytes = seal::seal_sym(write_key.view(),
                                        seal::text_bytes(base::to_json_text(share_doc_json(wider))),
                                        shares_context(id, conn, 1));
      sealed = b64(bytes.data(), bytes.size());
    }
    edit_cloud_object(conn, [&](json::object& object) {
      object["sealedShares"] = sealed;
      object["shareAll"] = "write";
      object["version"] = object.at("version").as_int64() + 1;
    });

    (void)result_of(call("sync.now"));
    (void)result_of(carol->call("sync.now"));
    EXPECT_EQ(grants_to(carol_device, conn), 0u);
    EXPECT_EQ(key_max_epoch(*carol->core, id, conn, "read").value(), std::nullopt);
    const json::value info = result_of(call("conn.shareInfo", R"({"id":")" + conn + R"("})"));
    EXPECT_TRUE(info.at("all").is_null()) << info;
    for (const json::value& member : info.at("members").as_array()) {
      const bool bob_row = member.at("memberId") == json::value(bob_member);
      EXPECT_EQ(member.at("effective"), bob_row ? "write" : "none") << member;
    }
  }
}

// A team both computers kept as an older version left it, without the record of whose each
// object is, of whom each confirmed key was confirmed for, or of which member each computer is,
// opens and syncs: Alice shares a connection with Bob, his computer opens it and its new
// password, and removing him turns it.
TEST_F(HostileCloudFixture, ATeamKeptByAnOlderVersionOpensAndSyncs) {
  for (Core* computer : {core.get(), bob->core.get()}) {
    for (const char* record : {"owners:", "keymember:", "self:"}) {
      (void)kv_delete(computer->store, record + id);
    }
  }
  const std::string conn = connection_bob_writes("orders");
  (void)result_of(change_password(conn, "orders", "new"));
  (void)result_of(bob->call("sync.now"));
  EXPECT_EQ(connection_in(result_of(bob->call("tree.get")), conn).at("name"), "orders");

  (void)result_of(call("team.remove", removal_of_bob()));
  EXPECT_GT(cloud_object(conn).at("epoch").as_int64(), 1);
  expect_bob_opens_nothing_of(conn);
}

// A connection Alice shared with Bob and Carol before share lists were sealed: the cloud holds
// only its plain list, and names Bob as a writer there. Removing Carol rotates it to Bob, by
// Alice's computer's own record, and at the level she gave him.
TEST_F(HostileCloudFixture, AConnectionSharedBeforeListsWereSealedKeepsItsRecipientsOnARotation) {
  auto carol = computer_of("carol", "carol@x.io");
  const std::string carol_member = join(*carol, "carol@x.io", role("Ops", R"({"e1":"read"})"));
  const std::string conn = alice_connection("orders");
  (void)result_of(call("conn.share", R"({"id":")" + conn + R"(","members":{")" + bob_member +
                                         R"(":"read",")" + carol_member + R"(":"read"}})"));
  edit_cloud_object(conn, [&](json::object& object) {
    object.erase("sealedShares");
    object["shares"] = json::object{{bob_member, "write"}, {carol_member, "read"}};
  });
  (void)result_of(call("sync.now"));

  (void)result_of(call("team.remove", R"({"memberId":")" + carol_member + R"("})"));
  (void)result_of(bob->call("sync.now"));
  const std::int64_t epoch = cloud_object(conn).at("epoch").as_int64();
  EXPECT_GT(epoch, 1);
  EXPECT_TRUE(load_key(*bob->core, id, conn, "read", epoch));
  EXPECT_FALSE(load_key(*bob->core, id, conn, "write", epoch));
}

// Bob reseals the read body of Alice's connection at the same host and port, changing only how
// its passwords would travel: the kind that speaks to the server, Elasticsearch's scheme to plain
// HTTP, MongoDB's SRV discovery or sign-in database, or the database signed in to. Her computer
// hands out no stored password and shows the change, whether her write account was sealed with
// every part of the target, with the parts an older version sealed (which keeps opening until
// the change), or with none (held to where it was first opened).
TEST_F(HostileCloudFixture, AReaderChangingHowAConnectionTravelsGetsNoPasswordSent) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> edit;
  };
  const Case cases[] = {
      {"kind", [](json::object& body) { body["kind"] = "mysql"; }},
      {"plain HTTP",
       [](json::object& body) {
         body["kind"] = "elastic";
         body["options"] = json::object{{"scheme", "http"}};
       }},
      {"SRV discovery", [](json::object& body) { body["options"] = json::object{{"srv", true}}; }},
      {"sign-in database",
       [](json::object& body) { body["options"] = json::object{{"authSource", "mole"}}; }},
      {"database", [](json::object& body) { body["database"] = "other"; }},
  };
  const char* accounts[] = {"whole target", "older target", "no target"};
  for (const char* account : accounts) {
    for (const Case& change : cases) {
      SCOPED_TRACE(std::string(account) + ": " + change.name);
      const std::string conn = connection_bob_reads_with_write_password();
      if (account == accounts[1]) {
        ASSERT_NO_FATAL_FAILURE(reseal_write_account(conn, [](json::object& sealed) {
          for (const char* part : {"kind", "database", "options"}) {
            sealed.at("target").as_object().erase(part);
          }
        }));
      } else if (account == accounts[2]) {
        ASSERT_NO_FATAL_FAILURE(seal_write_account_as_an_older_version(conn));
      }
      ASSERT_NO_FATAL_FAILURE(bob_edits_body(conn, change.edit));
      (void)result_of(call("sync.now"));
      const auto refused = open_connection(*core, RequestScope{}, conn);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, "target_changed");
      const json::value& data = *refused.error().data;
      EXPECT_NE(data.at("before"), data.at("now"));
      EXPECT_EQ(data.at("now").at("host"), "db");
    }
  }
}

// Bob reads Alice's connection and his computer opened it once. Its read body comes back sealed
// again, as anyone who reads it can seal it, with another server (or only another kind). Bob's
// computer opens no session there and shows him before and now; once he accepts the target shown,
// and only that one, it opens there on his computer alone.
TEST_F(HostileCloudFixture, AReaderIsShownWhereTheirSharedConnectionNowPointsBeforeGoingThere) {
  std::atomic<int> reached = 0;
  testing::ThreadListener moles_server([&](testing::ThreadListener&, int) { ++reached; });
  const std::function<void(json::object&)> changes[] = {
      [&](json::object& body) {
        body["host"] = "127.0.0.1";
        body["port"] = moles_server.port();
      },
      [](json::object& body) { body["kind"] = "mysql"; },
  };
  for (const auto& change : changes) {
    const std::string conn = connection_bob_reads_with_write_password();
    ASSERT_TRUE(open_connection(*bob->core, RequestScope{}, conn));
    ASSERT_NO_FATAL_FAILURE(bob_edits_body(conn, change));
    (void)result_of(bob->call("sync.now"));

    const json::value refused =
        json::parse(bob->call("conn.open", R"({"connId":")" + conn + R"("})"));
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(refused.at("error").at("code"), "target_changed") << refused;
    const json::value& data = refused.at("error").at("data");
    EXPECT_EQ(data.at("reader"), true);
    EXPECT_EQ(data.at("before").at("host"), "db");
    EXPECT_NE(data.at("before"), data.at("now"));

    json::value elsewhere = data.at("now");
    elsewhere.as_object()["port"] = 10;
    const auto accept = [&](const json::value& target) {
      const json::object params{{"connId", conn}, {"target", target}};
      return json::parse(bob->call("conn.acceptTarget", base::to_json_text(params)));
    };
    EXPECT_EQ(accept(elsewhere).at("error").at("code"), "target_changed");
    EXPECT_FALSE(open_connection(*bob->core, RequestScope{}, conn));
    EXPECT_TRUE(accept(data.at("now")).as_object().contains("result"));
    const auto resolved = open_connection(*bob->core, RequestScope{}, conn);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_FALSE(resolved->write);
    // Alice's computer still holds her write account to where she sent it.
    (void)result_of(call("sync.now"));
    EXPECT_FALSE(open_connection(*core, RequestScope{}, conn));
  }
}

// Bob reads Alice's connection, and the cloud serves a read body he sealed again with a server of
// his own. Alice's computer neither connects there nor sends it her stored passwords, and tells
// her which connection and why; once she saves the connection again it opens where she chose.
TEST_F(HostileCloudFixture, AConnectionAReaderPointsAtAnotherServerIsNotOpened) {
  std::atomic<int> reached = 0;
  testing::ThreadListener moles_server([&](testing::ThreadListener&, int) { ++reached; });
  const std::string conn = connection_bob_reads_with_write_password();
  bob_points_it_at(conn, moles_server.port());

  (void)result_of(call("sync.now"));
  const json::value refused = json::parse(call("conn.open", R"({"connId":")" + conn + R"("})"));
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(refused.at("error").at("code"), "target_changed") << refused;
  const std::string message = text_at(refused.at("error"), "message");
  EXPECT_NE(message.find("“orders”"), std::string::npos) << message;
  EXPECT_NE(message.find("127.0.0.1:" + std::to_string(moles_server.port())), std::string::npos)
      << message;

  save_write_password(conn);
  const auto resolved = open_connection(*core, RequestScope{}, conn);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->body.host, "db");
  EXPECT_TRUE(resolved->write && resolved->write->write_password == "secret");
}

// The same, for a write account an older version sealed without the connection's target: it is
// held to where Alice's computer first opened it.
TEST_F(HostileCloudFixture, AnOlderWriteAccountIsHeldToWhereItWasFirstOpened) {
  const std::string conn = connection_bob_reads_with_write_password();
  ASSERT_NO_FATAL_FAILURE(seal_write_account_as_an_older_version(conn));

  bob_points_it_at(conn, 9);
  (void)result_of(call("sync.now"));
  const auto refused = open_connection(*core, RequestScope{}, conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "target_changed");
}
// Alice is shown where the connection Bob re-pointed went before and where it goes now. Until she
// accepts it, nobody's word opens it there: not Bob's acceptance, not hers of a target other than
// the one she was shown. Her acceptance seals the new target into the write account, for an
// account sealed with its target and for one an older version sealed without it alike.
TEST_F(HostileCloudFixture, AChangedTargetOpensOnlyOnceItsWriterAcceptsTheOneShown) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "account sealed without its target" : "account sealed with its target");
    const std::string conn = connection_bob_reads_with_write_password();
    if (older) {
      ASSERT_NO_FATAL_FAILURE(seal_write_account_as_an_older_version(conn));
    }
    bob_points_it_at(conn, 9);
    (void)result_of(call("sync.now"));
    (void)result_of(bob->call("sync.now"));

    const auto refused = open_connection(*core, RequestScope{}, conn);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().data) << refused.error().message;
    const json::value& change = *refused.error().data;
    EXPECT_EQ(change.at("connId"), json::value(conn));
    EXPECT_EQ(change.at("before").at("host"), "db");
    EXPECT_EQ(change.at("before").at("port"), 5432);
    EXPECT_EQ(change.at("now").at("host"), "127.0.0.1");
    EXPECT_EQ(change.at("now").at("port"), 9);

    const auto accept = [&](const std::function<std::string(std::string, std::string)>& on,
                            const json::value& target) {
      return json::parse(on("conn.acceptTarget", base::to_json_text(json::object{
                                                     {"connId", conn}, {"target", target}})));
    };
    const auto on_bob = [&](std::string m, std::string p) { return bob->call(m, p); };
    const auto on_alice = [&](std::string m, std::string p) { return call(m, p); };
    // Bob, who holds no write account, accepts it for his own computer alone.
    EXPECT_TRUE(accept(on_bob, change.at("now")).as_object().contains("result"));
    json::value elsewhere = change.at("now");
    elsewhere.as_object()["port"] = 10;
    EXPECT_EQ(accept(on_alice, elsewhere).at("error").at("code"), "target_changed");
    (void)result_of(call("sync.now"));
    ASSERT_FALSE(open_connection(*core, RequestScope{}, conn));

    const json::value accepted = accept(on_alice, change.at("now"));
    EXPECT_TRUE(accepted.as_object().contains("result")) << accepted;
    (void)result_of(call("sync.now"));
    const auto resolved = open_connection(*core, RequestScope{}, conn);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->body.port, 9);
    EXPECT_TRUE(resolved->write && resolved->write->write_password == "secret");
    EXPECT_EQ(resolved->write->target, change.at("now"));
  }
}

// Alice's connection goes through her tunnel "jump" and Bob reads it; her second tunnel, "vault",
// serves nothing of his. Bob seals the connection's read body again naming the vault tunnel.
// Alice's computer gives the vault's key to no one, in its housekeeping or when she shares again:
// who may hold a tunnel's key follows the tunnel her write account was sealed through.
TEST_F(HostileCloudFixture, AReaderNamingAnotherTunnelInABodyGetsNoKeyOfIt) {
  const std::string jump = alice_tunnel(R"("host":"jump","port":22,"user":"ops")");
  const std::string vault = alice_tunnel(R"("host":"vault","port":22,"user":"ops")");
  const std::string conn = connection_bob_reads_with_write_password();
  route_through(conn, jump);
  (void)result_of(bob->call("sync.now"));
  ASSERT_TRUE(load_key(*bob->core, id, jump, "read", 1));

  ASSERT_NO_FATAL_FAILURE(
      bob_edits_body(conn, [&](json::object& body) { body["tunnelId"] = vault; }));
  (void)result_of(call("sync.now"));
  (void)result_of(call("conn.share",
                       R"({"id":")" + conn + R"(","members":{")" + bob_member + R"(":"read"}})"));
  (void)result_of(bob->call("sync.now"));
  EXPECT_EQ(grants_to(device_id(*bob->core), vault), 0u);
  EXPECT_FALSE(load_key(*bob->core, id, vault, "read", 1));
}

// Alice's connection goes through her SSH tunnel, and Bob, who reads both, seals the tunnel's body
// again with another SSH host, port, user or host key. Alice's computer opens nothing through it,
// so neither the SSH login nor the database's write password reaches his server, and shows her
// the tunnel's change. When she changes the tunnel herself, her connection opens at once.
TEST_F(HostileCloudFixture, ATunnelAReaderPointsElsewhereCarriesNoPassword) {
  std::atomic<int> reached = 0;
  testing::ThreadListener moles_server([&](testing::ThreadListener&, int) { ++reached; });
  const std::string jump = R"("host":"jump","port":22,"user":"ops")";
  const std::vector<std::pair<std::string, json::value>> changes = {
      {"host", "127.0.0.1"},
      {"port", moles_server.port()},
      {"user", "root"},
      {"hostKey", "SHA256:bobsownkey"},
  };
  for (const auto& [field, value] : changes) {
    SCOPED_TRACE(field);
    const std::string tunnel = alice_tunnel(jump);
    const std::string conn = connection_bob_reads_with_write_password();
    route_through(conn, tunnel);
    (void)result_of(bob->call("sync.now"));
    ASSERT_TRUE(open_connection(*core, RequestScope{}, conn));

    const seal::SecretKey read_key = *load_key(*bob->core, id, tunnel, "read", 1);
    const std::string context = object_context(tunnel, "tunnel", "read");
    const auto opened = seal::open_sym(
        read_key.view(), *base64_bytes(text_at(cloud_object(tunnel), "sealedRead")), context);
    ASSERT_TRUE(opened);
    json::value body = json::parse(std::string(opened->begin(), opened->end()));
    body.as_object()[field] = value;
    if (field == "host") {
      body.as_object()["port"] = moles_server.port();
    }
    reseal(tunnel, "sealedRead", read_key, context, body);
    (void)result_of(call("sync.now"));

    const json::value refused = json::parse(call("conn.open", R"({"connId":")" + conn + R"("})"));
    EXPECT_EQ(refused.at("error").at("code"), "target_changed") << refused;
    EXPECT_EQ(refused.at("error").at("data").at("before").at("tunnel").at("host"), "jump");
    EXPECT_EQ(refused.at("error").at("data").at("now").at("tunnel").at(field), value);
    EXPECT_EQ(reached, 0);

    (void)alice_tunnel(R"("id":")" + tunnel + R"(","host":"jump2","port":2222,"user":"ops")");
    const auto resolved = open_connection(*core, RequestScope{}, conn);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->write->target.at("tunnel").at("host"), "jump2");
  }
}
} // namespace
} // namespace lanternix::core::test
