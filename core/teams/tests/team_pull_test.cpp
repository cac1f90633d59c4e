// Team workspaces against the cloud stand-in: the workspace list and its placeholders, the full
// and unforced pulls, a workspace the account left, a pull that cannot be stored, the keys
// granted to this device, renaming and the account refresh.
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "core/mcp/oauth/site.hpp"
#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/account/session_site.hpp"
#include "core/teams/team/team_pull.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/sealing.hpp"
#include "seal/contexts.hpp"
#include "seal/grant_auth.hpp"
#include "seal/key_text.hpp"
#include "seal/sealed_envelope.hpp"

#include <boost/json/parse.hpp>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Starts the coroutine on the pool and blocks the calling thread until it is done. get() hands
// back the result or rethrows what the coroutine threw. Call it from the test thread: a pool
// thread waiting here could hold up the very work it waits for.
template <typename T> T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
}

// A sync document of workspace w1 in which u1 is an active member.
json::object sync_doc(std::int64_t version, std::string name = "Ops") {
  // The name is spliced into the JSON text unescaped, so a quote or backslash in it would break
  // the parse. Some entries are deleted or incomplete on purpose: of the environments only e1 is
  // stored, of the objects only c1, since c2 is deleted and c3 names no environment. The shares of
  // c1 mix a real right with "none" and a number; only {"m3":"write"} reaches the stored meta, and
  // shareAll "none" becomes null.
  json::object doc = json::parse(R"({
    "workspace": {"name": ")" + name + R"(", "teamId": "t-u1", "settings": {"audit": true,
                  "retentionDays": 30, "maxRows": 500, "maxExport": 1000}},
    "me": {"memberId": "m1", "roleId": "admin", "isAdmin": true},
    "roles": [{"id": "admin", "name": "Admin", "builtin": true, "export": true, "access": {},
               "version": 1},
              {"id": "gone", "name": "Old", "deleted": true}],
    "members": [{"id": "m1", "userId": "u1", "email": "u1@example.com", "roleId": "admin",
                 "status": "active", "devices": []},
                {"id": "broken"}],
    "deviceKeys": {"d1": "key"},
    "envs": [{"id": "e1", "name": "Prod", "order": 0, "version": 2},
             {"id": "e2", "name": "Old", "deleted": true},
             {"name": "no id"}],
    "objects": [{"id": "c1", "envId": "e1", "type": "connection", "epoch": 2,
                 "sealedRead": "AAAA", "updatedBy": "m1", "ownerId": "m1",
                 "shareAll": "none", "shares": {"m3": "write", "m2": "none", "m4": 5},
                 "version": 4},
                {"id": "c2", "envId": "e1", "type": "connection", "deleted": true},
                {"id": "c3", "type": "connection"}]
  })").as_object();
  // Set after the parse, so a test can serve the same content under a higher version and make it
  // count as newer.
  doc["version"] = version;
  return doc;
}

// Every test starts signed in as u1, with w1 listed at the cloud but not yet pulled. The listing
// gives w1 no name, which is why it shows as "Team" until a sync document brings "Ops".
struct TeamFixture : AccountFixture {
  TeamFixture() {
    // Several tests compare whole message texts, such as "Name is required", so the language has
    // to be fixed first.
    set_language_english(true);
    sign_in_as("u1");
    cloud->add_workspace(json::object{{"id", "w1"}, {"teamId", "t-u1"}, {"roleId", "admin"},
                                      {"role", "Admin"}, {"isAdmin", true}, {"memberCount", 2}});
  }

  // Gives the first column of each row as text, so a count comes back as "0". A failed query ends
  // in value() and does not pass for an empty list.
  std::vector<std::string> texts(const std::string& sql) {
    return core->store
        .query(sql, [](const sqlite::Statement& row) { return sqlite::Result<std::string>(row.column_as_text(0)); })
        .value();
  }
  // Gives -100 when there is no row at all, which keeps a removed workspace apart from a
  // placeholder, whose stored version is -1.
  std::int64_t stored_version(const std::string& id) {
    return stored_workspace_version(*core, id).value().value_or(-100);
  }
  std::size_t requests_of(const std::string& route) { return cloud->requests_of(route).size(); }
};

