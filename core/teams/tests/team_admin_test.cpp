// An Admin's computer managing a team workspace against the cloud stand-in: the role policy it
// signs and reviews, role edits, and an invitation taken to the invited person's own computer
// (a second data folder and account) through the pairing code both screens show.
#include "base/json_text.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/members/invitations.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <functional>
#include <set>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

json::value parsed(const std::string& text) {
  return json::parse(text);
}

struct AdminFixture : AccountFixture {
  QuickInvites quick_invites;

  AdminFixture() {
    set_language_english(true);
    sign_in_as("u1");
    const auto made = result_of(call("ws.createTeam", R"({"name":"Ops"})"));
    id = std::string(made.at("workspace").at("id").as_string());
    // The pull that ends creation already ran the Admin's key bookkeeping: it published the
    // roles at epoch 1 and granted this device its keys. The tests count what follows.
    policy_offset = cloud->requests_of("PUT /v1/workspaces/" + id + "/policy").size();
    keys_offset = cloud->requests_of("PUT /v1/workspaces/" + id + "/keys").size();
  }

  // Changes the cloud's document as another Admin would, then pulls it here.
  void cloud_edit(const std::function<void(json::object&)>& edit) {
    auto doc = *cloud->sync_document(id);
    edit(doc);
    doc["version"] = doc.at("version").as_int64() + 1;
    cloud->set_sync_document(id, doc);
    ASSERT_TRUE(parsed(call("sync.now")).as_object().contains("result"));
  }
  std::vector<json::value> policy_uploads() {
    std::vector<json::value> bodies;
    const auto requests = cloud->requests_of("PUT /v1/workspaces/" + id + "/policy");
    for (std::size_t i = policy_offset; i < requests.size(); ++i) {
      bodies.push_back(requests[i].json());
    }
    return bodies;
  }
  std::string current_digest() {
    return policy_digest(workspace_policy(*current_workspace(*core, RequestScope{})));
  }
  std::string save_role(const std::string& role_json) {
    return call("team.roles.save", R"({"role":)" + role_json + "}");
  }
  // The member's entry in "team.members"; null when it is not listed.
  json::value member_entry(const std::string& member_id) {
    const json::value members = result_of(call("team.members"));
    for (const auto& member : members.as_array()) {
      if (member.at("id") == json::value(member_id)) {
        return member;
      }
    }
    return nullptr;
  }
  std::string kv_policy() { return kv_text(core->store, "policy:" + id).value_or(""); }

  std::string id;
  std::size_t policy_offset = 0;
  std::size_t keys_offset = 0;
};

