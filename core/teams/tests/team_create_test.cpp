// Making a team workspace and taking its keys to a second computer with the recovery code: two
// data folders, one account, against the cloud stand-in.
#include "base/json_text.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/account/account.hpp"
#include "core/teams/account/session.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"
#include "seal/codes.hpp"
#include "seal/recovery.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// `at` throws when the member is absent, so a blob without "w" or "keys" ends the test with an
// exception. The decoded optional goes on to open_recovery_blob unchecked.
seal::OptionalBytes blob_part(const json::value& blob, std::string_view key) {
  return base64_bytes(std::string(blob.at(key).as_string()));
}

// The tests compare error messages word for word, so the language is set to English before the
// first call. Signing in as u1 gives the core an account, which OtherComputer later reuses.
struct CreateFixture : AccountFixture {
  CreateFixture() {
    set_language_english(true);
    sign_in_as("u1");
  }
  // The blob the cloud holds for the workspace, opened with the code.
  std::expected<seal::RecoveredKeys, seal::RecoveryFailure> open_stored(const std::string& id,
                                                                       const std::string& code) {
    // The document holds the blob as a string of JSON, so it needs a second parse. The document is
    // read afresh on each call, which lets the same helper try an old and a new code after the
    // blob was replaced.
    const auto blob = json::parse(std::string(cloud->sync_document(id)->at("recovery").as_string()));
    return seal::open_recovery_blob(code, id, blob_part(blob, "w"), blob_part(blob, "keys"));
  }
};

TEST_F(CreateFixture, ATeamIsMadeHereAndRecoveredOnAnotherComputer) {
  // A name of spaces alone counts as no name, and it is refused before a request goes to the
  // cloud.
  EXPECT_EQ(call("ws.createTeam", R"({"name":"   "})"),
            R"({"error":{"code":"bad_request","message":"Give the team a name"}})");
  EXPECT_TRUE(cloud->requests_of("POST /v1/workspaces").empty());

  // The spaces around the name are trimmed once for both uses: "  Ops " must come out as "Ops" in
  // the answer and in the posted body.
  const auto made = json::parse(call("ws.createTeam", R"({"name":"  Ops "})"));
  ASSERT_TRUE(made.as_object().contains("result")) << made;
  const std::string id(made.at("result").at("workspace").at("id").as_string());
  const std::string code(made.at("result").at("recoveryCode").as_string());
  EXPECT_EQ(made.at("result").at("workspace").at("name"), "Ops");
  // Making a team also makes it the current workspace, so later calls that name no workspace act
  // on the team.
  EXPECT_EQ(core->workspaces.current_id(), id);

  const auto posted = cloud->requests_of("POST /v1/workspaces").at(0).json();
  // The object keeps its members in the order they were sent, so this comparison fixes both the
  // names and their order. An added member in the request fails here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : posted.as_object()) {
    keys.emplace_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "deviceId", "teamId", "envs", "grants",
                                            "recoveryBlob", "objects"}));
  EXPECT_EQ(posted.at("name"), "Ops");
  EXPECT_TRUE(posted.at("teamId").is_null());
  EXPECT_TRUE(posted.at("envs").as_array().empty());
  EXPECT_TRUE(posted.at("objects").as_array().empty());
  // An empty objectId marks a key of the workspace itself and not of a connection or tunnel.
  // load_key is given the same empty id below to fetch these two keys.
  const auto& grants = posted.at("grants").as_array();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].at("slot"), "team");
  EXPECT_EQ(grants[1].at("slot"), "master");
  EXPECT_EQ(grants[0].at("objectId"), "");
  EXPECT_EQ(grants[1].at("objectId"), "");

  // The code opens the blob the cloud holds, to this computer's master and team keys.
  auto opened = open_stored(id, code);
  ASSERT_TRUE(opened);
  // The last argument of load_key is the epoch. A new workspace starts at epoch 1 for both the
  // team and the master key.
  EXPECT_EQ(opened->master_key, *load_key(*core, id, "", "master", 1));
  ASSERT_EQ(opened->keyring.team.size(), 1u);
  EXPECT_EQ(opened->keyring.team[0].key, *load_key(*core, id, "", "team", 1));

  // Another computer of the same account.
  OtherComputer other(*load_account(*core));
  set_language_english(true); // opening a core reads its own language setting
  // Two different refusals are checked: "hello" does not have the form of a code, while a freshly
  // generated code has the form but belongs to no blob here.
  EXPECT_EQ(other.call("team.recovery.use",
                       R"({"workspaceId":")" + id + R"(","code":"hello"})"),
            R"({"error":{"code":"bad_request","message":"That doesn't look like a recovery code"}})");
  EXPECT_EQ(other.call("team.recovery.use", R"({"workspaceId":")" + id + R"(","code":")" +
                                                seal::new_recovery_code() + R"("})"),
            R"({"error":{"code":"bad_request","message":"Wrong recovery code"}})");
  // The right code still works after the two refusals, so failed attempts do not use it up.
  const auto used = json::parse(
      other.call("team.recovery.use", R"({"workspaceId":")" + id + R"(","code":")" + code + R"("})"));
  ASSERT_TRUE(used.as_object().contains("result")) << used;
  EXPECT_EQ(used.at("result").at("id"), json::value(id));
  const std::string next_code(used.at("result").at("newRecoveryCode").as_string());
  // Recovery replaces the code but not the keys: the second computer ends up with the same master
  // and team key, still at epoch 1.
  EXPECT_EQ(*load_key(*other.core, id, "", "master", 1), opened->master_key);
  EXPECT_EQ(*load_key(*other.core, id, "", "team", 1), opened->keyring.team[0].key);
  EXPECT_EQ(other.core->workspaces.current_id(), id);
  // Only the new code opens the blob now.
  EXPECT_EQ(open_stored(id, code).error(), seal::RecoveryFailure::wrong_code);
  EXPECT_TRUE(open_stored(id, next_code));

  // Without the master key there is nothing to rotate with.
  ASSERT_TRUE(core->store.execute("DELETE FROM keys WHERE slot = 'master'"));
  EXPECT_EQ(call("team.recovery.rotate"),
            R"({"error":{"code":"forbidden","message":)"
            R"("This computer doesn't hold the workspace master key"}})");
}