TEST_F(TeamFixture, TheListMakesPlaceholdersAndStillAnswersWithoutTheCloud) {
  cloud->add_workspace(json::object{{"id", ""}, {"teamId", "t-u1"}});
  cloud->add_workspace(json::object{{"teamId", "t-u1"}, {"name", "no id"}});
  // A member count of -1 is not usable: the placeholder row must hold null as its hint. The 1.5 of
  // w3 is another count that is no whole number of members.
  cloud->add_workspace(
      json::object{{"id", "w2"}, {"teamId", "t-u1"}, {"name", "Two"}, {"memberCount", -1}});
  cloud->add_workspace(json::object{{"id", "w3"}, {"teamId", "t-u1"}, {"memberCount", 1.5}});
  cloud->add_workspace(json::object{{"id", "w7"}, {"teamId", "t-u1"}, {"name", "Cloud name"}});
  // w7 is already stored at version 7 under its own name. The listing must leave such a row alone,
  // so "Kept" wins over "Cloud name" and the version stays 7.
  ASSERT_TRUE(core->store.execute("INSERT INTO workspaces (id, team, data, version) VALUES "
                                  "('w7', 1, '{\"name\":\"Kept\",\"me\":{\"memberId\":\"m\","
                                  "\"roleId\":\"r\",\"isAdmin\":false,\"email\":\"\","
                                  "\"userId\":\"u1\"}}', 7)"));

  auto listed = json::parse(call("ws.list")).at("result").as_array();
  std::vector<std::string> ids;
  for (const auto& entry : listed) {
    ids.emplace_back(entry.at("id").as_string());
  }
  // Personal comes first, then w7, whose row was there before the listing, then the new
  // placeholders in the order the cloud lists them. The entry without an id makes no row.
  EXPECT_EQ(ids, (std::vector<std::string>{"personal:u1", "w7", "w1", "w2", "w3"}));
  // A placeholder is stored below the version of any document served here, so the first pull
  // always finds something newer.
  EXPECT_EQ(stored_version("w1"), -1);
  EXPECT_EQ(stored_version("w7"), 7);
  EXPECT_EQ(listed[1].at("name"), "Kept");
  EXPECT_EQ(listed[2].at("name"), "Team");
  EXPECT_EQ(listed[2].at("role"), "Admin");
  EXPECT_EQ(listed[2].at("memberCount"), 2);
  EXPECT_EQ(listed[2].at("teamName"), "Team");
  EXPECT_EQ(listed[0].at("active"), true);
  EXPECT_EQ(listed[2].at("active"), false);
  auto w2 = texts("SELECT data FROM workspaces WHERE id = 'w2'");
  // The key has to be present and hold null; if_contains gives a null pointer for a key that is
  // left out.
  EXPECT_EQ(json::parse(w2.at(0)).as_object().if_contains("memberCountHint")->is_null(), true);
  EXPECT_EQ(texts("SELECT count(*) FROM workspaces WHERE id = ''"), std::vector<std::string>{"0"});

  // Without the cloud the same local rows are listed.
  cloud->fail("GET /v1/workspaces", testing::CloudFault{503, "", {}, -1});
  // The fault has a count of -1 and stays in force, so this list can come only from the rows
  // stored by the first call.
  auto offline = json::parse(call("ws.list")).at("result").as_array();
  EXPECT_EQ(offline.size(), listed.size());
}