TEST_F(AdminFixture, ThePolicyIsSignedPublishedAndReviewed) {
  // The first role edit checks the roles: trusted at epoch 1 since creation, they are published
  // at epoch 2.
  const auto dev = result_of(save_role(R"({"name":" Dev ","access":{"e1":"read"}})"));
  EXPECT_EQ(dev.at("name"), "Dev");
  const std::string dev_id(dev.at("id").as_string());
  auto uploads = policy_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("epoch"), 2);
  const auto master = policy_master_key(*core, id);
  ASSERT_TRUE(master);
  const std::string doc_text(uploads[0].at("doc").as_string());
  EXPECT_EQ(uploads[0].at("mac"), json::value(*policy_mac(master->view(), id, 2, doc_text)));
  // The role saved afterwards is trusted here at once, so it never waits for review.
  EXPECT_EQ(parsed(kv_policy()).at("doc").at("roles").at(dev_id).at("access"),
            json::parse(R"({"e1":"read"})"));
  EXPECT_EQ(call("team.policy"), R"({"result":{"state":"ok","changes":[]}})");

  // A newer server copy signed with another key is ignored: had it counted, the Admin missing
  // from it would show as a gain.
  PolicyDoc forged = workspace_policy(*current_workspace(*core, {}));
  forged.members.clear();
  const seal::SecretKey other_key = seal::SecretKey::random();
  const std::string forged_text = policy_doc_text(forged);
  ASSERT_TRUE(
      kv_set_signed(core->store, "policysrv:" + id,
                    Signed{9, forged_text, *policy_mac(other_key.view(), id, 9, forged_text)}));
  const std::string trusted_before = kv_policy();
  EXPECT_EQ(call("team.policy"), R"({"result":{"state":"ok","changes":[]}})");
  EXPECT_EQ(kv_policy(), trusted_before);

  // Another Admin gives a member write on e1 and adds a member: that waits for review here.
  cloud_edit([&](json::object& doc) {
    for (auto& role : doc["roles"].as_array()) {
      if (role.at("id") == json::value(dev_id)) {
        role.as_object()["access"] = json::object{{"e1", "write"}};
      }
    }
    doc["members"].as_array().push_back(json::object{{"id", "m9"},
                                                     {"email", "eve@x.io"},
                                                     {"name", "Eve"},
                                                     {"roleId", dev_id},
                                                     {"status", "active"}});
  });
  const auto review = result_of(call("team.policy"));
  EXPECT_EQ(review.at("state"), "review");
  EXPECT_EQ(base::to_json_text(review.at("changes")),
            R"([{"memberId":"m9","email":"eve@x.io","name":"Eve","roleBefore":null,)"
            R"("roleNow":"Dev","admin":false,"export":false,)"
            R"("envs":[{"envId":"e1","envName":null,"before":"none","now":"write"}]}])");
  const std::string reviewed(review.at("digest").as_string());
  EXPECT_EQ(reviewed, current_digest());
  // Meanwhile key operations get the last trusted roles, and the alert fires once for this state.
  for (int round = 0; round < 2; ++round) {
    auto relied =
        boost::asio::co_spawn(pool, verified_policy(core, id), boost::asio::use_future).get();
    ASSERT_TRUE(relied);
    EXPECT_FALSE(relied->members.contains("m9"));
  }
  const std::string alert =
      "policy " + base::to_json_text(json::object{{"workspaceId", id}, {"review", true}});
  const auto events = sink->seen();
  EXPECT_EQ(std::count(events.begin(), events.end(), alert), 1);

  // A digest taken before one more change publishes nothing.
  cloud_edit([&](json::object& doc) {
    doc["members"].as_array().back().as_object()["name"] = "Eve E.";
    doc["roles"].as_array().push_back(json::object{{"id", "r2"}, {"name", "Ops"}});
  });
  const auto uploaded = policy_uploads().size();
  EXPECT_EQ(call("team.policyConfirm", R"({"digest":")" + reviewed + R"("})"),
            R"({"error":{"code":"conflict","message":)"
            R"("The roles changed while you were reviewing them: review them again"}})");
  EXPECT_EQ(policy_uploads().size(), uploaded);

  // A tablet may look at the review but not confirm it: that signs with the master key.
  const ScreenContext tablet{"s1", "iPad", std::nullopt};
  EXPECT_EQ(result_of(call("team.policy", "{}", tablet)).at("state"), "review");
  EXPECT_EQ(call("team.policyConfirm", R"({"digest":")" + current_digest() + R"("})", tablet),
            R"({"error":{"code":"local_only","message":)"
            R"("Recovery codes and team keys are only shown and used on the computer"}})");
  EXPECT_EQ(policy_uploads().size(), uploaded);

  // Confirming what is shown now publishes it and clears the review.
  EXPECT_EQ(call("team.policyConfirm", R"({"digest":")" + current_digest() + R"("})"),
            R"({"result":{"state":"ok","changes":[]}})");
  EXPECT_EQ(policy_uploads().size(), uploaded + 1);
  EXPECT_EQ(policy_uploads().back().at("doc"),
            json::value(policy_doc_text(workspace_policy(*current_workspace(*core, {})))));
}

