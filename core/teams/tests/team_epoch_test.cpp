// The Admin computer's team-key bookkeeping and member removal against the cloud stand-in: a new
// verified device receives its grants once, a device that leaves makes one new epoch (a refused
// epoch is tried again at the next pull), and removing an Admin replaces the master key and the
// recovery code. Two data folders of one account are two computers.
#include "base/base64.hpp"
#include "core/store/kv.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/keys/device_proof.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/team_epoch.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/sharing/sharing.hpp"
#include "core/teams/team/team_create.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/key_turn.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/recovery.hpp"
#include "seal/sym_envelope.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Starts each test with a team "Ops" at epoch 1 that has one member with one device. `me` is the
// member id the cloud gave, which differs from the account's user id "u1"; keys and trust are
// recorded by member id.
struct EpochFixture : AccountFixture {
  EpochFixture() {
    set_language_english(true);
    sign_in_as("u1");
    const auto made = json::parse(call("ws.createTeam", R"({"name":"Ops"})"));
    id = text_at(made.at("result").at("workspace"), "id");
    code = text_at(made.at("result"), "recoveryCode");
    me = text_at(cloud->sync_document(id)->at("members").at(0), "id");
  }

  // Edits the cloud's document of the workspace.
  template <typename Edit> void edit_doc(Edit edit) {
    // Plays a change made by somebody else: the document is copied, edited and put back with its
    // version raised by one, so that it is newer than the one last pulled. This computer learns of
    // the edit at its next sync.now.
    json::object doc = *cloud->sync_document(id);
    edit(doc);
    doc["version"] = doc.at("version").as_int64() + 1;
    cloud->set_sync_document(id, std::move(doc));
  }
  // Returns a reference into the document that edit_doc is working on, so it must not outlive the
  // edit callback. `member` is a position in the list; 0 is this computer's member.
  json::array& devices_of(json::object& doc, std::size_t member) {
    return doc["members"].as_array()[member].as_object()["devices"].as_array();
  }
  // Writes the member straight into the cloud's document, with no invitation call. The status
  // decides whether a removal is a real one or just withdraws an invitation.
  void add_member(const std::string& member_id, const std::string& user_id,
                  const std::string& role_id, const std::string& status, json::array devices) {
    edit_doc([&](json::object& doc) {
      doc["members"].as_array().push_back(json::object{{"id", member_id},
                                                       {"userId", user_id},
                                                       {"email", user_id + "@example.com"},
                                                       {"roleId", role_id},
                                                       {"status", status},
                                                       {"devices", std::move(devices)}});
    });
  }

  // Holds the requests to the route since the test began, oldest first, and includes those the
  // cloud refused. Tests therefore compare against an earlier count or count the refusals in.
  std::vector<json::value> bodies(const std::string& route) {
    std::vector<json::value> out;
    for (const auto& request : cloud->requests_of(route)) {
      out.push_back(request.json());
    }
    return out;
  }
  std::string keys_route() { return "PUT /v1/workspaces/" + id + "/keys"; }
  std::string rekey_route() { return "POST /v1/workspaces/" + id + "/rekey"; }
  // What this computer remembers having granted, as "objectId|deviceId|slot|epoch". A workspace
  // key has an empty objectId, so the team key for d9 at epoch 1 reads "|d9|team|1".
  std::set<std::string> granted() {
    return kv_string_set(core->store, "granted:" + id).value_or(std::set<std::string>{});
  }
  std::optional<std::int64_t> newest_team() {
    return key_max_epoch(*core, id, "", "team").value();
  }

  // The routes and lookups above are built from these fields at each call, so a derived fixture
  // can point the helpers at another workspace by assigning `id`, `code` and `me`.
  std::string id;
  std::string code;
  std::string me;
};

// Carries no attestation, so a device listed this way can be proved only by what this computer has
// marked as verified.
json::value device_json(const std::string& device_id, const std::string& public_key) {
  return json::object{{"id", device_id}, {"publicKey", public_key}};
}