TEST_F(TeamFixture, TheFocusPullAsksForTheCurrentTeamWorkspaceOnly) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  // In the Personal workspace a focus asks the cloud nothing.
  run_on(pool, pull_current_workspace(core));
  EXPECT_EQ(requests_of("GET /v1/workspaces/w1/sync"), 0u);

  // Switching to a placeholder pulls it at once. The request count is therefore taken after the
  // switch, so that only the focus pull can raise it.
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  const std::size_t asked = requests_of("GET /v1/workspaces/w1/sync");
  cloud->set_sync_document("w1", sync_doc(6, "Ops two"));
  run_on(pool, pull_current_workspace(core));
  // The moved version is asked for, then fetched whole.
  EXPECT_GT(requests_of("GET /v1/workspaces/w1/sync"), asked);
  EXPECT_EQ(stored_version("w1"), 6);
}

TEST_F(TeamFixture, AFullPullStoresTheDocumentAndAnUnchangedOneStoresNothing) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  // w1 is still a placeholder here, so the switch itself runs the full pull that the checks below
  // look at.
  const auto switched = json::parse(call("ws.switch", R"({"id":"w1"})"));
  ASSERT_TRUE(switched.as_object().contains("result")) << switched;
  EXPECT_EQ(stored_version("w1"), 5);
  // e2 is marked deleted and the third environment has no id, which leaves e1.
  EXPECT_EQ(texts("SELECT id FROM envs WHERE ws = 'w1' ORDER BY id"),
            std::vector<std::string>{"e1"});
  // The columns are joined into one string to check them together: epoch 2, version 4, updated by
  // m1. In SQL a null in any of them would make the whole string null.
  EXPECT_EQ(texts("SELECT id || ' ' || epoch || ' ' || version || ' ' || updated_by || ' ' || "
                  "sealed_read FROM objects WHERE ws = 'w1'"),
            std::vector<std::string>{"c1 2 4 m1 AAAA"});
  // An id that names no owner takes the cloud's "ownerId" only on that owner's signed word.
  EXPECT_EQ(texts("SELECT meta FROM objects WHERE ws = 'w1'"),
            std::vector<std::string>{
                R"({"owner":null,"parent":null,"share":null,"shareAll":null,)"
                R"("shares":{"m3":"write"},"sealedShares":null,"transferFrom":null,)"
                R"("updatedBy":"m1"})"});
  EXPECT_EQ(kv_value(core->store, "devkeys:w1"), json::parse(R"({"d1":"key"})"));
  // No team key yet: the pull asked the cloud to pair this device.
  EXPECT_EQ(requests_of("POST /v1/workspaces/w1/devices/pair"), 1u);
  // The id of the open pairing is kept per workspace under "devpair:" and is the same one the
  // invite event below carries.
  EXPECT_EQ(kv_value(core->store, "devpair:w1"), json::value("pair-1"));
  // Each event is recorded as its name, a space and its JSON payload, so the search needs the
  // exact text, key order included.
  const auto seen = sink->seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      R"(invite {"id":"pair-1","workspaceId":"w1","kind":"device","status":"open"})"),
            seen.end());
  const auto record = json::parse(texts("SELECT data FROM workspaces WHERE id = 'w1'").at(0));
  EXPECT_EQ(record.at("name"), "Ops");
  // The role "gone" is marked deleted and is not kept in the record.
  EXPECT_EQ(record.at("roles").as_array().size(), 1u);
  EXPECT_EQ(record.at("members").as_array().size(), 1u);
  // The document's "me" has only the member id, the role and the admin flag; the user id and
  // e-mail are filled in when the record is stored.
  EXPECT_EQ(record.at("me").at("userId"), "u1");
  EXPECT_EQ(record.at("me").at("email"), "u1@example.com");

  // Unforced, same version: nothing is downloaded whole, nothing stored.
  ASSERT_TRUE(core->store.execute("UPDATE envs SET data = json_set(data, '$.name', 'Local') "
                                  "WHERE ws = 'w1'"));
  RequestScope scope;
  scope.workspace = "w1";
  // The environment was renamed to "Local" directly in the store as a marker: a pull that stored
  // the document again would put "Prod" back. The result must be present and false, meaning the
  // pull worked and changed nothing.
  auto unchanged = run_on(pool, team_sync(core, scope, false));
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  EXPECT_EQ(json::parse(texts("SELECT data FROM envs WHERE ws = 'w1'").at(0)).at("name"), "Local");
  std::vector<std::string> sync_targets;
  for (const auto& request : cloud->requests_of("GET /v1/workspaces/w1/sync")) {
    sync_targets.push_back(request.target);
  }
  // The first pull asks since 0 although the placeholder is stored at -1. The unforced one asks
  // since the stored 5, and with no third request nothing was fetched whole.
  EXPECT_EQ(sync_targets, (std::vector<std::string>{"/v1/workspaces/w1/sync?since=0",
                                                    "/v1/workspaces/w1/sync?since=5"}));

  // "sync.now" is forced: the document applies again.
  EXPECT_EQ(json::parse(call("sync.now")).at("result").at("changed"), true);
  // The marker is overwritten although the version is still 5, because a forced pull applies a
  // document of equal version.
  EXPECT_EQ(json::parse(texts("SELECT data FROM envs WHERE ws = 'w1'").at(0)).at("name"), "Prod");
}