// Checks who may link a workspace to a cloud team. u1 is a plain member of t-member and is refused
// before a workspace is posted; with newTeam the team is made first, and the id it gets goes into
// the workspace request.
TEST_F(CreateFixture, ANewOrAManagedCloudTeamIsLinkedAtCreation) {
  cloud->add_site_team(json::parse(R"({"id":"t-member","name":"Theirs",
      "members":[{"userId":"u1","role":"member"}]})").as_object());
  EXPECT_EQ(call("ws.createTeam", R"({"name":"Ops","teamId":"t-member"})"),
            R"({"error":{"code":"forbidden","message":"Only the team's owners and admins can put )"
            R"(a Lanternix workspace in it"}})");
  EXPECT_TRUE(cloud->requests_of("POST /v1/workspaces").empty()) << "nothing is made";

  // newTeam wins over a given teamId.
  const auto made = json::parse(call("ws.createTeam", R"({"name":" Ops ","newTeam":true,"teamId":"t-member"})"));
  ASSERT_TRUE(made.as_object().contains("result")) << made;
  // The trimmed name serves the team and the workspace alike, so " Ops " is posted to both routes
  // as "Ops".
  EXPECT_EQ(cloud->requests_of("POST /api/teams").at(0).body, R"({"name":"Ops"})");
  EXPECT_EQ(cloud->requests_of("POST /v1/workspaces").at(0).json().at("teamId"), "team-1");
  EXPECT_EQ(made.at("result").at("workspace").at("teamId"), "team-1");
  EXPECT_EQ(made.at("result").at("workspace").at("teamName"), "Ops");
}