// Follows one device through its whole stay: listed but unconfirmed, confirmed and granted, then
// gone. The pulls repeated after the grant and after the rotation show that neither is sent twice.
TEST_F(EpochFixture, ANewVerifiedDeviceIsGrantedOnceAndALeavingDeviceMakesOneNewEpoch) {
  // Creation attested this computer's device and recorded the baseline.
  EXPECT_EQ(kv_int(core->store, "teamepoch:" + id), 1);
  // The baseline maps device ids to member ids. It is what a later pull can compare the cloud's
  // list with to notice that a device has left.
  EXPECT_EQ(kv_string_map(core->store, "devices:" + id),
            (std::map<std::string, std::string>{{device_id(*core), me}}));
  ASSERT_EQ(cloud->requests_of("PUT /v1/workspaces/" + id + "/attests").size(), 1u);
  // The device is copied out by value because the parsed member is a temporary that ends with this
  // statement.
  const DeviceRec own =
      *member_rec_from_json(cloud->sync_document(id)->at("members").at(0))->devices.begin();
  // The first device is attested by its own key, as no other device exists yet.
  EXPECT_EQ(own.attest_by, std::optional<std::string>(device_key_helper(*core)));
  EXPECT_TRUE(device_trusted(*core, *current_workspace(*core, RequestScope{}), me, own));

  // A second computer of the same account, registered; the cloud lists it, and it is confirmed
  // here.
  OtherComputer other(*load_account(*core));
  set_language_english(true);
  // The coroutine runs on the second computer's own pool. `get` waits for it to finish and passes
  // on an exception it threw.
  ASSERT_TRUE(boost::asio::co_spawn(other.pool, register_device(other.core),
                                    boost::asio::use_future)
                  .get());
  const std::string d2 = device_id(*other.core);
  const std::string d2_key = device_key_helper(*other.core);
  // An unconfirmed device is listed but gets nothing.
  edit_doc([&](json::object& doc) { devices_of(doc, 0).push_back(device_json(d2, d2_key)); });
  const std::size_t before = cloud->requests_of(keys_route()).size();
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  // Looks just at the requests this pull added. No request at all passes too, since the point is
  // that none of them grants to d2.
  for (std::size_t i = before; i < cloud->requests_of(keys_route()).size(); ++i) {
    for (const auto& grant : bodies(keys_route())[i].at("grants").as_array()) {
      EXPECT_NE(grant.at("deviceId"), json::value(d2));
    }
  }

  // Trust is recorded for the public key together with the member, not for the device id. This is
  // what turns the listed device into one that receives keys.
  mark_device_verified(*core, id, d2_key, me);
  // The pairing's other half: the new computer compared this one's code.
  pin_granter_key(*other.core, id, device_key_helper(*core));
  const std::size_t puts = cloud->requests_of(keys_route()).size();
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  // The team and the master key travel in a single request, so the count rises by exactly one.
  ASSERT_EQ(cloud->requests_of(keys_route()).size(), puts + 1);
  const auto sent = bodies(keys_route()).back().at("grants").as_array();
  std::vector<std::string> sent_keys;
  // Builds the same "objectId|deviceId|slot|epoch" form that the local record uses, so the sent
  // grants and the remembered ones can be compared as text.
  for (const auto& grant : sent) {
    sent_keys.push_back(text_at(grant, "objectId") + "|" + text_at(grant, "deviceId") + "|" +
                        text_at(grant, "slot") + "|" + std::to_string(grant.at("epoch").as_int64()));
  }
  // The same member is an Admin: the team key and the master key.
  EXPECT_EQ(sent_keys, (std::vector<std::string>{"|" + d2 + "|team|1", "|" + d2 + "|master|1"}));
  EXPECT_TRUE(granted().contains("|" + d2 + "|team|1"));
  // The device was attested under the team key as well.
  const auto attested = bodies("PUT /v1/workspaces/" + id + "/attests").back();
  EXPECT_TRUE(attested.at("attests").as_object().contains(d2));
  EXPECT_EQ(attested.at("epoch"), 1);
  // The following pull sends nothing.
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  EXPECT_EQ(cloud->requests_of(keys_route()).size(), puts + 1);

  // The other computer's pull opens its grants.
  (void)other.call("ws.list");
  const auto switched = json::parse(other.call("ws.switch", R"({"id":")" + id + R"("})"));
  ASSERT_TRUE(switched.as_object().contains("result")) << switched;
  EXPECT_EQ(load_key(*other.core, id, "", "team", 1), load_key(*core, id, "", "team", 1));
  EXPECT_EQ(load_key(*other.core, id, "", "master", 1), load_key(*core, id, "", "master", 1));

  // The device leaves: exactly one rotation, to epoch 2, for the devices still there.
  edit_doc([&](json::object& doc) { devices_of(doc, 0).pop_back(); });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  const auto rekeys = bodies(rekey_route());
  ASSERT_EQ(rekeys.size(), 1u);
  // The team key moves from epoch 1 to 2, and the one grant goes to the device that remains. The
  // master key is not turned, which is why the old recovery code still works below.
  EXPECT_EQ(rekeys[0].at("team"), 2);
  ASSERT_EQ(rekeys[0].at("grants").as_array().size(), 1u);
  EXPECT_EQ(rekeys[0].at("grants").at(0).at("deviceId"), json::value(device_id(*core)));
  EXPECT_TRUE(rekeys[0].at("attests").as_object().contains(device_id(*core)));
  // This team was made without connections, so there is nothing to reseal under new keys.
  EXPECT_TRUE(rekeys[0].at("objects").as_array().empty());
  EXPECT_EQ(newest_team(), 2);
  EXPECT_EQ(kv_int(core->store, "teamepoch:" + id), 2);
  // The recovery blob still opens with the same code and now carries epoch 2.
  const auto blob = json::parse(text_at(rekeys[0], "recoveryBlob"));
  auto opened = seal::open_recovery_blob(code, id, base64_bytes(text_at(blob, "w")),
                                         base64_bytes(text_at(blob, "keys")));
  ASSERT_TRUE(opened);
  // Epoch 1 stays in the keyring beside epoch 2, which makes two entries, so recovery also brings
  // back the older team key.
  EXPECT_EQ(opened->keyring.team.size(), 2u);
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  EXPECT_EQ(bodies(rekey_route()).size(), 1u);
}