TEST_F(TeamFixture, StaleRefusedAndGoneDocuments) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));

  // Older than what is stored: ignored.
  ASSERT_TRUE(core->store.execute("UPDATE workspaces SET version = 9 WHERE id = 'w1'"));
  // The cloud still serves version 5 against the stored 9. Even a forced pull does not take the
  // copy back to an older version.
  EXPECT_EQ(json::parse(call("sync.now")).at("result").at("changed"), false);
  EXPECT_EQ(stored_version("w1"), 9);

  // The site's "not_a_member" is an answer, never a removal.
  cloud->fail("GET /v1/workspaces/w1/sync",
              testing::CloudFault{403, R"({"error":"not_a_member"})", {}, 1});
  // The cloud's error code is passed on to the caller as it is, and the row stays at version 9.
  EXPECT_EQ(json::parse(call("sync.now")).at("error").at("code"), "not_a_member");
  EXPECT_EQ(stored_version("w1"), 9);

  // Gone at the cloud: removed here, the window moves to Personal with the toast.
  cloud->remove_sync_document("w1");
  // Events from the switch are already recorded; counting from here leaves only those of the
  // removal.
  const std::size_t before = sink->seen().size();
  // The call still answers with the error although the removal went through, so a caller must not
  // read "not_found" as "nothing happened here".
  EXPECT_EQ(json::parse(call("sync.now")).at("error").at("code"), "not_found");
  EXPECT_EQ(stored_version("w1"), -100);
  EXPECT_TRUE(texts("SELECT id FROM objects WHERE ws = 'w1'").empty());
  EXPECT_EQ(core->workspaces.current_id(), "personal:u1");
  const auto seen = sink->seen();
  std::vector<std::string> names;
  // Only the event name is kept, the part before the first space.
  for (std::size_t i = before; i < seen.size(); ++i) {
    names.push_back(seen[i].substr(0, seen[i].find(' ')));
  }
  // The order matters: the window hears of the new workspace and its tree before the toast
  // explains the move.
  EXPECT_EQ(names, (std::vector<std::string>{"workspace", "tree", "toast"}));
  EXPECT_EQ(seen.back(), R"(toast {"level":"warn","text":"You're no longer in this team workspace"})");
}

