// Sharing a team connection from its owner's computer to a member's computer, both against the
// cloud stand-in: the grants of a share, the rotation when someone is lowered or unshared (and
// the notice of the passwords to change), what the sharing dialog is told, the refusals, and
// copying a Personal connection into the team.
#include "base/json_text.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/keys/key_trust.hpp"
#include "core/teams/keys/ownership.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/policy/policy.hpp"
#include "core/teams/sharing/sharing.hpp"
#include "core/teams/team/team_create.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/registry.hpp"
#include "seal/codes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// The ids of the connections a tree shows.
std::vector<std::string> tree_connections(const json::value& tree) {
  // Walks envs and, inside each, connections. A tree without one of these keys makes `at` throw,
  // so a wrongly shaped answer fails the test and doesn't pass for an empty tree.
  std::vector<std::string> ids;
  for (const auto& env : tree.at("envs").as_array()) {
    for (const auto& conn : env.at("connections").as_array()) {
      ids.push_back(text_at(conn, "id"));
    }
  }
  return ids;
}

bool shows(const json::value& tree, const std::string& id) {
  const auto ids = tree_connections(tree);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The owner's computer (u1, the team's Admin) with one connection "orders" in the environment
// "dev", and Bob (u2, member m1 of the role Dev, which may write in "dev") on a computer of his
// own whose device the owner confirmed.
struct ShareFixture : AccountFixture {
  // The order counts. The Personal connection must exist before the team is made from it, and the
  // team's id must be known before Bob's device is confirmed for it. The edited document must be
  // pulled before its roles are confirmed, and only after that does Bob's computer open the team.
  ShareFixture() {
    // The tests compare messages word for word in English. It is set again once Bob's computer has
    // been built, so the texts are English whatever building it did to the language.
    set_language_english(true);
    sign_in_as("u1");
    (void)call("ws.switch", R"({"id":")" + personal_workspace_id(*core) + R"("})");
    env = text_at(result_of(call("env.save", R"({"env":{"name":"dev"}})")), "id");
    // For now this is the id of the Personal connection. Once the team exists, `conn` is
    // overwritten with the id of the team's own copy, which is the one the tests share.
    conn = text_at(result_of(call("conn.save", R"({"conn":{"envId":")" + env +
                                                   R"(","name":"orders","kind":"postgres",)"
                                                   R"("host":"db","port":5432},)"
                                                   R"("secrets":{"readPassword":"pw"}})")),
                   "id");
    // With `fromPersonal` the new team starts with a copy of the Personal content. The reads of
    // entry 0 below rely on that: the creator is the first member and the copied connection the
    // first object.
    const auto made = result_of(call("ws.createTeam", R"({"name":"Shared","fromPersonal":true})"));
    id = text_at(made.at("workspace"), "id");
    me = text_at(cloud->sync_document(id)->at("members").at(0), "id");
    // The team holds a copy of it under an id of its own.
    conn = text_at(cloud->sync_document(id)->at("objects").at(0), "id");

    cloud->add_account(test_account("u2"));
    bob = std::make_unique<OtherComputer>(
        AccountRec{"account-token-u2", "Name u2", "u2@example.com", std::nullopt, "u2"});
    set_language_english(true);
    // Runs the coroutine on Bob's own pool and blocks on the future until it has finished, so his
    // device is registered before its id and key are read and listed in the team document.
    EXPECT_TRUE(
        boost::asio::co_spawn(bob->pool, register_device(bob->core), boost::asio::use_future)
            .get());
    bob_device = device_id(*bob->core);
    bob_key = device_key_helper(*bob->core);
    // Binds Bob's key to "m1" before the document has such a member. The edit below adds him under
    // that same id, so the two must stay equal or his device counts as unconfirmed and gets no
    // keys.
    mark_device_verified(*core, id, bob_key, "m1");
    // The pairing's other half: Bob's computer compared the code of the owner's.
    pin_granter_key(*bob->core, id, device_key_helper(*core));
    edit_doc([&](json::object& doc) {
      // Only the owner of a connection may share it, and ownership goes by member id, not by the
      // user id "u1".
      doc["objects"].as_array()[0].as_object()["ownerId"] = me;
      // The role's ceiling is write, so the tests can move Bob between read and write through the
      // share alone, without the role cutting the level down.
      doc["roles"].as_array().push_back(dev_role(env, "write"));
      doc["members"].as_array().push_back(json::object{
          {"id", "m1"},
          {"userId", "u2"},
          {"email", "u2@example.com"},
          {"roleId", "dev"},
          {"status", "active"},
          {"devices", json::array{json::object{{"id", bob_device}, {"publicKey", bob_key}}}}});
    });
    (void)result_of(call("sync.now"));
    confirm_roles();
    (void)result_of(bob->call("ws.list"));
    (void)result_of(bob->call("ws.switch", R"({"id":")" + id + R"("})"));
  }

  // A member who gained access through a role: the Admin reviews and confirms that.
  void confirm_roles() {
    // The digest sent back is the one this review returned, so the confirmation covers just the
    // roles it described. In any other state there is nothing to confirm and only the sync at the
    // end runs.
    const auto review = result_of(call("team.policy"));
    if (review.at("state") == "review") {
      (void)result_of(
          call("team.policyConfirm", R"({"digest":")" + text_at(review, "digest") + R"("})"));
    }
    (void)result_of(call("sync.now"));
  }
  // Changes the document at the cloud only: the edit works on a copy, which is then stored whole.
  // Neither computer knows of the change until its next sync, so callers follow this with
  // "sync.now".
  template <typename Edit> void edit_doc(Edit edit) {
    json::object doc = *cloud->sync_document(id);
    edit(doc);
    // One higher than the stored version, 4 becoming 5 for instance, so that the computers meet
    // the edited document as a newer one than they hold.
    doc["version"] = doc.at("version").as_int64() + 1;
    cloud->set_sync_document(id, std::move(doc));
  }
  // `params` is spliced in after the id and a comma, so it must be at least one JSON field without
  // the outer braces. The raw answer comes back: pass it to result_of for a success or parse it
  // for a refusal.
  std::string share(const std::string& params) {
    return call("conn.share", R"({"id":")" + conn + R"(",)" + params + "}");
  }
  // Bodies come in the order the cloud received the requests, so `back()` is the newest upload.
  // `route` is the method and the path together, as shares_route and rekey_route build them.
  std::vector<json::value> bodies(const std::string& route) {
    std::vector<json::value> out;
    for (const auto& request : cloud->requests_of(route)) {
      out.push_back(request.json());
    }
    return out;
  }
  std::string shares_route() { return "PUT /v1/workspaces/" + id + "/objects/" + conn + "/shares"; }
  std::string rekey_route() { return "POST /v1/workspaces/" + id + "/rekey"; }
  // "objectId slot epoch" of each grant to Bob's device in the body.
  std::vector<std::string> grants_to_bob(const json::value& body) {
    // Keeps the upload's order. Tests compare the whole list, so they also pin that order: the
    // connection before its tunnel, and the read key before the write key.
    std::vector<std::string> out;
    for (const auto& grant : body.at("grants").as_array()) {
      if (grant.at("deviceId") == json::value(bob_device)) {
        out.push_back(text_at(grant, "objectId") + " " + text_at(grant, "slot") + " " +
                      std::to_string(grant.at("epoch").as_int64()));
      }
    }
    return out;
  }
  // Reads the notices the interface was sent, from the start of the test on. Callers compare
  // counts before and after a step to see whether that step raised one.
  std::vector<json::value> rekey_events() {
    std::vector<json::value> events;
    for (const auto& line : sink->seen()) {
      if (line.starts_with("rekey ")) {
        // The prefix "rekey " is six characters long; the rest of the line is the notice's JSON.
        events.push_back(json::parse(line.substr(6)));
      }
    }
    return events;
  }
  // Syncs Bob's computer before reading its tree. The pull also brings the keys granted to him
  // into his store, so the load_key checks on his side must come after a call of this.
  json::value bob_tree() {
    (void)result_of(bob->call("sync.now"));
    return result_of(bob->call("tree.get"));
  }

  // Made in the Personal workspace, but the tests pass the same id to calls in the team as well,
  // and Bob's role names it too.
  std::string env;
  std::string conn;
  std::string id;
  // The owner's member id in the team, which is what shares and `ownerId` use.
  std::string me;
  // Built in the constructor's body because the cloud must be given the account of u2 first.
  std::unique_ptr<OtherComputer> bob;
  std::string bob_device;
  std::string bob_key;
};