// A rotation counts only once the cloud has accepted it. The cloud refuses the first one, and the
// test checks that nothing moved on either side, so the next pull still finds the departed device
// and tries again.
TEST_F(EpochFixture, ARefusedEpochChangesNothingHereAndTheNextPullTriesAgain) {
  const auto other_key = key_b64(seal::SecretKey::random());
  // d9 is verified before it is listed, so the first pull grants to it at once. It needs no real
  // key pair, since nothing in this test opens a grant sealed to it.
  mark_device_verified(*core, id, other_key, me);
  edit_doc([&](json::object& doc) { devices_of(doc, 0).push_back(device_json("d9", other_key)); });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  EXPECT_TRUE(granted().contains("|d9|team|1"));

  // The last value says how many requests the fault meets. With 1 the first rekey is refused and
  // the second goes through; the tests that use -1 end the fault with clear_faults.
  cloud->fail(rekey_route(), testing::CloudFault{409, R"({"error":"conflict"})", {}, 1});
  edit_doc([&](json::object& doc) { devices_of(doc, 0).pop_back(); });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  ASSERT_EQ(bodies(rekey_route()).size(), 1u);
  // The new key must not be kept after a refusal. Had the epoch or the baseline moved to 2 here,
  // the next pull would see no rotation left to make.
  EXPECT_EQ(newest_team(), 1);
  EXPECT_EQ(kv_int(core->store, "teamepoch:" + id), 1);
  // if_contains gives a null pointer for an absent member: the cloud's document has no teamEpoch
  // until a rotation has been accepted.
  EXPECT_EQ(cloud->sync_document(id)->if_contains("teamEpoch"), nullptr);

  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  const auto rekeys = bodies(rekey_route());
  // Two requests in total, the refused one and the accepted one. The second asks for epoch 2
  // again, not 3, because the refusal used up no epoch.
  ASSERT_EQ(rekeys.size(), 2u);
  EXPECT_EQ(rekeys[1].at("team"), 2);
  EXPECT_EQ(newest_team(), 2);
  EXPECT_EQ(cloud->sync_document(id)->at("teamEpoch"), 2);
}