TEST_F(TeamFixture, ADocumentThatCannotBeStoredLeavesTheCopyAsItWas) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  // Version 6 changes the name, adds an environment and adds an object. If storing the object
  // fails, the other two must be undone with it.
  auto next = sync_doc(6, "Renamed");
  // This object has an id, an environment and a type, so it is not skipped like c3 and does reach
  // the insert.
  next["objects"].as_array().push_back(
      json::object{{"id", "bad"}, {"envId", "e1"}, {"type", "connection"}});
  next["envs"].as_array().push_back(json::object{{"id", "e9"}, {"name", "New"}});
  cloud->set_sync_document("w1", next);
  // The trigger makes the store refuse just this one row, which fails the pull partway through its
  // writes.
  ASSERT_TRUE(core->store.execute("CREATE TRIGGER refuse_bad BEFORE INSERT ON objects "
                                  "WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  EXPECT_EQ(json::parse(call("sync.now")).at("error").at("code"), "internal");
  // The version must stay with the old content. If it moved to 6 alone, the next unforced pull
  // would ask since 6 and miss what was never stored.
  EXPECT_EQ(stored_version("w1"), 5);
  EXPECT_EQ(json::parse(texts("SELECT data FROM workspaces WHERE id = 'w1'").at(0)).at("name"),
            "Ops");
  EXPECT_EQ(texts("SELECT id FROM envs WHERE ws = 'w1'"), std::vector<std::string>{"e1"});
  EXPECT_EQ(texts("SELECT id FROM objects WHERE ws = 'w1'"), std::vector<std::string>{"c1"});
}

TEST_F(TeamFixture, KeysGrantedToThisDeviceAreStoredOnce) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  // Grants are sealed to this device's public key and carry its id, so both are read from the core
  // under test before any grant is built.
  const auto pair = device_key_pair(*core);
  const std::string device = device_id(*core);
  // Made by this device itself, or by a key nobody paired with this computer.
  const seal::KeyPair stranger = seal::new_key_pair();
  // Builds one grant as the cloud would deliver it. The key is sealed under a context made from
  // the workspace, slot and epoch, and the granter's tag covers the recipient's key, that context
  // and the sealed bytes. Changing the slot or epoch afterwards therefore breaks the grant. The
  // size is a parameter so that a key of the wrong length can be made.
  auto grant = [&](std::string slot, std::int64_t epoch, std::size_t size,
                   const seal::KeyPair& granter) {
    std::vector<unsigned char> key(size, 7);
    const std::string context = seal::grant_context("w1", "", slot, epoch);
    auto sealed = seal::seal_to_public_key(pair.public_key, key, context);
    auto tag = seal::grant_auth_tag(granter, pair.public_key, context, *sealed);
    return json::object{
        {"objectId", ""},
        {"deviceId", device},
        {"slot", slot},
        {"epoch", epoch},
        {"sealed", base::base64_encode(sealed->data(), sealed->size(), base::Padding::without)},
        {"granter", base::base64_encode(granter.public_key.data(), 32, base::Padding::without)},
        {"auth", seal::b64url_encode_key(seal::KeyView(*tag))}};
  };
  auto unsigned_grant = grant("team", 4, 32, pair);
  unsigned_grant.erase("auth");
  // Only the first grant is good. The others fail for one reason each: a key of 31 bytes where 32
  // are needed, sealed text that is not base64, a tag made by a stranger's key, and no tag at all.
  // One bad grant must not stop the good one from being stored.
  json::array grants{grant("team", 1, 32, pair), grant("master", 1, 31, pair),
                     json::object{{"objectId", ""},
                                  {"deviceId", device},
                                  {"slot", "read"},
                                  {"epoch", 1},
                                  {"sealed", "not base64!"}},
                     grant("team", 5, 32, stranger), unsigned_grant};
  // The grant for another context does not open.
  auto wrong = grant("team", 2, 32, pair);
  // Sealed for epoch 2 but announced as epoch 3, so the context built on opening differs from the
  // one used for sealing.
  wrong["epoch"] = 3;
  grants.push_back(wrong);
  // Here the fault serves as a canned answer with status 200. The count of -1 keeps it in place
  // for the second fetch at the end of the test.
  cloud->fail("GET /v1/workspaces/w1/keys", testing::CloudFault{200, base::to_json_text(grants), {}, -1});

  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  EXPECT_EQ(texts("SELECT slot || epoch FROM keys WHERE ws = 'w1'"),
            std::vector<std::string>{"team1"});
  // A team key is held: no pairing request.
  EXPECT_EQ(requests_of("POST /v1/workspaces/w1/devices/pair"), 0u);
  RequestScope scope;
  scope.workspace = "w1";
  // The same grants come back, but team 1 is already held and the rest are refused again, so the
  // number of newly stored keys is 0.
  EXPECT_EQ(run_on(pool, fetch_key_grants(core, scope, "w1")).value(), 0);
}