TEST_F(ShareFixture, KeysFollowTheSharesAndLostAccessRotatesThemFirst) {
  // Bob's role may write in "dev", yet he doesn't see the connection: a role only limits what a
  // share can give and gives nothing by itself.
  EXPECT_FALSE(shows(bob_tree(), conn));

  // Shared read-only with Bob: one upload carrying the read key for his device, nothing rotated.
  // The caller's own entry, a level "none" and a value that is no text are dropped.
  const auto shared = result_of(
      share(R"("all":"","members":{"m1":"read",")" + me + R"(":"write","m9":"none","m8":3})"));
  EXPECT_EQ(base::to_json_text(json::object{{"rotated", shared.at("rotated")},
                                            {"changePasswords", shared.at("changePasswords")},
                                            {"waiting", shared.at("waiting")}}),
            R"({"rotated":false,"changePasswords":[],"waiting":[]})");
  EXPECT_EQ(shared.at("connection").at("id"), json::value(conn));
  // The empty "all" came out as null. Of the four entries sent (m1, the owner, m9 and m8) only m1
  // is left, hence one person.
  EXPECT_EQ(base::to_json_text(shared.at("connection").at("share")), R"({"all":null,"people":1})");
  auto uploads = bodies(shares_route());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].at("all"), nullptr);
  EXPECT_EQ(base::to_json_text(uploads[0].at("members")), R"({"m1":"read"})");
  // Only the type is checked, since the number depends on how often the fixture has already
  // changed the document.
  EXPECT_TRUE(uploads[0].at("baseVersion").is_int64());
  EXPECT_EQ(grants_to_bob(uploads[0]), (std::vector<std::string>{conn + " read 1"}));
  EXPECT_EQ(load_shared_to(*core, id).at(conn).members,
            (std::map<std::string, Access>{{"m1", Access::read}}));
  // Giving access takes none away, so the keys stay at epoch 1 and no rekey request is sent.
  EXPECT_TRUE(cloud->requests_of(rekey_route()).empty());
  EXPECT_TRUE(shows(bob_tree(), conn));
  // bob_tree has just pulled, so his store holds what was granted to him: the same read key as the
  // owner's. The missing write key below shows that the level decides which slots are sent.
  EXPECT_EQ(load_key(*bob->core, id, conn, "read", 1), load_key(*core, id, conn, "read", 1));
  EXPECT_FALSE(load_key(*bob->core, id, conn, "write", 1));

  // Raised to read-write: the write key follows, still no rotation.
  EXPECT_EQ(result_of(share(R"("members":{"m1":"write"})")).at("rotated"), false);
  // A raise sends the full set for the new level, so the read key goes along again beside the
  // write key, both still at epoch 1.
  EXPECT_EQ(grants_to_bob(bodies(shares_route()).back()),
            (std::vector<std::string>{conn + " read 1", conn + " write 1"}));

  // Lowered to read-only, then unshared: each time new keys at the next epoch, none for Bob, and
  // the answer names the passwords he has seen; no "rekey" notice repeats it.
  struct Lowering {
    std::string params;
    std::int64_t epoch;
    // Whether Bob held the write key before this step, not after it. It decides whether the notice
    // says that the write password has to change too.
    bool knew_write;
  };
  // Bob starts with both keys at epoch 1. Lowering him to read moves the keys to epoch 2, and he
  // had known the write password, so true. From then on he holds only the read key, so unsharing
  // moves them to epoch 3 with false.
  const std::vector<Lowering> lowerings{{R"("members":{"m1":"read"})", 2, true},
                                        {R"("members":{})", 3, false}};
  for (const auto& [params, epoch, knew_write] : lowerings) {
    // Counted afresh in each round, so the checks below demand exactly one rekey request for this
    // lowering and not just one at some time.
    const std::size_t rekeys = cloud->requests_of(rekey_route()).size();
    const std::size_t events = rekey_events().size();
    const auto lowered = result_of(share(params));
    EXPECT_EQ(lowered.at("rotated"), true) << params;
    // The notice names people by e-mail, not by member id. `transferredFrom` is null because the
    // connection did not change its owner.
    const json::value notice = json::object{{"id", conn},
                                            {"name", "orders"},
                                            {"kind", "connection"},
                                            {"envName", "dev"},
                                            {"members", json::array{"u2@example.com"}},
                                            {"write", knew_write},
                                            {"transferredFrom", nullptr}};
    EXPECT_EQ(lowered.at("changePasswords"), json::value(json::array{notice})) << params;
    const auto sent = bodies(rekey_route());
    ASSERT_EQ(sent.size(), rekeys + 1) << params;
    EXPECT_EQ(sent.back().at("objects").at(0).at("id"), json::value(conn));
    EXPECT_EQ(sent.back().at("objects").at(0).at("epoch"), epoch);
    // Covers the grants to the owner's own device too: a rotation must not mix keys of the old
    // epoch with the new ones.
    for (const auto& grant : sent.back().at("grants").as_array()) {
      EXPECT_EQ(grant.at("epoch"), epoch);
    }
    // Still read-only after the first lowering: the new read key, never the new write key.
    EXPECT_EQ(grants_to_bob(sent.back()),
              epoch == 2 ? std::vector<std::string>{conn + " read 2"} : std::vector<std::string>{});
    EXPECT_EQ(rekey_events().size(), events) << params;
    EXPECT_EQ(load_shared_to(*core, id).at(conn).epoch, epoch);
  }
  EXPECT_FALSE(shows(bob_tree(), conn));
  // His computer has just pulled, so a missing key means it was never granted, not that it wasn't
  // fetched yet. Keys of earlier epochs can't be taken back from him, which is why the answer
  // names passwords to change.
  EXPECT_FALSE(load_key(*bob->core, id, conn, "write", 2));
  EXPECT_FALSE(load_key(*bob->core, id, conn, "read", 3));
  // The pull after it finds nothing more to do.
  (void)result_of(call("sync.now"));
  // Two in all, one for each lowering.
  EXPECT_EQ(cloud->requests_of(rekey_route()).size(), 2u);
}