// While a removal's team key has not turned, a device proved only by an attestation at the
// removal's epoch is not taken for its member's, since the removed member held that epoch's key
// too; the rotation that ends the removal proves it by what this computer holds and attests it
// anew.
TEST_F(EpochFixture, AnAttestationAtAnUnturnedRemovalsEpochProvesNothing) {
  const std::string key = key_b64(seal::SecretKey::random());
  // The signature covers the workspace, the member, the device, its key and epoch 1, and attestBy
  // names the key of this computer, which made it. d3 is not marked as verified, so this
  // attestation is its whole proof at first.
  json::object attested{{"id", "d3"}, {"publicKey", key}, {"attestEpoch", 1},
                        {"attestBy", device_key_helper(*core)},
                        {"attestSig", *device_attestation_signature(*core, id, "m-dev", "d3", key, 1)}};
  add_member("m-dev", "u3", "dev", "active", json::array{attested});
  add_member("m-gone", "u4", "dev", "active",
             json::array{device_json("d4", key_b64(seal::SecretKey::random()))});
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  // Reads the workspace afresh each time, so the same question can be put before, during and after
  // the removal. `device` refers into `workspace`, which has to stay in scope until the proof is
  // done.
  auto proved = [&](RemovalFloor floor) {
    const auto workspace = current_workspace(*core, RequestScope{});
    const DeviceRec& device = find_member(*workspace, "m-dev")->devices.at(0);
    return DeviceProofs(*core, *workspace, floor).proved("m-dev", device);
  };
  // No removal is recorded yet, so the floor holds nothing back and the attestation at epoch 1 is
  // enough for a grant.
  ASSERT_TRUE(proved(RemovalFloor::applies));
  EXPECT_TRUE(granted().contains("|d3|team|1"));

  // With -1 the cloud keeps refusing, so the removal stays unfinished however often the call tries
  // to rotate.
  cloud->fail(rekey_route(), testing::CloudFault{409, R"({"error":"conflict"})", {}, -1});
  EXPECT_EQ(json::parse(call("team.remove", R"({"memberId":"m-gone"})")).at("error").at("code"),
            "removal_unfinished");
  // The unfinished removal was recorded at team epoch 1 and d3's attestation is from epoch 1 as
  // well, so it no longer counts. Lifting the floor sets the removal aside, and the same
  // attestation is accepted again.
  EXPECT_FALSE(proved(RemovalFloor::applies));
  EXPECT_TRUE(proved(RemovalFloor::lifted));
  // The number of refused attempts is counted, not fixed, so the check below holds whether the
  // call tried once or several times.
  const std::size_t refused = bodies(rekey_route()).size();
  ASSERT_GT(refused, 0u);

  cloud->clear_faults();
  // Repeating the call for the same member finishes the removal, although the first attempt had
  // already started it. One more rekey is expected, the accepted one.
  ASSERT_TRUE(json::parse(call("team.remove", R"({"memberId":"m-gone"})")).as_object().contains("result"));
  const auto rotations = bodies(rekey_route());
  ASSERT_EQ(rotations.size(), refused + 1);
  const json::value& turned = rotations.back();
  EXPECT_EQ(turned.at("team"), 2);
  EXPECT_TRUE(turned.at("signatures").as_object().contains("d3"));
  // A set, so several grants to one device count once. The removed member's d4 must be missing,
  // while d3 is served in the same rotation.
  std::set<std::string> granted_to;
  for (const auto& grant : turned.at("grants").as_array()) {
    granted_to.insert(text_at(grant, "deviceId"));
  }
  EXPECT_EQ(granted_to, (std::set<std::string>{device_id(*core), "d3"}));
  // The record goes away once the team key has turned, and with it the floor that held d3 back.
  EXPECT_FALSE(kv_value(core->store, "removal:" + id));
  EXPECT_TRUE(proved(RemovalFloor::applies));
}