TEST_F(TeamFixture, RenameAndRefresh) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  // U+3000 is the ideographic space. Trimming has to cover Unicode blanks, not just ASCII ones,
  // for this name to count as empty.
  EXPECT_EQ(call("ws.rename", R"({"name":" \u3000 "})"),
            R"({"error":{"code":"bad_request","message":"Name is required"}})");

  // A count of 1 fails just the next request, so the later rename gets through without clearing
  // the fault.
  cloud->fail("PATCH /v1/workspaces/w1", testing::CloudFault{503, "", {}, 1});
  EXPECT_EQ(json::parse(call("ws.rename", R"({"name":"Other"})")).at("error").at("code"),
            "unavailable");
  // The local name changes only once the cloud has accepted the rename; a refused one leaves "Ops"
  // in place.
  EXPECT_EQ(json::parse(texts("SELECT data FROM workspaces WHERE id = 'w1'").at(0)).at("name"),
            "Ops");

  // The blanks around the name are cut before sending, so the cloud and the caller both get "Night
  // shift". The stored version moves from 5 to 6 with it.
  const auto renamed = json::parse(call("ws.rename", R"({"name":"  Night shift "})"));
  EXPECT_EQ(renamed.at("result").at("name"), "Night shift");
  EXPECT_EQ(cloud->requests_of("PATCH /v1/workspaces/w1").back().json(),
            json::parse(R"({"name":"Night shift"})"));
  EXPECT_EQ(stored_version("w1"), 6);

  // The refresh forgets the cached ticket and lists again.
  const std::size_t tickets = requests_of("POST /api/apps/ticket");
  const auto refreshed = json::parse(call("account.refresh"));
  // The two entries are the personal workspace and w1.
  EXPECT_EQ(refreshed.at("result").as_array().size(), 2u);
  EXPECT_EQ(requests_of("POST /api/apps/ticket"), tickets + 1);
}