TEST_F(ShareFixture, WithoutAPullTheRotationStillLeavesOutWhoLostAccess) {
  (void)result_of(share(R"("members":{"m1":"read"})"));
  // This computer never sees the cloud's copy of the new shares: the rotation goes by the shares
  // asked for, not by the document it still holds.
  cloud->fail("GET /v1/workspaces/" + id + "/sync", testing::CloudFault{503, "", {}, -1});
  // The call still succeeds although the pull fails, and it reports the rotation as done. Bob must
  // not keep working keys just because the cloud's document can't be read.
  EXPECT_EQ(result_of(share(R"("members":{})")).at("rotated"), true);
  cloud->clear_faults();
  ASSERT_EQ(bodies(rekey_route()).size(), 1u);
  EXPECT_TRUE(grants_to_bob(bodies(rekey_route())[0]).empty());
  // Once the pull works again nothing is rotated twice and Bob holds nothing of the new epoch.
  (void)result_of(call("sync.now"));
  EXPECT_EQ(bodies(rekey_route()).size(), 1u);
  const auto memory = load_shared_to(*core, id).at(conn);
  EXPECT_EQ(memory.epoch, 2);
  EXPECT_TRUE(memory.members.empty());
  // Looks through all the grants the cloud keeps, not only the one rekey request, so a key of
  // epoch 2 that the later sync might have sealed to Bob would show up here.
  for (const auto& grant : cloud->grants()) {
    EXPECT_FALSE(grant.at("deviceId") == json::value(bob_device) && grant.at("epoch") == 2);
  }
}