// The steps share one workspace and build on each other: the team epoch is 1 at the start, 2 after
// m-dev and higher after m-adm. Moving or adding a step changes the counts that later steps
// expect.
TEST_F(EpochFixture, RemovingMembers) {
  // Neither d3 nor d2 is marked as verified or attested, so they receive no keys. The check on the
  // rotation's grants below relies on this.
  add_member("m-dev", "u3", "dev", "active", json::array{device_json("d3", key_b64(seal::SecretKey::random()))});
  add_member("m-adm", "u2", "admin", "active", json::array{device_json("d2", key_b64(seal::SecretKey::random()))});
  add_member("m-inv", "u4", "dev", "invited", json::array{});
  // A connection that belongs to m-adm and is shared with everyone. It matters when m-adm is
  // removed: it changes owner instead of being deleted.
  edit_doc([&](json::object& doc) {
    doc["objects"].as_array().push_back(json::object{{"id", "c-shared"}, {"envId", "e1"},
                                                     {"type", "connection"}, {"epoch", 1},
                                                     {"ownerId", "m-adm"}, {"shareAll", true}});
  });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));

  // The cloud refuses: nothing happens here.
  EXPECT_EQ(call("team.remove", R"({"memberId":"nobody"})"),
            R"({"error":{"code":"not_found","message":"no such member"}})");
  EXPECT_EQ(call("team.remove", "{}"),
            R"({"error":{"code":"bad_request","message":"missing memberId"}})");
  EXPECT_TRUE(bodies(rekey_route()).empty());

  // An invitation: no rotation, whether removed or withdrawn.
  EXPECT_EQ(call("team.remove", R"({"memberId":"m-inv"})"),
            R"({"result":{"rotatedEnvs":[],"changePasswordsIn":[],"newRecoveryCode":null,)"
            R"("transferred":0,"deleted":0}})");
  add_member("m-inv2", "u6", "dev", "invited", json::array{});
  // Withdrawing uses a different call with an empty result, but it reaches the cloud by the same
  // kind of DELETE on the member. A second invitation is needed because the first is already gone.
  EXPECT_EQ(call("team.cancelInvite", R"({"memberId":"m-inv2"})"), R"({"result":{}})");
  EXPECT_TRUE(bodies(rekey_route()).empty());
  EXPECT_EQ(cloud->requests_of("DELETE /v1/workspaces/" + id + "/members/m-inv2").size(), 1u);

  // A member of another role, while the cloud's member list is unreadable: the member is gone
  // at the cloud, but no new key goes to nobody; the next pull rotates.
  cloud->fail("GET /v1/workspaces/" + id + "/members", testing::CloudFault{200, "{}", {}, -1});
  EXPECT_EQ(call("team.remove", R"({"memberId":"m-dev"})"),
            R"({"error":{"code":"internal","message":"the cloud sent no member list"}})");
  EXPECT_TRUE(bodies(rekey_route()).empty());
  EXPECT_EQ(newest_team(), 1);
  cloud->clear_faults();
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  ASSERT_EQ(bodies(rekey_route()).size(), 1u);
  // A team-key rotation keeps the wrapped master key: the same code still opens the blob.
  const auto kept = json::parse(text_at(*cloud->sync_document(id), "recovery"));
  EXPECT_TRUE(seal::open_recovery_blob(code, id, base64_bytes(text_at(kept, "w")),
                                       base64_bytes(text_at(kept, "keys"))));
  const std::int64_t after_dev = *newest_team();
  EXPECT_EQ(after_dev, 2);
  // m-dev was no Admin, so the team key alone turns, from 1 to 2, and the master key stays at 1.
  EXPECT_EQ(key_max_epoch(*core, id, "", "master").value(), 1);
  // m-adm is still an active member at this point, yet its device gets nothing because it was
  // never proved. This computer's own device is the sole recipient.
  for (const auto& rekey : bodies(rekey_route())) {
    for (const auto& grant : rekey.at("grants").as_array()) {
      EXPECT_EQ(grant.at("deviceId"), json::value(device_id(*core)));
    }
  }

  // An Admin: a new master key and recovery code; the old code no longer opens the blob.
  const auto adm = json::parse(call("team.remove", R"({"memberId":"m-adm"})"));
  ASSERT_TRUE(adm.as_object().contains("result")) << adm;
  // This is c-shared, whose owner was m-adm: one transferred, none deleted.
  EXPECT_EQ(adm.at("result").at("transferred"), 1);
  EXPECT_EQ(adm.at("result").at("deleted"), 0);
  const std::string new_code = text_at(adm.at("result"), "newRecoveryCode");
  // The team epoch is checked to have risen, without fixing by how much. The master epoch must be
  // exactly 2, as this is its first turn.
  EXPECT_GT(*newest_team(), after_dev);
  EXPECT_EQ(key_max_epoch(*core, id, "", "master").value(), 2);
  const auto blob = json::parse(text_at(*cloud->sync_document(id), "recovery"));
  const auto w = base64_bytes(text_at(blob, "w"));
  const auto keys = base64_bytes(text_at(blob, "keys"));
  // Both codes are tried on the same two blob parts, so the failure comes from the code and not
  // from a damaged blob.
  EXPECT_EQ(seal::open_recovery_blob(code, id, w, keys).error(), seal::RecoveryFailure::wrong_code);
  auto opened = seal::open_recovery_blob(new_code, id, w, keys);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->master_key, *load_key(*core, id, "", "master", 2));
  // The last rekey carries both new keys in one request, team before master. Two entries in all
  // means one recipient, this device.
  const auto last = bodies(rekey_route()).back();
  std::vector<std::string> slots;
  for (const auto& grant : last.at("grants").as_array()) {
    slots.push_back(text_at(grant, "slot"));
  }
  EXPECT_EQ(slots, (std::vector<std::string>{"team", "master"}));

  // A member who is not an Admin may not remove anyone.
  edit_doc([&](json::object& doc) {
    // Demotes this computer's own member, which is first in the list. The pull that follows is
    // needed before the call below can see the new role.
    doc["members"].as_array()[0].as_object()["roleId"] = "dev";
  });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  // m-x does not exist, yet the answer is "forbidden" and not "no such member": the role is
  // checked before the member is looked up.
  EXPECT_EQ(call("team.remove", R"({"memberId":"m-x"})"),
            R"({"error":{"code":"forbidden","message":)"
            R"("Only Admins can change environments, roles and team settings"}})");
  // Nor does its computer keep the team key any more.
  const auto granted_before = granted();
  const std::size_t puts = cloud->requests_of(keys_route()).size();
  mark_device_verified(*core, id, key_b64(seal::SecretKey::random()), "m-new");
  add_member("m-new", "u5", "dev", "active", json::array{});
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  EXPECT_EQ(cloud->requests_of(keys_route()).size(), puts);
  EXPECT_EQ(granted(), granted_before);
}