TEST_F(TeamFixture, TheSignedInSiteAsksWithTheAccountTokenUntilSignOut) {
  // The same site object is kept through the sign-out below, which shows that it looks at the
  // current session on each use and holds no token of its own from the start.
  auto site = session_oauth_site(core);
  EXPECT_TRUE(site->signed_in());
  cloud->fail("GET /api/oauth/grants", testing::CloudFault{200, R"({"grants":[]})", {}, 1});
  auto answer = run_on(pool, site->api("GET", "/api/oauth/grants?product=lanternix&ended=1",
                                       std::chrono::seconds(10)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::parse(R"({"grants":[]})"));
  const auto asked = cloud->requests_of("GET /api/oauth/grants").at(0);
  EXPECT_EQ(asked.headers.at("authorization"), "Bearer account-token-u1");
  cloud->fail("GET /api/oauth/grants", testing::CloudFault{500, "", {}, 1});
  // A server error comes back as a failed result, not as an exception.
  EXPECT_FALSE(run_on(pool, site->api("GET", "/api/oauth/grants", std::chrono::seconds(10))));

  {
    // The mutex guards both token maps. The block ends before the sign-out, which empties the same
    // maps and must not find the lock held by this thread.
    std::lock_guard lock(core->mcp.mutex);
    core->mcp.agent_tokens["agent-token"] = RunOrigin{};
    core->mcp.tab_tokens["tab"] = "agent-token";
  }
  (void)call("account.signOut");
  EXPECT_FALSE(site->signed_in());
  // The agents' short-lived tokens end with the session.
  EXPECT_TRUE(core->mcp.agent_tokens.empty());
  EXPECT_TRUE(core->mcp.tab_tokens.empty());
  EXPECT_FALSE(run_on(pool, site->api("GET", "/api/oauth/grants", std::chrono::seconds(10))));
}

TEST_F(TeamFixture, LeavingRemovesTheCopyOnlyAfterTheCloudAgreed) {
  cloud->set_sync_document("w1", sync_doc(5));
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  EXPECT_EQ(call("team.leave", R"({"workspaceId":"personal:u1"})"),
            R"({"error":{"code":"bad_request","message":"You can't leave the personal workspace"}})");
  // A 404 here is not taken as "already gone", unlike in a sync, where it removes the copy.
  // Leaving fails and w1 stays at version 5.
  cloud->fail("DELETE /v1/workspaces/w1/members/me",
              testing::CloudFault{404, R"({"error":"not_found"})", {}, 1});
  // No workspace is named, so the request is for the current one, w1.
  EXPECT_EQ(json::parse(call("team.leave")).at("error").at("code"), "not_found");
  EXPECT_EQ(stored_version("w1"), 5);
  EXPECT_EQ(call("team.leave", R"({"workspaceId":""})"), R"({"result":{}})");
  // The single fault is used up, the cloud agrees, and only now is the row removed and the window
  // moved to Personal.
  EXPECT_EQ(stored_version("w1"), -100);
  EXPECT_EQ(sink->seen().back(), R"(workspaces {"left":"w1"})");
  EXPECT_EQ(core->workspaces.current_id(), "personal:u1");
}

TEST_F(TeamFixture, MembersRolesAndSettings) {
  // With the personal workspace current, saving team settings is an error, while asking for
  // members gives an empty list.
  EXPECT_EQ(call("team.settings.save", R"({"settings":{"audit":true}})"),
            R"({"error":{"code":"bad_request","message":"Personal workspaces have no team settings"}})");
  EXPECT_EQ(call("team.members"), R"({"result":[]})");

  auto doc = sync_doc(5);
  // This reference points into the document. It stays valid below because "members" is an existing
  // key and nothing is added to the object itself.
  auto& roles = doc["roles"].as_array();
  roles.push_back(json::object{{"id", "r2"}, {"name", "beta"}, {"access", {{"e1", "read"}}}});
  roles.push_back(json::object{{"id", "r3"}, {"name", "Gamma"}});
  roles.push_back(json::object{{"id", "r4"}, {"name", "Aardvark"}, {"export", true}});
  // m2 differs from the signed-in user's e-mail only in case, and lists one device while its count
  // says 3.
  doc["members"].as_array().push_back(json::object{{"id", "m2"}, {"email", "U1@example.com"},
                                                   {"roleId", "r2"}, {"status", "active"},
                                                   {"devices", json::array{json::object{
                                                                   {"id", "d"}, {"publicKey", "k"}}}},
                                                   {"deviceCount", 3}});
  cloud->set_sync_document("w1", doc);
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));

  // The built-in role comes first, the rest by name regardless of case: plain byte order would put
  // "Gamma" before "beta". Access is filled in for each environment: "write" for the built-in
  // admin role, the given right for r2, and "none" where the role says nothing. A missing export
  // flag reads as false.
  EXPECT_EQ(call("team.roles"),
            R"({"result":[{"id":"admin","name":"Admin","builtin":true,"export":true,"access":{"e1":"write"}},)"
            R"({"id":"r4","name":"Aardvark","builtin":false,"export":true,"access":{"e1":"none"}},)"
            R"({"id":"r2","name":"beta","builtin":false,"export":false,"access":{"e1":"read"}},)"
            R"({"id":"r3","name":"Gamma","builtin":false,"export":false,"access":{"e1":"none"}}]})");
  const auto members = json::parse(call("team.members")).at("result").as_array();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].at("isMe"), true);
  EXPECT_EQ(members[0].at("devices"), 0);
  EXPECT_EQ(members[1].at("id"), "broken");
  // A member with nothing but an id is still listed, with null for the missing e-mail.
  EXPECT_EQ(members[1].at("email"), nullptr);
  EXPECT_EQ(members[2].at("isMe"), false); // the e-mail differs in case
  // The stated count of 3 wins over the length of the device list, which is 1.
  EXPECT_EQ(members[2].at("devices"), 3);

  // Settings that do not read are refused before anything is sent.
  const auto refused = json::parse(call("team.settings.save", R"({"settings":{"maxRows":-1}})"));
  EXPECT_EQ(refused.at("error").at("code"), "bad_request");
  EXPECT_TRUE(refused.at("error").at("message").as_string().starts_with("invalid data: "));
  EXPECT_TRUE(cloud->requests_of("PUT /v1/workspaces/w1/settings").empty());
  // The saved fields are merged into the stored settings: audit changes, the three limits keep
  // their values and the unknown "other" is dropped.
  EXPECT_EQ(call("team.settings.save", R"({"settings":{"audit":false,"other":1}})"),
            R"({"result":{"audit":false,"retentionDays":30,"maxRows":500,"maxExport":1000}})");
  // The cloud is sent the complete merged settings, not just the changed field.
  EXPECT_EQ(cloud->requests_of("PUT /v1/workspaces/w1/settings").at(0).json(),
            json::parse(R"({"audit":false,"retentionDays":30,"maxRows":500,"maxExport":1000})"));

  EXPECT_EQ(call("team.roles.delete", R"({"id":"r2"})"), R"({"result":{}})");
  // Deleting r2 takes it out of the local roles without another pull, leaving admin, r3 and r4.
  EXPECT_EQ(json::parse(call("team.roles")).at("result").as_array().size(), 3u);
  cloud->fail("DELETE /v1/workspaces/w1/roles/r3",
              testing::CloudFault{409, R"({"error":"conflict"})", {}, 1});
  EXPECT_EQ(json::parse(call("team.roles.delete", R"({"id":"r3"})")).at("error").at("code"),
            "conflict");
}