TEST_F(AdminFixture, PublishingRetriesAboveTheCloudsEpoch) {
  const std::string path = "PUT /v1/workspaces/" + id + "/policy";
  // The next publish (epoch 2) is answered with a conflict naming epoch 41: the retry signs 42.
  cloud->fail(path, testing::CloudFault{409, R"({"error":"conflict","policyEpoch":41})", {}, 1});
  EXPECT_EQ(call("team.policyConfirm", R"({"digest":")" + current_digest() + R"("})"),
            R"({"result":{"state":"ok","changes":[]}})");
  auto uploads = policy_uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].at("epoch"), 2);
  EXPECT_EQ(uploads[1].at("epoch"), 42);
  EXPECT_EQ(parsed(kv_policy()).at("epoch"), 42);

  // Three conflicts in a row give up.
  cloud->fail(path, testing::CloudFault{409, R"({"error":"conflict"})", {}, 3});
  EXPECT_EQ(call("team.policyConfirm", R"({"digest":")" + current_digest() + R"("})"),
            R"({"error":{"code":"conflict","message":)"
            R"("The team's roles keep changing; try again in a moment"}})");
  uploads = policy_uploads();
  ASSERT_EQ(uploads.size(), 5u);
  EXPECT_EQ(uploads[2].at("epoch"), 43);
  EXPECT_EQ(uploads[3].at("epoch"), 44);
  EXPECT_EQ(uploads[4].at("epoch"), 45);

  // A digest that names no state at all, and a missing one.
  EXPECT_EQ(parsed(call("team.policyConfirm", R"({"digest":"00"})")).at("error").at("code"),
            "conflict");
  EXPECT_EQ(call("team.policyConfirm"),
            R"({"error":{"code":"bad_request","message":"missing digest"}})");
}