TEST_F(ShareFixture, TheTunnelOfASharedConnectionFollowsItsReaders) {
  // The tunnel is saved in the team, which is the current workspace. The next call saves the
  // connection under its existing id, so it is changed to go through the tunnel and no second one
  // is made.
  const std::string tunnel = text_at(
      result_of(call("tunnel.save", R"({"tunnel":{"envId":")" + env +
                                        R"(","name":"jump","host":"bastion","user":"ops"}})")),
      "id");
  (void)result_of(call("conn.save", R"({"conn":{"id":")" + conn + R"(","envId":")" + env +
                                        R"(","name":"orders","kind":"postgres","host":"db",)"
                                        R"("port":5432,"tunnelId":")" +
                                        tunnel + R"("}})"));

  (void)result_of(share(R"("members":{"m1":"read"})"));
  // Whoever reads the connection needs the tunnel's login as well, so sharing the connection also
  // grants the tunnel's read key although the share never names the tunnel.
  EXPECT_EQ(grants_to_bob(bodies(shares_route()).back()),
            (std::vector<std::string>{conn + " read 1", tunnel + " read 1"}));

  // Unshared: the tunnel lost its reader too, so both get new keys in one request.
  const auto unshared = result_of(share(R"("members":{})"));
  const auto& notices = unshared.at("changePasswords").as_array();
  ASSERT_EQ(notices.size(), 2u);
  // The connection's notice comes first and the tunnel's second. `write` is false because Bob had
  // been given only the read keys.
  EXPECT_EQ(base::to_json_text(notices[1]),
            R"({"id":")" + tunnel +
                R"(","name":"jump","kind":"tunnel","envName":"dev",)"
                R"("members":["u2@example.com"],"write":false,"transferredFrom":null})");
  const auto rekey = bodies(rekey_route()).back();
  std::vector<std::string> entries;
  for (const auto& entry : rekey.at("objects").as_array()) {
    entries.push_back(text_at(entry, "id") + " " + std::to_string(entry.at("epoch").as_int64()) +
                      " " + (entry.at("sealedWrite").is_null() ? "-" : "write") + " " +
                      (entry.at("sealedShares").is_null() ? "-" : "shares"));
  }
  // Each entry reads "id epoch write shares", with "-" for a null field. The connection has its
  // write account and share list sealed again under the new keys; the tunnel carries neither, only
  // its read body.
  EXPECT_EQ(entries, (std::vector<std::string>{conn + " 2 write shares", tunnel + " 2 - -"}));
  std::vector<std::string> tunnel_slots;
  for (const auto& grant : rekey.at("grants").as_array()) {
    // With Bob gone nobody but the owner is left, so any grant to another device here would be a
    // leak.
    EXPECT_EQ(grant.at("deviceId"), json::value(device_id(*core)));
    if (grant.at("objectId") == json::value(tunnel)) {
      tunnel_slots.push_back(text_at(grant, "slot"));
    }
  }
  EXPECT_EQ(tunnel_slots, std::vector<std::string>{"read"});
  // The request grants just the tunnel's read slot, but the owner's own store still gets a write
  // key for the tunnel at epoch 2.
  EXPECT_TRUE(load_key(*core, id, tunnel, "write", 2));
}