TEST_F(TeamFixture, RolesSortByTheirUnicodeLowerCase) {
  auto doc = sync_doc(5);
  auto& roles = doc["roles"].as_array();
  // In UTF-8 "ä" is C3 A4 and "é" is C3 A9, both above "z" at 7A, so the accented names follow
  // "zebra" and those with "ä" come before "Éclair". "dev" and "Dev" are equal in lower case, and
  // the order given here decides between them.
  for (const char* name : {"Ärmel", "zebra", "Éclair", "ärger", "dev", "Dev"}) {
    roles.push_back(json::object{{"id", name}, {"name", name}});
  }
  cloud->set_sync_document("w1", doc);
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  std::vector<std::string> names;
  // The parsed value is kept in a variable because the loop below only refers into it; looping
  // over a part of a temporary could leave that reference dangling.
  const json::value listed = json::parse(call("team.roles"));
  for (const auto& role : listed.at("result").as_array()) {
    names.emplace_back(role.at("name").as_string());
  }
  // The built-in role first, then by the bytes of the lower-cased names: "Ärmel" sorts as
  // "ärmel", after "ärger"; names equal in lower case keep their stored order.
  EXPECT_EQ(names, (std::vector<std::string>{"Admin", "dev", "Dev", "zebra", "ärger", "Ärmel",
                                             "Éclair"}));
}

} // namespace
} // namespace lanternix::core::test