TEST_F(CreateFixture, FromPersonalCopiesTheReadableObjectsUnderFreshKeys) {
  // Uses EXPECT because ASSERT needs a function that returns void. If a call answered with an
  // error, the lookup of "result" throws and the test stops there.
  auto ok = [&](const std::string& method, const std::string& params) {
    const auto answer = json::parse(call(method, params));
    EXPECT_TRUE(answer.as_object().contains("result")) << method << " " << answer;
    return answer.at("result");
  };
  // The order matters: the tunnel needs the environment's id, and the connection needs the ids of
  // both.
  const std::string env(ok("env.save", R"({"env":{"name":"dev","protected":true}})").at("id").as_string());
  const std::string tunnel(ok("tunnel.save", R"({"tunnel":{"envId":")" + env +
                                                 R"(","name":"jump","host":"bastion","user":"u"},)"
                                                 R"("secrets":{"password":"tunnel-pw"}})")
                               .at("id")
                               .as_string());
  const std::string conn(ok("conn.save", R"({"conn":{"envId":")" + env + R"(","name":"db",)"
                                             R"("kind":"postgres","host":"db","port":5432,)"
                                             R"("tunnelId":")" + tunnel + R"("},)"
                                             R"("secrets":{"readPassword":"read-pw"}})")
                             .at("id")
                             .as_string());
  const std::size_t personal_objects = current_workspace(*core, {})->objects.size();
  // The pin is stored under the original connection's id. The end of the test looks for it under
  // the copy's id.
  ASSERT_TRUE(pin_put(core->store, "cert", conn, "sha256:pinned"));

  const auto made = ok("ws.createTeam", R"({"name":"Copy","fromPersonal":true})");
  const std::string id(made.at("workspace").at("id").as_string());
  const auto posted = cloud->requests_of("POST /v1/workspaces").back().json();
  ASSERT_EQ(posted.at("envs").as_array().size(), 1u);
  EXPECT_EQ(posted.at("envs").at(0).at("name"), "dev");
  EXPECT_EQ(posted.at("envs").at(0).at("protected"), true);
  std::vector<std::string> grants;
  for (const auto& grant : posted.at("grants").as_array()) {
    grants.push_back(std::string(grant.at("objectId").as_string()) + " " +
                     std::string(grant.at("slot").as_string()));
  }
  // Creation grants just the two workspace keys; the empty objectId leaves the leading space in
  // these strings. The keys of the copied objects travel later, with each object's own PUT.
  EXPECT_EQ(grants, (std::vector<std::string>{" team", " master"}));

  // Once the cloud has named this member, each object is saved as a new one of theirs: the
  // tunnel first, then the connection through the tunnel's copy, each under its own keys.
  const std::string member =
      current_workspace(*core, RequestScope{}.in_workspace(id))->me.member_id;
  const std::string prefix = "/v1/workspaces/" + id + "/objects/";
  std::vector<std::string> copies;
  std::vector<json::value> bodies;
  // Requests are listed in the order they arrived, so copies[i] and bodies[i] come from the same
  // PUT and index 0 is the object saved first.
  for (const auto& request : cloud->requests()) {
    if (request.method == "PUT" && request.path().starts_with(prefix)) {
      copies.push_back(request.path().substr(prefix.size()));
      bodies.push_back(request.json());
    }
  }
  ASSERT_EQ(copies.size(), 2u);
  for (const std::string& copy : copies) {
    EXPECT_TRUE(id_bound_to(copy, id, member)) << copy;
    EXPECT_NE(copy, tunnel);
    EXPECT_NE(copy, conn);
  }
  EXPECT_EQ(bodies[0].at("type"), "tunnel");
  EXPECT_TRUE(bodies[0].at("parentId").is_null());
  EXPECT_TRUE(bodies[0].at("sealedWrite").is_null());
  EXPECT_EQ(bodies[1].at("type"), "connection");
  // The parent must be the tunnel's copy. The Personal tunnel's id would name an object that the
  // team does not hold.
  EXPECT_EQ(bodies[1].at("parentId"), json::value(copies[0]));
  // Nothing readable travels: the bodies are sealed, the keys sealed to this device.
  EXPECT_EQ(bodies[1].at("sealedRead").as_string().find("read-pw"), std::string::npos);
  EXPECT_EQ(bodies[1].at("grants").as_array().size(), 2u);
  auto opened = open_stored(id, std::string(made.at("recoveryCode").as_string()));
  ASSERT_TRUE(opened);
  // There is one environment but two entries are expected, one for each copied object, and both
  // have a read and a write key.
  ASSERT_EQ(opened->keyring.envs.size(), 2u);
  for (const auto& scope_keys : opened->keyring.envs) {
    EXPECT_TRUE(scope_keys.read && scope_keys.write) << scope_keys.scope;
  }
  // The new workspace opens its copies here, whose pins and links are the originals'; the
  // Personal workspace keeps its own.
  const auto team = current_workspace(*core, RequestScope{}.in_workspace(id));
  ASSERT_EQ(team->objects.size(), 2u);
  for (const WsObject& object : team->objects) {
    EXPECT_TRUE(object.read) << object.id;
  }
  const WsObject* connection = find_object(*team, copies[1]);
  ASSERT_TRUE(connection);
  // The tunnel is named twice, in parentId and inside the sealed body, so copying has to rewrite
  // the id in both places.
  EXPECT_EQ(json_text_member(*connection->read, "tunnelId"), copies[0]);
  EXPECT_EQ(pin_get(core->store, "cert", copies[1]), "sha256:pinned");
  // Creating the team switched away from Personal, so the scope names it outright. The unchanged
  // count shows that the objects were copied, not moved.
  EXPECT_EQ(current_workspace(*core, RequestScope{}.in_workspace(personal_workspace_id(*core)))
                ->objects.size(),
            personal_objects);
}

} // namespace
} // namespace lanternix::core::test