// Two computers may try to rotate for the same departed device. The one that is refused must take
// over the other's key when it arrives as a grant, and must not rotate a second time.
TEST_F(EpochFixture, ARotationByAnotherAdminArrivesAsAGrantAndIsNotRepeated) {
  const auto other_key = key_b64(seal::SecretKey::random());
  mark_device_verified(*core, id, other_key, me);
  edit_doc([&](json::object& doc) { devices_of(doc, 0).push_back(device_json("d9", other_key)); });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));

  // Another Admin's computer took epoch 2 first; it sealed the new key to this device.
  cloud->fail(rekey_route(), testing::CloudFault{409, R"({"error":"conflict"})", {}, 1});
  edit_doc([&](json::object& doc) {
    devices_of(doc, 0).pop_back();
    doc["teamEpoch"] = 2;
  });
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  ASSERT_EQ(bodies(rekey_route()).size(), 1u);
  // The other Admin's new key, made and sealed by the test to this device's id and key at epoch 2.
  // It is kept here so that the stored key can be compared with it.
  const seal::SecretKey theirs = seal::SecretKey::random();
  auto grant =
      seal_to_device(*core, id, "", "team", 2, device_id(*core), device_key_helper(*core), theirs);
  ASSERT_TRUE(grant);
  CloudRequest put{"PUT", "/v1/workspaces/" + id + "/keys",
                   json::value(json::object{{"grants", json::array{*grant}}})};
  // Sends the grant directly to the cloud, past this computer's own bookkeeping, so the key can
  // reach the store only by way of the next pull.
  ASSERT_TRUE(boost::asio::co_spawn(pool, cloud_call_json(core, RequestScope{}, std::move(put)),
                                    boost::asio::use_future)
                  .get());

  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  // The count stays at the one refused attempt. The stored key for epoch 2 is the other Admin's,
  // and the baseline follows to 2.
  EXPECT_EQ(bodies(rekey_route()).size(), 1u);
  EXPECT_EQ(load_key(*core, id, "", "team", 2), theirs);
  EXPECT_EQ(kv_int(core->store, "teamepoch:" + id), 2);
}

// A team made from the Personal workspace, so that it holds one connection of this member.
struct SharingFixture : EpochFixture {
  // The base fixture has already made "Ops" and left it current, so the constructor first goes
  // back to Personal to save the environment and the connection there. It then makes a second team
  // from Personal and points id, code and me at it; "Ops" plays no further part.
  SharingFixture() {
    (void)call("ws.switch", R"({"id":")" + personal_workspace_id(*core) + R"("})");
    env = parsed_id(call("env.save", R"({"env":{"name":"dev"}})"));
    conn = parsed_id(call("conn.save", R"({"conn":{"envId":")" + env +
                                           R"(","name":"orders","kind":"postgres","host":"db",)"
                                           R"("port":5432},"secrets":{"readPassword":"pw"}})"));
    const auto made = json::parse(call("ws.createTeam", R"({"name":"Shared","fromPersonal":true})"));
    id = text_at(made.at("result").at("workspace"), "id");
    code = text_at(made.at("result"), "recoveryCode");
    me = text_at(cloud->sync_document(id)->at("members").at(0), "id");
    // The team holds a copy of it under an id of its own.
    conn = text_at(cloud->sync_document(id)->at("objects").at(0), "id");
    // The role named "dev" is tied to the environment and allows reading, so it caps what a share
    // can give: a member with this role who is shared "write" still ends up with "read".
    edit_doc([&](json::object& doc) {
      doc["objects"].as_array()[0].as_object()["ownerId"] = me;
      doc["roles"].as_array().push_back(dev_role(env, "read"));
    });
  }
  // An error answer has no "result", so a failed save throws here and does not leave an empty id
  // behind.
  static std::string parsed_id(const std::string& answer) {
    return text_at(json::parse(answer).at("result"), "id");
  }
  // The connection's share document, sealed as its owner seals it.
  void share(const ShareDoc& doc) {
    // The epoch is read from the cloud's document at each call, because the share has to be sealed
    // under the connection's current write key, whatever epoch it has reached. A failed ASSERT
    // leaves this helper, not the test that called it.
    const std::int64_t epoch = cloud->sync_document(id)->at("objects").at(0).at("epoch").as_int64();
    const auto key = load_key(*core, id, conn, "write", epoch);
    ASSERT_TRUE(key);
    const std::string sealed = seal_share_doc(*core, *key, id, conn, epoch, doc);
    edit_doc([&](json::object& cloud_doc) {
      cloud_doc["objects"].as_array()[0].as_object()["sealedShares"] = sealed;
    });
  }
  // Confirms a policy that waits for review by sending back the digest just read, and does nothing
  // in other states. The tests pull before it, so that the new role and share are there to review,
  // and again after it, so that the grants go out.
  void confirm_policy() {
    const auto review = json::parse(call("team.policy"));
    if (review.at("result").at("state") == "review") {
      (void)call("team.policyConfirm",
                 R"({"digest":")" + text_at(review.at("result"), "digest") + R"("})");
    }
  }

  std::string env;
  std::string conn;
};