TEST_F(ShareFixture, RefusalsComeWithTheirReasonsAndChangeNothing) {
  // An invited member is in the list but not active and has no device. Sharing with them is
  // refused with the same words as for an id the team doesn't know.
  edit_doc([&](json::object& doc) {
    doc["members"].as_array().push_back(json::object{{"id", "m-inv"},
                                                     {"email", "new@example.com"},
                                                     {"roleId", "dev"},
                                                     {"status", "invited"},
                                                     {"devices", json::array{}}});
  });
  (void)result_of(call("sync.now"));
  struct Refusal {
    std::string params;
    std::string answer;
  };
  // The checks have an order. "zz" is no member, yet with the level "admin" the answer is about
  // the level, and only with the valid level "read" is it about membership.
  const std::vector<Refusal> refusals{
      {"{}", R"({"code":"bad_request","message":"missing id"})"},
      {R"({"id":"nope"})", R"({"code":"not_found","message":"Not found"})"},
      {R"({"id":")" + conn + R"(","all":"admin"})",
       R"({"code":"bad_request","message":"Sharing with everyone is read-only or read-write"})"},
      {R"({"id":")" + conn + R"(","members":{"zz":"admin"}})",
       R"({"code":"bad_request","message":"A share is read-only or read-write"})"},
      {R"({"id":")" + conn + R"(","members":{"zz":"read"}})",
       R"({"code":"bad_request","message":"You can only share with members of the team"})"},
      {R"({"id":")" + conn + R"(","members":{"m-inv":"read"}})",
       R"({"code":"bad_request","message":"You can only share with members of the team"})"},
  };
  // Uses `call` and not `share`, because some rows leave the id out or name another one.
  for (const auto& [params, answer] : refusals) {
    EXPECT_EQ(call("conn.share", params), R"({"error":)" + answer + "}") << params;
  }
  EXPECT_TRUE(cloud->requests_of(shares_route()).empty());

  // The cloud's refusal is the answer, after a pull; nothing is remembered or rotated.
  const auto memory_before = kv_text(core->store, "sharedto:" + id);
  // The fault answers one request only, so the same share sent again further down goes through.
  cloud->fail(shares_route(),
              testing::CloudFault{409, R"({"error":"conflict","message":"x"})", {}, 1});
  const std::size_t pulls = cloud->requests_of("GET /v1/workspaces/" + id + "/sync").size();
  EXPECT_EQ(json::parse(share(R"("members":{"m1":"read"})")).at("error").at("code"), "conflict");
  // Asks for at least two more pulls: with 5 before, 7 or more now. A single pull during the share
  // would not be enough to pass.
  EXPECT_GT(cloud->requests_of("GET /v1/workspaces/" + id + "/sync").size(), pulls + 1);
  EXPECT_EQ(kv_text(core->store, "sharedto:" + id), memory_before);
  EXPECT_TRUE(cloud->requests_of(rekey_route()).empty());

  // Only the owner shares: Bob, who can use it, is told whose it is; neither computer sent it.
  (void)result_of(share(R"("members":{"m1":"read"})"));
  // Taken after the share that succeeded. The count must not move while Bob tries, which shows
  // that his own computer refuses him without asking the cloud.
  const std::size_t uploads = cloud->requests_of(shares_route()).size();
  const std::string not_yours = R"({"error":{"code":"forbidden","message":"Name u1 shared this )"
                                R"(connection with you: only they can change, move, delete or )"
                                R"(share it"}})";
  (void)bob_tree();
  EXPECT_EQ(bob->call("conn.share", R"({"id":")" + conn + R"(","all":"write"})"), not_yours);
  EXPECT_EQ(bob->call("conn.shareInfo", R"({"id":")" + conn + R"("})"), not_yours);
  EXPECT_EQ(cloud->requests_of(shares_route()).size(), uploads);
  // Nor is an Admin the owner of Bob's connection.
  edit_doc([&](json::object& doc) {
    // This id is written by hand and so says nothing about its owner. The statement signed on the
    // Admin's computer is what backs m1 as the owner.
    doc["objects"].as_array().push_back(json::object{{"id", "c-bob"},
                                                     {"envId", env},
                                                     {"type", "connection"},
                                                     {"epoch", 1},
                                                     {"ownerId", "m1"},
                                                     {"ownerProof", owner_statement(*core, id,
                                                                                    "c-bob", "m1")},
                                                     {"shareAll", "read"}});
  });
  (void)result_of(call("sync.now"));
  // Bob's member entry has no name, so the message calls him by his e-mail, whereas the owner was
  // called "Name u1" above.
  const std::string bobs = R"({"error":{"code":"forbidden","message":"u2@example.com shared this )"
                           R"(connection with you: only they can change, move, delete or share )"
                           R"(it"}})";
  EXPECT_EQ(call("conn.share", R"({"id":"c-bob","all":"write"})"), bobs);
  EXPECT_EQ(call("conn.shareInfo", R"({"id":"c-bob"})"), bobs);
  EXPECT_TRUE(cloud->requests_of("PUT /v1/workspaces/" + id + "/objects/c-bob/shares").empty());

  // The Personal workspace shares nothing.
  (void)call("ws.switch", R"({"id":")" + personal_workspace_id(*core) + R"("})");
  // Made after the switch back, so it belongs to the Personal workspace. Both calls below are
  // refused for that reason, even though the share names no recipients at all.
  const std::string own =
      text_at(result_of(call("conn.save",
                             R"({"conn":{"envId":")" + env +
                                 R"(","name":"mine","kind":"postgres","host":"h","port":1}})")),
              "id");
  const std::string personal = R"({"error":{"code":"bad_request","message":"Connections of the )"
                               R"(Personal workspace aren't shared: create a team first"}})";
  EXPECT_EQ(call("conn.share", R"({"id":")" + own + R"("})"), personal);
  EXPECT_EQ(call("conn.shareInfo", R"({"id":")" + own + R"("})"), personal);
}