TEST_F(AdminFixture, RoleEditsAreCheckedAndARefusalStoresNothing) {
  const std::string path = "PUT /v1/workspaces/" + id + "/roles/";
  EXPECT_EQ(save_role(R"({"name":"   "})"),
            R"({"error":{"code":"bad_request","message":"The role needs a name"}})");
  EXPECT_EQ(
      save_role(R"({"id":"admin","name":"Boss"})"),
      R"({"error":{"code":"forbidden","message":"The built-in Admin role can't be changed"}})");
  EXPECT_TRUE(cloud->requests_of(path + "admin").empty());

  const auto made =
      result_of(save_role(R"({"name":"Dev","access":{"e1":"read","e2":"x","e3":7}})"));
  const std::string dev_id(made.at("id").as_string());
  const auto sent = cloud->requests_of(path + dev_id).at(0).json();
  EXPECT_EQ(sent,
            json::parse(R"({"name":"Dev","export":false,)"
                        R"("access":{"e1":"read","e2":"none","e3":"none"},"baseVersion":0})"));
  EXPECT_EQ(parsed(kv_policy()).at("doc").at("roles").at(dev_id).at("access"),
            json::parse(R"({"e1":"read"})"));

  // The cloud refuses the next edit: the trusted roles are as they were (the check before the
  // write may publish them again under a new epoch).
  auto trusted_doc = [&] { return parsed(kv_policy()).at("doc"); };
  const json::value before = trusted_doc();
  cloud->fail(path + dev_id, testing::CloudFault{409, R"({"error":"conflict"})", {}, 1});
  EXPECT_EQ(parsed(save_role(R"({"id":")" + dev_id + R"(","name":"Dev","access":{"e1":"write"}})"))
                .at("error")
                .at("code"),
            "conflict");
  EXPECT_EQ(trusted_doc(), before);

  // A member's role: a refused change stores nothing either.
  const std::string me = current_workspace(*core, {})->me.member_id;
  cloud->fail("PATCH /v1/workspaces/" + id + "/members/" + me,
              testing::CloudFault{403, R"({"error":"forbidden"})", {}, 1});
  EXPECT_EQ(
      parsed(call("team.setRole", R"({"memberId":")" + me + R"(","roleId":")" + dev_id + R"("})"))
          .at("error")
          .at("code"),
      "forbidden");
  EXPECT_EQ(trusted_doc(), before);
}

TEST_F(AdminFixture, AnInvitedPersonJoinsThroughThePairingCode) {
  const std::string dev_id(result_of(save_role(R"({"name":"Dev"})")).at("id").as_string());
  EXPECT_EQ(parsed(call("team.invite", R"({"email":"nobody","roleId":")" + dev_id + R"("})"))
                .at("error")
                .at("message"),
            "That email address doesn't look right");
  EXPECT_EQ(call("team.invite", R"({"email":"a@b","roleId":"nope"})"),
            R"({"error":{"code":"not_found","message":"Role not found"}})");
  EXPECT_TRUE(cloud->requests_of("POST /v1/workspaces/" + id + "/members").empty());

  const auto bob_account = person("bob", "bob@x.io");
  cloud->add_account(bob_account);
  const auto invited =
      result_of(call("team.invite", R"({"email":" Bob@X.io ","roleId":")" + dev_id + R"("})"));
  EXPECT_EQ(invited.at("email"), "bob@x.io");
  EXPECT_EQ(invited.at("status"), "invited");
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces/" + id + "/members").at(0).json().at("email"),
            "bob@x.io");
  const std::string member_id(invited.at("id").as_string());
  // The new member is part of the trusted roles here before the cloud's document shows it.
  EXPECT_EQ(parsed(kv_policy()).at("doc").at("members").at(member_id), json::value(dev_id));

  OtherComputer bob(stored_account(bob_account));
  set_language_english(true);
  const auto invites = result_of(bob.call("team.invites")).as_array();
  ASSERT_EQ(invites.size(), 1u);
  const std::string invite_id(invites[0].at("id").as_string());
  EXPECT_EQ(invites[0].at("pairingCode"), nullptr);
  (void)result_of(bob.call("team.acceptInvite", R"({"inviteId":")" + invite_id + R"("})"));

  // Listing the members binds Bob's device and reveals our nonce; both screens show one code.
  auto bob_entry = [&] { return member_entry(member_id); };
  const json::value code = bob_entry().at("pairingCode");
  ASSERT_TRUE(code.is_string());
  EXPECT_EQ(code.as_string().size(), 4u);
  EXPECT_EQ(result_of(bob.call("team.invites")).at(0).at("pairingCode"), code);

  std::string wrong(code.as_string());
  wrong[3] = wrong[3] == '9' ? '0' : static_cast<char>(wrong[3] + 1);
  const std::string confirm = R"({"memberId":")" + member_id + R"(","code":")";
  EXPECT_EQ(call("team.confirmPairing", confirm + wrong + R"("})"),
            R"({"error":{"code":"pairing_mismatch","message":)"
            R"("The codes don't match: ask them to read the 4 digits on their screen again"}})");

  // A device key swapped at the cloud after binding never yields a code.
  auto doc = *cloud->sync_document(id);
  for (auto& member : doc["members"].as_array()) {
    if (member.at("id") == json::value(member_id)) {
      auto& pairing = member.as_object()["pairing"].as_object();
      const json::value real = pairing["devicePublicKey"];
      pairing["devicePublicKey"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
      cloud->set_sync_document(id, doc);
      EXPECT_EQ(bob_entry().at("pairingCode"), nullptr);
      EXPECT_EQ(
          call("team.confirmPairing", confirm + std::string(code.as_string()) + R"("})"),
          R"({"error":{"code":"bad_request","message":)"
          R"("They haven't accepted yet, or this isn't the computer that sent the invite"}})");
      pairing["devicePublicKey"] = real;
      cloud->set_sync_document(id, doc);
    }
  }
  EXPECT_TRUE(cloud->grants().size() == 2u); // only the creator's own two so far

  // Said on Bob's computer before this one took the code: no key comes, nothing is pinned.
  const std::string said = R"({"workspaceId":")" + id + R"(","pairingId":")" + invite_id + "\"}";
  EXPECT_EQ(bob.call("team.confirmJoin", said),
            R"({"error":{"code":"pairing_unconfirmed","message":"Whoever invited you hasn't )"
            R"(accepted this code yet: once they have entered it in Lanternix, confirm here"}})");
  EXPECT_FALSE(kv_string_set(bob.core->store, "pinned:" + id)
                   .value_or(std::set<std::string>{})
                   .contains(device_key_helper(*core)));

  // The right code, typed with a space: the team key (not the master key) goes to Bob's device.
  const std::string spaced = std::string(code.as_string()).insert(2, " ");
  const auto joined = result_of(call("team.confirmPairing", confirm + spaced + R"("})"));
  EXPECT_EQ(joined.at("status"), "active");
  EXPECT_EQ(joined.at("devices"), 1);
  EXPECT_FALSE(kv_text(core->store, "pairbind:" + invite_id));

  // Bob's computer takes it only on his word that this one accepted the code; meanwhile the
  // invitation still waits there and his pulls ask for no device pairing instead.
  (void)result_of(bob.call("ws.list"));
  (void)result_of(bob.call("ws.switch", R"({"id":")" + id + R"("})"));
  EXPECT_EQ(key_max_epoch(*bob.core, id, "", "team").value(), std::nullopt);
  EXPECT_EQ(result_of(bob.call("team.invites")).at(0).at("status"), "pairing");
  EXPECT_TRUE(cloud->requests_of("POST /v1/workspaces/" + id + "/devices/pair").empty());
  EXPECT_FALSE(kv_string(bob.core->store, "self:" + id));
  EXPECT_EQ(bob.call("team.confirmJoin", said), R"({"result":{"joined":true}})");
  EXPECT_EQ(kv_string(bob.core->store, "self:" + id), std::optional<std::string>(member_id));
  EXPECT_EQ(key_max_epoch(*bob.core, id, "", "team").value(), std::optional<std::int64_t>(1));
  EXPECT_EQ(result_of(bob.call("team.invites")).at(0).at("status"), "active");
  EXPECT_EQ(key_max_epoch(*bob.core, id, "", "master").value(), std::nullopt);
}