// Shares a connection with m2, then takes the share back. What matters is that the connection gets
// new keys and is resealed: m2 keeps the old read key, which must not open the new body.
TEST_F(SharingFixture, AReaderIsGrantedAndAfterUnsharingNothingNewIsReadableByThem) {
  const std::string reader_pub = [] {
    const auto pair = seal::new_key_pair();
    return base::base64_encode(pair.public_key.data(), pair.public_key.size(),
                               base::Padding::without);
  }();
  mark_device_verified(*core, id, reader_pub, "m2");
  add_member("m2", "u2", "dev", "active", json::array{device_json("d2", reader_pub)});
  // The first value is the access for everyone, absent here, and the map holds access by member.
  // m2 is offered "write", more than its role allows.
  share(ShareDoc{std::nullopt, {{"m2", Access::write}}});
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  confirm_policy();
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));

  // The role allows reading only: m2's device gets the connection's read key, no write key.
  std::vector<std::string> to_reader;
  // Goes through the grants of both pulls, since the test does not care which one sent them.
  // Comparing the whole list also shows that the read key was granted once and no write key was.
  for (const auto& put : bodies(keys_route())) {
    for (const auto& grant : put.at("grants").as_array()) {
      if (grant.at("deviceId") == "d2" && grant.at("objectId") == json::value(conn)) {
        to_reader.push_back(text_at(grant, "objectId") + " " + text_at(grant, "slot") + " " +
                            std::to_string(grant.at("epoch").as_int64()));
      }
    }
  }
  EXPECT_EQ(to_reader, (std::vector<std::string>{conn + " read 1"}));
  const auto memory = load_shared_to(*core, id);
  ASSERT_TRUE(memory.contains(conn));
  // The remembered access is what m2 really received: "write" from the share, cut to "read" by the
  // role.
  EXPECT_EQ(memory.at(conn).members, (std::map<std::string, Access>{{"m2", Access::read}}));
  EXPECT_TRUE(bodies(rekey_route()).empty());

  // Unshared: new keys at epoch 2 before the owner is told; m2 receives none of them.
  share(ShareDoc{std::nullopt, {}});
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  const auto rekeys = bodies(rekey_route());
  ASSERT_EQ(rekeys.size(), 1u);
  const auto& entry = rekeys[0].at("objects").at(0);
  EXPECT_EQ(entry.at("id"), json::value(conn));
  EXPECT_EQ(entry.at("epoch"), 2);
  // The new keys go to the owner's device alone, and every grant in this rotation is for epoch 2.
  for (const auto& grant : rekeys[0].at("grants").as_array()) {
    EXPECT_EQ(grant.at("deviceId"), json::value(device_id(*core)));
    EXPECT_EQ(grant.at("epoch"), 2);
  }
  const auto sealed_read = base64_bytes(text_at(entry, "sealedRead"));
  ASSERT_TRUE(sealed_read);
  const auto context = object_context(conn, "connection", "read");
  // The same body and context are tried with both read keys, so the epoch is the only difference:
  // key 1, which m2 holds, fails, and key 2 opens it.
  EXPECT_FALSE(seal::open_sym(load_key(*core, id, conn, "read", 1)->view(), *sealed_read, context));
  EXPECT_TRUE(seal::open_sym(load_key(*core, id, conn, "read", 2)->view(), *sealed_read, context));
  EXPECT_EQ(load_shared_to(*core, id).at(conn).epoch, 2);
  std::vector<std::string> rekey_events;
  for (const auto& line : sink->seen()) {
    if (line.starts_with("rekey ")) {
      rekey_events.push_back(line);
    }
  }
  ASSERT_EQ(rekey_events.size(), 1u);
  // "rekey " is six characters long, so what follows it is the event's JSON.
  const auto notice = json::parse(rekey_events[0].substr(6));
  EXPECT_EQ(notice.at("items").at(0).at("members"), json::parse(R"(["u2@example.com"])"));
  // False because m2 held just the read key, although the share had said "write".
  EXPECT_EQ(notice.at("items").at(0).at("write"), false);
  EXPECT_EQ(notice.at("items").at(0).at("name"), "orders");
  // Compares the first 42 characters, which end at "connection", so the rest of the sentence may
  // change without failing the test.
  EXPECT_EQ(text_at(notice, "reason").substr(0, 42), "Someone can no longer use these connection");
  // The next pull finds everything in place.
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  EXPECT_EQ(bodies(rekey_route()).size(), 1u);
}