TEST_F(ShareFixture, TheDialogIsToldWhoCanUseTheConnectionAndHow) {
  (void)result_of(share(R"("members":{"m1":"read"})"));
  const auto info = result_of(call("conn.shareInfo", R"({"id":")" + conn + R"("})"));
  // `access` is what the share gives Bob, `ceiling` what his role allows at most, and `effective`
  // what he ends up with: read under a ceiling of write gives read.
  const std::string bob_entry =
      R"({"memberId":"m1","email":"u2@example.com","name":null,"role":"Dev","access":"read",)"
      R"("ceiling":"write","effective":"read","devices":[{"id":")" +
      bob_device + R"(","label":null,"safetyCode":")" + seal::safety_code(bob_key) +
      R"(","verified":true}]})";
  // Compares the complete answer. The owner isn't among the members; her own device shows up only
  // as `myCode`, the code others compare with.
  EXPECT_EQ(base::to_json_text(info),
            R"({"id":")" + conn +
                R"(","name":"orders","envName":"dev","envProtected":false,)"
                R"("tunnel":null,"all":null,"members":[)" +
                bob_entry + R"(],"trusted":true,"myCode":")" +
                seal::safety_code(device_key_helper(*core)) + R"(","softReadOnly":false})");

  // A new member whose device nobody confirmed yet waits for the keys.
  edit_doc([&](json::object& doc) {
    // The device's key is just random text with no computer behind it. Since nobody has confirmed
    // it, the share is recorded for m2 but no key may be sealed to it.
    doc["members"].as_array().push_back(json::object{
        {"id", "m2"},
        {"userId", "u3"},
        {"email", "u3@example.com"},
        {"roleId", "dev"},
        {"status", "active"},
        {"devices", json::array{json::object{{"id", "d3"},
                                             {"publicKey", key_b64(seal::SecretKey::random())}}}}});
  });
  (void)result_of(call("sync.now"));
  confirm_roles();
  // The share succeeds all the same, and `waiting` names m2 alone: the device of m1 is confirmed,
  // so his keys went out at once.
  const auto waiting = result_of(share(R"("members":{"m1":"read","m2":"read"})"));
  EXPECT_EQ(base::to_json_text(waiting.at("waiting")),
            R"([{"memberId":"m2","email":"u3@example.com"}])");
  EXPECT_EQ(result_of(call("conn.shareInfo", R"({"id":")" + conn + R"("})"))
                .at("members")
                .at(1)
                .at("devices")
                .at(0)
                .at("verified"),
            false);

  // Shared with everyone read-write: the role still decides; a document that does not open here
  // is not trusted and gives nobody anything.
  (void)result_of(share(R"("all":"write")"));
  // The last share named no members, so Bob has no entry of his own and `access` is null. He still
  // gets write, from "all" and within his role's ceiling.
  auto member =
      result_of(call("conn.shareInfo", R"({"id":")" + conn + R"("})")).at("members").at(0);
  EXPECT_EQ(member.at("access"), nullptr);
  EXPECT_EQ(member.at("effective"), "write");
  edit_doc([&](json::object& doc) {
    // Puts a text in place of the sealed share list that doesn't open with the connection's key.
    doc["objects"].as_array()[0].as_object()["sealedShares"] = "AAAA";
  });
  (void)result_of(call("sync.now"));
  const auto unreadable = result_of(call("conn.shareInfo", R"({"id":")" + conn + R"("})"));
  EXPECT_EQ(unreadable.at("trusted"), false);
  EXPECT_EQ(unreadable.at("all"), nullptr);
  EXPECT_EQ(unreadable.at("members").at(0).at("access"), nullptr);
  // It was "write" a moment ago. When the share list can't be opened the answer falls to no
  // access; the last known shares are not shown in its place.
  EXPECT_EQ(unreadable.at("members").at(0).at("effective"), "none");
}