TEST_F(AdminFixture, AMembersNewComputerIsPairedByTheirOtherOne) {
  OtherComputer laptop(*load_account(*core));
  set_language_english(true);
  const std::string pairing_id = open_on_new_computer(laptop, id);
  const auto asked = cloud->requests_of("POST /v1/workspaces/" + id + "/devices/pair");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(laptop.call("team.devicePairings"), R"({"result":[]})"); // it holds no team key

  // This computer commits; the pairing shows once the laptop has sent its nonce.
  EXPECT_EQ(call("team.devicePairings"), R"({"result":[]})");
  ASSERT_EQ(cloud->requests_of("POST /v1/workspaces/" + id + "/pairings/" + pairing_id + "/commit")
                .size(),
            1u);
  (void)result_of(laptop.call("team.invites"));
  const auto pending = result_of(call("team.devicePairings")).as_array();
  ASSERT_EQ(pending.size(), 1u);
  // The entry says whose keys the laptop gets: my own, as an Admin.
  std::vector<std::string> keys;
  for (const auto& field : pending[0].as_object()) {
    keys.emplace_back(field.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "memberEmail", "deviceLabel", "expiresAt",
                                            "codeReady", "memberRole", "memberAdmin", "isMe"}));
  for (const auto& [key, want] : json::object{{"id", pairing_id},
                                              {"memberEmail", "u1@example.com"},
                                              {"codeReady", true},
                                              {"memberRole", "Admin"},
                                              {"memberAdmin", true},
                                              {"isMe", true}}) {
    EXPECT_EQ(pending[0].at(key), want) << key;
  }
  const auto shown = result_of(laptop.call("team.invites")).at(0);
  EXPECT_EQ(shown.at("kind"), "device");
  const std::string code(shown.at("pairingCode").as_string());
  ASSERT_EQ(code.size(), 4u);
  // Said on the laptop before this computer took the code: no key comes, so nothing is pinned.
  const std::string joined = R"({"workspaceId":")" + id + R"(","pairingId":")" + pairing_id + "\"}";
  EXPECT_EQ(parsed(laptop.call("team.confirmJoin", joined)).at("error").at("code"),
            "pairing_unconfirmed");
  EXPECT_FALSE(kv_string_set(laptop.core->store, "pinned:" + id)
                   .value_or(std::set<std::string>{})
                   .contains(device_key_helper(*core)));

  const std::string confirm = R"({"pairingId":")" + pairing_id + R"(","code":")";
  EXPECT_EQ(call("team.confirmDevice", confirm + (code == "1111" ? "2222" : "1111") + R"("})"),
            R"({"error":{"code":"pairing_mismatch","message":)"
            R"("The codes don't match: check the 4 digits on the new computer again"}})");
  // A failed upload of the keys leaves the pairing confirmable with the same code.
  cloud->fail("PUT /v1/workspaces/" + id + "/keys",
              testing::CloudFault{503, R"({"error":"unavailable"})", {}, 1});
  EXPECT_EQ(parsed(call("team.confirmDevice", confirm + code + R"("})")).at("error").at("code"),
            "unavailable");
  (void)result_of(call("team.confirmDevice", confirm + " " + code + R"( "})"));
  // The nonce is forgotten: the same code confirms nothing a second time.
  EXPECT_EQ(parsed(call("team.confirmDevice", confirm + code + R"("})")).at("error").at("code"),
            "bad_request");
  EXPECT_EQ(call("team.confirmDevice", R"({"pairingId":"gone","code":"1"})"),
            R"({"error":{"code":"not_found","message":"This pairing has ended"}})");
  const auto verified = kv_string_set(core->store, "verified:" + id).value();
  EXPECT_EQ(verified.size(), 2u);

  // The laptop takes the keys only once its person says this computer accepted the code: the
  // team key and, for an Admin, the master key.
  (void)result_of(laptop.call("sync.now"));
  EXPECT_EQ(key_max_epoch(*laptop.core, id, "", "team").value(), std::nullopt);
  // Meanwhile its pulls start no second pairing for this computer to confirm.
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces/" + id + "/devices/pair").size(), 1u);
  // Nor does it take itself for the member the cloud names before then.
  EXPECT_FALSE(kv_string(laptop.core->store, "self:" + id));
  EXPECT_EQ(current_workspace(*laptop.core, RequestScope{})->me.member_id, "");
  EXPECT_EQ(laptop.call("team.confirmJoin", joined), R"({"result":{"joined":true}})");
  // Its member is the one the approver whose code its person compared attested it under.
  const std::string mine = current_workspace(*core, RequestScope{})->me.member_id;
  EXPECT_EQ(kv_string(laptop.core->store, "self:" + id), std::optional<std::string>(mine));
  EXPECT_EQ(key_max_epoch(*laptop.core, id, "", "team").value(), std::optional<std::int64_t>(1));
  EXPECT_EQ(key_max_epoch(*laptop.core, id, "", "master").value(), std::optional<std::int64_t>(1));
  // The pairing it joined by is over: asked to be confirmed again, it starts a new one.
  const auto again = result_of(laptop.call("team.askConfirmation")).at("pairingId");
  EXPECT_NE(again, json::value(pairing_id));
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces/" + id + "/devices/pair").size(), 2u);
}