TEST_F(SharingFixture, RemovingAReaderAnswersThePasswordsToChangeWithoutAnEvent) {
  const auto pair = seal::new_key_pair();
  const std::string reader_pub =
      base::base64_encode(pair.public_key.data(), pair.public_key.size(), base::Padding::without);
  mark_device_verified(*core, id, reader_pub, "m2");
  add_member("m2", "u2", "dev", "active", json::array{device_json("d2", reader_pub)});
  // This time everyone gets "read" and nobody is named, so m2's access comes from being an active
  // member with the role.
  share(ShareDoc{Access::read, {}});
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  confirm_policy();
  ASSERT_TRUE(json::parse(call("sync.now")).as_object().contains("result"));
  ASSERT_TRUE(load_shared_to(*core, id).at(conn).members.contains("m2"));

  // rotatedEnvs lists the connection's name, while the environment's name is in changePasswordsIn.
  // m2 was no Admin and owned nothing, hence no new recovery code and nothing transferred or
  // deleted.
  EXPECT_EQ(call("team.remove", R"({"memberId":"m2"})"),
            R"({"result":{"rotatedEnvs":["orders"],"changePasswordsIn":[{"envName":"dev",)"
            R"("connName":"orders","kind":"connection","members":["u2@example.com"],)"
            R"("transferredFrom":null}],"newRecoveryCode":null,"transferred":0,"deleted":0}})");
  // The caller already has the passwords to change in its answer, so no event repeats them. In the
  // unsharing test the rotation came from a pull, which has no such answer, and the event carried
  // the news.
  for (const auto& line : sink->seen()) {
    EXPECT_FALSE(line.starts_with("rekey ")) << line;
  }
  EXPECT_EQ(load_shared_to(*core, id).at(conn).epoch, 2);
}

// An unfinished removal's error names what is left to turn, whichever key it is.
TEST_F(EpochFixture, AnUnfinishedRemovalSaysWhichKeyIsLeft) {
  // The cases below depend on both keys being at epoch 1. A removal recorded at epoch 1 then means
  // the key has not turned since, and one recorded at 0 means it has.
  ASSERT_EQ(newest_team(), 1);
  ASSERT_EQ(key_max_epoch(*core, id, "", "master").value(), 1);
  struct Case {
    const char* left;
    std::int64_t team_epoch;
    std::optional<std::int64_t> master_epoch;
    std::map<std::string, std::int64_t> objects;
    std::string message;
  };
  // In the first case both keys are left, and the team key is the one named. In the second the
  // team key counts as turned (0 is below 1) and the master key is left. In the third there is no
  // master key to turn and one object remains, shown by its id.
  const std::vector<Case> cases{
      {"the team key", 1, 1, {}, "The removal hasn't finished because the cloud refused the new "
                                 "team key: try again"},
      {"the master key alone", 0, 1, {}, "The removal hasn't finished because the cloud refused "
                                         "the new workspace master key: try again"},
      {"a connection's keys", 0, std::nullopt, {{"c-gone", 5}},
       "The removal hasn't finished because the cloud refused new keys for these connections, "
       "which the removed member can still open: c-gone. Try again, and change their database "
       "passwords once it has finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    UnturnedRemoval removal;
    removal.members = {"m-gone"};
    removal.team_epoch = c.team_epoch;
    removal.master_epoch = c.master_epoch;
    removal.objects = c.objects;
    // Each save replaces the record of the case before it, so the loop needs no clearing in
    // between. The error is built from the stored record, not from the local variable.
    save_removal(*core, id, removal);
    const RpcError error = removal_unfinished(*core, *current_workspace(*core, RequestScope{}));
    EXPECT_EQ(error.code, "removal_unfinished");
    EXPECT_EQ(error.message, c.message);
  }
  clear_removal(*core, id);
}

} // namespace
} // namespace lanternix::core::test