TEST_F(ShareFixture, APersonalConnectionIsCopiedIntoTheTeamWithItsTunnel) {
  (void)call("ws.switch", R"({"id":")" + personal_workspace_id(*core) + R"("})");
  const std::string tunnel = text_at(
      result_of(call("tunnel.save", R"({"tunnel":{"envId":")" + env +
                                        R"(","name":"jump","host":"bastion","user":"ops"}})")),
      "id");
  const std::string source = text_at(
      result_of(call("conn.save", R"({"conn":{"envId":")" + env +
                                      R"(","name":"billing","kind":"postgres","host":"db2",)"
                                      R"("port":5432,"tunnelId":")" +
                                      tunnel + R"("}})")),
      "id");

  // Asked while the Personal workspace is current. The single team is offered together with its
  // environments and the access the caller has in each, and the environment's id for the copy is
  // taken from here.
  const auto targets = result_of(call("conn.copyTargets"));
  ASSERT_EQ(targets.as_array().size(), 1u);
  EXPECT_EQ(targets.at(0).at("id"), json::value(id));
  EXPECT_EQ(targets.at(0).at("name"), "Shared");
  ASSERT_EQ(targets.at(0).at("envs").as_array().size(), 1u);
  const std::string team_env = text_at(targets.at(0).at("envs").at(0), "id");
  EXPECT_EQ(targets.at(0).at("envs").at(0).at("access"), "write");

  EXPECT_EQ(call("conn.copyTo", R"({"id":")" + source + R"(","workspaceId":"nope","envId":")" +
                                    team_env + R"("})"),
            R"({"error":{"code":"not_found","message":"Team not found"}})");
  // Marks where the copy's requests begin, so the scan below leaves out what the fixture and the
  // earlier calls sent.
  const std::size_t earlier_requests = cloud->requests().size();
  const auto copied =
      result_of(call("conn.copyTo", R"({"id":")" + source + R"(","workspaceId":")" + id +
                                        R"(","envId":")" + team_env + R"("})"));
  EXPECT_EQ(copied.at("workspace").at("id"), json::value(id));
  EXPECT_EQ(copied.at("env").at("id"), json::value(team_env));
  const std::string copy = text_at(copied.at("connection"), "id");
  EXPECT_NE(copy, source);
  EXPECT_EQ(copied.at("connection").at("mine"), true);

  // The tunnel went first, then the connection through it: both new team objects of the owner,
  // whose keys went to this device (a tunnel has no write key).
  std::vector<std::string> saved;
  const auto requests = cloud->requests();
  for (std::size_t i = earlier_requests; i < requests.size(); ++i) {
    const auto& request = requests[i];
    // Matches saves of objects under whatever id they have, since the copies' ids aren't known
    // beforehand.
    const std::string prefix = "/v1/workspaces/" + id + "/objects/";
    if (request.method == "PUT" && request.path().starts_with(prefix)) {
      const auto body = request.json();
      // Base version 0 with epoch 1 is a first save: both copies are new objects and replace
      // nothing in the team.
      EXPECT_EQ(body.at("baseVersion"), 0);
      EXPECT_EQ(body.at("epoch"), 1);
      std::string slots;
      for (const auto& grant : body.at("grants").as_array()) {
        EXPECT_EQ(grant.at("deviceId"), json::value(device_id(*core)));
        slots += " " + text_at(grant, "slot");
      }
      // Builds one line per save from the type, the granted slots and the parent, for example
      // "tunnel read -" for a tunnel with one read grant and no parent.
      saved.push_back(
          text_at(body, "type") + slots + " " +
          (body.at("parentId").is_null() ? std::string("-") : text_at(body, "parentId")));
    }
  }
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], "tunnel read -");
  EXPECT_TRUE(saved[1].starts_with("connection read write ")) << saved[1];
  // The parent must be the tunnel's new id in the team. The Personal tunnel's id would point at
  // something the team doesn't have.
  EXPECT_NE(saved[1], "connection read write " + tunnel);

  // The Personal source stays; a copy from the team is refused.
  EXPECT_TRUE(shows(result_of(call("tree.get")), source));
  (void)call("ws.switch", R"({"id":")" + id + R"("})");
  // Only after the switch does the tree show the team, so the copy is looked for here and the
  // source was looked for before it.
  EXPECT_TRUE(shows(result_of(call("tree.get")), copy));
  // The environment and the team are valid ones from the answer above, so the refusal comes only
  // from the connection being copied out of a team.
  EXPECT_EQ(call("conn.copyTo", R"({"id":")" + copy + R"(","workspaceId":")" + id +
                                    R"(","envId":")" + team_env + R"("})"),
            R"({"error":{"code":"bad_request","message":"Only a Personal connection is copied )"
            R"(into a team; in a team, use Share…"}})");
}

} // namespace
} // namespace lanternix::core::test