TEST_F(AdminFixture, TheThirdWrongCodeVoidsTheInvitation) {
  const auto carol_account = person("carol", "carol@x.io");
  cloud->add_account(carol_account);
  const auto invited = result_of(call("team.invite", R"({"email":"carol@x.io","roleId":"admin"})"));
  const std::string member_id(invited.at("id").as_string());
  OtherComputer carol(stored_account(carol_account));
  set_language_english(true);
  const std::string invite_id(result_of(carol.call("team.invites")).at(0).at("id").as_string());
  (void)result_of(carol.call("team.acceptInvite", R"({"inviteId":")" + invite_id + R"("})"));
  const json::value listed_code = member_entry(member_id).at("pairingCode");
  ASSERT_TRUE(listed_code.is_string());
  const std::string code(listed_code.as_string());
  // Five digits never match; full-width digits are not digits.
  const std::string confirm = R"({"memberId":")" + member_id + R"(","code":")";
  EXPECT_EQ(parsed(call("team.confirmPairing", confirm + code + R"(1"})")).at("error").at("code"),
            "pairing_mismatch");
  EXPECT_EQ(
      parsed(call("team.confirmPairing", confirm + "１２３４" + R"("})")).at("error").at("code"),
      "pairing_mismatch");
  EXPECT_EQ(call("team.confirmPairing", confirm + "x" + R"("})"),
            R"({"error":{"code":"pairing_void","message":"The codes didn't match several times, )"
            R"(so the invite was voided: invite again and make sure it's really them"}})");
  EXPECT_EQ(cloud->requests_of("PUT /v1/workspaces/" + id + "/keys").size(), keys_offset);
}

} // namespace
} // namespace lanternix::core::test
