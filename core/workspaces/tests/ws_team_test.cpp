// Team workspaces against a stand-in for the cloud link: every change reaches the cloud before
// the store, refusals come back as the cloud gave them, and a new environment grants roles.
#include "core/store/kv.hpp"
#include "core/store/records.hpp"
#include "core/store/secrets.hpp"
#include "core/tests/core_fixture.hpp"
#include "core/workspaces/environments.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/registry.hpp"
#include "core/workspaces/screen_workspace.hpp"
#include "core/workspaces/tree.hpp"

#include <functional>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

// Records what reaches the cloud and answers with what the test chose.
struct FakeCloud {
  // Guards requests and pulls. take() also runs answer while holding it, so an answer function
  // that called seen() would lock the same mutex twice.
  std::mutex mutex;
  std::vector<std::string> requests; // "METHOD path body"
  int pulls = 0;
  // The 9 matches no version the tests set up (4 on workspaces, 2 on environments, 6 on a role),
  // so a 9 found in the store came from the cloud's answer.
  std::function<RpcResult(const CloudRequest&)> answer = [](const CloudRequest&) -> RpcResult {
    return json::object{{"version", 9}};
  };

  // The request is recorded before it is answered, so a refused one shows up in seen() too.
  RpcResult take(const CloudRequest& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request.method + " " + request.path +
                       (request.body ? " " + to_json_text(*request.body) : ""));
    return answer(request);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

// Both arguments are taken by value, so they live in the coroutine's frame and stay valid however
// late it runs.
boost::asio::awaitable<RpcResult> fake_call(std::shared_ptr<FakeCloud> cloud,
                                            CloudRequest request) {
  co_return cloud->take(request);
}

boost::asio::awaitable<Rpc<void>> fake_pull(std::shared_ptr<FakeCloud> cloud) {
  std::lock_guard lock(cloud->mutex);
  ++cloud->pulls;
  co_return Rpc<void>{};
}

RpcError conflict() {
  return rpc_error("conflict", "Someone else changed this in the meantime — reloaded");
}

struct TeamWorkspace : test::CoreFixture {
  // English is set first because the tests compare error texts word for word. The account's u1 is
  // the userId that add_team writes under "me". ASSERT_TRUE returns from the function, which a
  // constructor does not allow, hence EXPECT_TRUE.
  TeamWorkspace() {
    set_language_english(true);
    EXPECT_TRUE(secret_write(core->store, core->vault_key.bytes(), "account",
                             R"({"token":"t","name":"Ann","email":"ann@x","user_id":"u1"})"));
  }

  // A team workspace of the signed-in account, shown in the desktop window.
  void add_team(bool admin, const std::string& roles = "[]") {
    // The admin flag is independent of the role: "me" holds role dev either way. The roles text is
    // pasted in as it is, so it has to be a valid JSON array. Bob, m2, gives the messages another
    // member to name.
    std::string document =
        R"({"name":"Ops","me":{"memberId":"m1","roleId":"dev","isAdmin":)" +
        std::string(admin ? "true" : "false") + R"(,"email":"ann@x","userId":"u1"},"roles":)" +
        roles +
        R"(,"members":[{"id":"m1","email":"ann@x","name":"Ann","roleId":"dev","status":"active"},)"
        R"({"id":"m2","email":"bob@x","name":"Bob","roleId":"dev","status":"active"}]})";
    ASSERT_TRUE(core->store.execute(
        "INSERT INTO workspaces (id, team, data, version) VALUES ('team1', 1, ?, 4)", document));
    ASSERT_TRUE(set_active_workspace(*core, std::nullopt, "team1"));
  }
  // The id doubles as the name, which is why the refusal to delete environment "prod" can be
  // expected to begin with "prod".
  void add_env(const std::string& id, bool is_protected, std::int64_t order) {
    EnvRec env{id, id, is_protected, false, "full", order, 2};
    ASSERT_TRUE(upsert_env(core->store, "team1", env));
  }
  // A test that expects the "unavailable" refusal has to make its calls before this one.
  void attach_cloud() {
    auto& links = core->workspaces.links;
    // The handlers hold their own shared_ptr to the fake instead of the fixture's this. Since
    // take() reads answer at call time, a test may replace cloud->answer after attaching.
    links.cloud_call.set([cloud = cloud](std::shared_ptr<Core>, RequestScope, CloudRequest r) {
      return fake_call(cloud, std::move(r));
    });
    links.team_sync.set(
        [cloud = cloud](std::shared_ptr<Core>, RequestScope) { return fake_pull(cloud); });
    // One fixed grant, so the pushed body's "grants" can be compared as exact text.
    links.object_grants.set([](Core&, const RequestScope&, std::string_view, std::string_view,
                               std::string_view, std::int64_t) -> Rpc<json::array> {
      return json::array{json::object{{"deviceId", "d1"}}};
    });
  }
  // Success becomes "ok", so a call that should have been refused fails its comparison readably,
  // and error() is read only when there is an error.
  std::string failure(std::string method, std::string params) {
    auto answer = call_raw(method, std::move(params));
    return answer ? "ok" : answer.error().code + ": " + answer.error().message;
  }
  // Returns the first column alone, so a test that needs two values joins them in SQL, as version
  // || ' ' || meta does.
  std::vector<std::string> texts(const std::string& sql) {
    return core->store.query(sql, [](const sqlite::Statement& row) { return row.column_text(0); })
        .value();
  }

  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
};

// Each role stands for one outcome when a protected environment is added next to prod: admin is
// built in, dev has access to test but not to prod, aud reads prod, wri writes it, and ops has no
// access at all. Of these, wri alone carries a version, so its push must send baseVersion 6 where
// aud sends 0.
const std::string roles =
    R"([{"id":"admin","name":"Admin","builtin":true,"export":true},)"
    R"({"id":"dev","name":"Developer","access":{"test":"write"}},)"
    R"({"id":"aud","name":"Auditor","access":{"prod":"read"}},)"
    R"({"id":"wri","name":"Writer","export":true,"access":{"prod":"write"},"version":6},)"
    R"({"id":"ops","name":"Ops"}])";

} // namespace

// Who is signed in is read again after every change of the account record.
TEST_F(TeamWorkspace, TheSignedInAccountFollowsEveryChangeOfItsRecord) {
  struct Step {
    std::optional<std::string> record; // none: the record is deleted
    std::optional<std::string> user_id;
  };
  // Both ways of having no user id, a record without one and a deleted record, are followed by a
  // record with an id. An answer of "nobody" that outlived its record would therefore be caught as
  // well as an outdated id.
  const std::vector<Step> steps = {
      {R"({"token":"t","user_id":"u2"})", "u2"}, {R"({"token":"t"})", std::nullopt},
      {R"({"token":"t","user_id":"u3"})", "u3"}, {std::nullopt, std::nullopt},
      {R"({"token":"t","user_id":"u1"})", "u1"},
  };
  // Asking before the first change gives a remembered answer the chance to exist, so the steps can
  // show that it is dropped.
  EXPECT_EQ(signed_in_user_id(*core), "u1");
  for (const auto& step : steps) {
    if (step.record) {
      ASSERT_TRUE(secret_write(core->store, core->vault_key.bytes(), "account", *step.record));
    } else {
      ASSERT_TRUE(secret_delete(core->store, "account"));
    }
    EXPECT_EQ(signed_in_user_id(*core), step.user_id) << step.record.value_or("deleted");
    EXPECT_EQ(signed_in_user_id(*core), step.user_id) << "asked twice";
  }
}

TEST_F(TeamWorkspace, ANewEnvironmentReachesTheCloudFirstAndGrantsRoles) {
  add_team(true, roles);
  // Orders 1 and 2 are taken, so the new environment is expected at order 3.
  add_env("test", false, 1);
  add_env("prod", true, 2);
  attach_cloud();
  // The stored policy knows aud but not wri. After the save aud must have gained the new
  // environment, wri must still be absent, and the epoch must still be 3.
  ASSERT_TRUE(kv_set_text(core->store, "policy:team1",
                          R"({"epoch":3,"doc":{"roles":{"aud":{"builtin":false,"export":false,)"
                          R"("access":{"prod":"read"}}},"members":{}}})"));
  // Only the push of role wri is refused. The environment is accepted before it, so env.save as a
  // whole must still succeed.
  cloud->answer = [](const CloudRequest& request) -> RpcResult {
    if (request.path.ends_with("/roles/wri")) {
      return std::unexpected(rpc_error("forbidden", "no"));
    }
    return json::object{{"version", 9}};
  };

  // requireTls, aiPolicy and order are left out on purpose: the expected request shows what they
  // become, which is false, "schema" and 3.
  auto saved = call_raw("env.save", R"({"env":{"name":"prod2","protected":true}})");
  ASSERT_TRUE(saved) << saved.error().message;
  // The id is made during the save, so the expected texts are built around it. The comparisons are
  // exact, so key order counts too: the new id has to come before prod in each access map.
  std::string id(saved->at("id").as_string());
  // Protected environments: Developer has none on prod, so none here; the others follow prod.
  EXPECT_EQ(cloud->seen(),
            (std::vector<std::string>{
                "PUT /v1/workspaces/team1/envs/" + id +
                    R"( {"name":"prod2","protected":true,"requireTls":false,"aiPolicy":"schema",)"
                    R"("order":3,"baseVersion":0})",
                "PUT /v1/workspaces/team1/roles/aud "
                R"({"name":"Auditor","export":false,"access":{")" +
                    id + R"(":"read","prod":"read"},"baseVersion":0})",
                "PUT /v1/workspaces/team1/roles/wri "
                R"({"name":"Writer","export":true,"access":{")" +
                    id + R"(":"write","prod":"write"},"baseVersion":6})"}));
  // One pull for the whole save, even though one of its role pushes was refused.
  EXPECT_EQ(cloud->pulls, 1);
  // The version is the cloud's; the refused role keeps the policy it had.
  EXPECT_EQ(texts("SELECT data FROM envs WHERE id = '" + id + "'"),
            std::vector<std::string>{R"({"id":")" + id +
                                     R"(","name":"prod2","protected":true,"requireTls":false,)"
                                     R"("aiPolicy":"schema","order":3,"version":9})"});
  EXPECT_EQ(to_json_text(*kv_value(core->store, "policy:team1")),
            R"({"epoch":3,"doc":{"roles":{"aud":{"builtin":false,"export":false,"access":{")" + id +
                R"(":"read","prod":"read"}}},"members":{}}})");
}

TEST_F(TeamWorkspace, ACloudRefusalStoresNothing) {
  add_team(true, roles);
  add_env("prod", true, 2);
  std::string conn = R"({"conn":{"envId":"prod","name":"orders","host":"db","port":5432},)"
                     R"("secrets":{"readPassword":"pw"}})";
  // No cloud in this build yet: a team change stops before the store.
  EXPECT_EQ(failure("env.save", R"({"env":{"name":"x"}})"),
            "unavailable: Team workspaces need the cloud, which this version cannot reach yet");
  EXPECT_EQ(failure("conn.save", conn), "unavailable: Team workspaces need the cloud, which this "
                                        "version cannot reach yet");

  attach_cloud();
  // From here on the cloud is reachable but turns everything down, so the same conn.save gets past
  // the "unavailable" stop and fails with the cloud's own error.
  cloud->answer = [](const CloudRequest&) -> RpcResult { return std::unexpected(conflict()); };
  EXPECT_EQ(failure("conn.save", conn),
            "conflict: Someone else changed this in the meantime — reloaded");
  // The conflict text promises a reload, and this pull is that reload. The count of 1 also covers
  // the two earlier refusals, which pulled nothing.
  EXPECT_EQ(cloud->pulls, 1);
  EXPECT_TRUE(texts("SELECT id FROM objects").empty());

  // Member m2 is Bob in the team document, while zz is in no member list. That makes the message
  // show one owner by name and one as "?", with their counts: "Bob (2), ? (1)".
  cloud->answer = [](const CloudRequest& request) -> RpcResult {
    if (request.path.find("/envs/") != std::string::npos) {
      return std::unexpected(error_with_data(
          rpc_error("env_in_use", "in use"),
          json::parse(R"({"owners":[{"memberId":"m2","count":2},{"memberId":"zz","count":1}]})")));
    }
    return json::object{};
  };
  // failure() would drop the error's data, so the raw answer is kept to check that the owners list
  // comes through unchanged beside the rewritten message.
  auto refused = call_raw("env.delete", R"({"id":"prod"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "env_in_use");
  EXPECT_EQ(refused.error().message, "prod still holds other members' own connections or "
                                     "tunnels: Bob (2), ? (1). Ask them to move or delete those "
                                     "first");
  EXPECT_EQ(to_json_text(*refused.error().data),
            R"({"owners":[{"memberId":"m2","count":2},{"memberId":"zz","count":1}]})");
  // Deleting marks the row, so "0" proves both that the environment is still there and that it was
  // not marked.
  EXPECT_EQ(texts("SELECT CAST(deleted AS TEXT) FROM envs"), std::vector<std::string>{"0"});
}

TEST_F(TeamWorkspace, ATeamConnectionIsPushedSealedAndOwned) {
  add_team(true, roles);
  add_env("prod", true, 2);
  attach_cloud();
  // Only a read-write account: read-only members must not receive it as their read account.
  auto node = call_raw("conn.save", R"({"conn":{"envId":"prod","name":"orders","host":"db",)"
                                    R"("port":5432,"writeUser":"admin"},)"
                                    R"("secrets":{"writePassword":"hunter2"}})");
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->at("softReadOnly"), false);
  EXPECT_EQ(node->at("mine"), true);
  // The node's access is the lesser of what the object and the environment allow, so "write" needs
  // both, although role dev has no entry for prod.
  EXPECT_EQ(node->at("access"), "write");
  EXPECT_EQ(to_json_text(node->at("share")), R"({"all":null,"people":0})");
  std::string id(node->at("id").as_string());
  // The id is tied to the workspace and to the member who created the object, so ownership can be
  // checked from the id itself.
  EXPECT_TRUE(id_bound_to(id, "team1", "m1")) << id;

  std::vector<std::string> seen = cloud->seen();
  // Stops the test here on a wrong count, because seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  // A recorded request is "PUT path body". The first space is at index 3, so a search from index 4
  // finds the one after the path, and the body starts one further on.
  json::value body = json::parse(seen[0].substr(seen[0].find(' ', 4) + 1));
  EXPECT_EQ(seen[0].substr(0, seen[0].find(' ', 4)), "PUT /v1/workspaces/team1/objects/" + id);
  EXPECT_EQ(body.at("epoch"), 1);
  EXPECT_EQ(body.at("baseVersion"), 0);
  EXPECT_EQ(body.at("parentId"), nullptr);
  EXPECT_TRUE(body.at("sealedWrite").is_string());
  EXPECT_EQ(to_json_text(body.at("grants")), R"([{"deviceId":"d1"}])");
  // The password must not appear anywhere in the request, neither in the body's open fields nor in
  // its sealed ones.
  EXPECT_EQ(seen[0].find("hunter2"), std::string::npos);
  // The sealed text is expected without "=", the padding character of base64.
  EXPECT_EQ(std::string(body.at("sealedRead").as_string()).find('='), std::string::npos);

  // The object's own key pair; the version and meta the cloud accepted.
  EXPECT_EQ(texts("SELECT slot FROM keys WHERE env_id = '" + id + "' ORDER BY slot"),
            (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(texts("SELECT version || ' ' || meta FROM objects"),
            std::vector<std::string>{
                R"(9 {"owner":"m1","parent":null,"share":"owner","shareAll":null,"shares":{},)"
                R"("sealedShares":null,"transferFrom":null,"updatedBy":"ann@x"})"});

  // An id the caller chose would let the cloud name anyone the new object's owner elsewhere.
  auto chosen = call_raw("conn.save", R"({"conn":{"id":"c-chosen","envId":"prod","name":"x",)"
                                      R"("host":"db","port":5432}})");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().code, "bad_request");
  // Still the one request from the first save: the chosen id is turned down before anything is
  // sent.
  EXPECT_EQ(cloud->seen().size(), 1u);
  EXPECT_EQ(texts("SELECT id FROM objects"), std::vector<std::string>{id});
}

// The cloud is attached and prod exists, so a missing link or an unknown id cannot be the cause of
// these refusals. The empty request list shows that the admin check comes before the cloud call.
TEST_F(TeamWorkspace, OnlyAdminsChangeEnvironments) {
  add_team(false, roles);
  add_env("prod", true, 2);
  attach_cloud();
  const std::string refusal =
      "forbidden: Only Admins can change environments, roles and team settings";
  EXPECT_EQ(failure("env.save", R"({"env":{"name":"x"}})"), refusal);
  EXPECT_EQ(failure("env.delete", R"({"id":"prod"})"), refusal);
  EXPECT_EQ(failure("env.reorder", R"({"ids":["prod"]})"), refusal);
  EXPECT_TRUE(cloud->seen().empty());
}

TEST(RoleAccessRule, DecidesWhatARoleGetsOnANewEnvironment) {
  Workspace workspace = blank_workspace("team1");
  EnvRec fresh{"new", "new", true, false, "full", 9, 0};
  // The new environment is already in the list when the rule runs, so the rule must not take it
  // for the existing protected environment it should follow.
  workspace.envs = {EnvRec{"test", "test", false, false, "full", 1, 0}, fresh};
  struct Case {
    std::string name;
    AccessMap access;
    bool is_protected;
    Access expected;
  };
  // No other protected environment: the name decides, lower-cased.
  const std::vector<Case> cases = {
      {"Developer", {}, true, Access::read},
      {"DEVELOPER", {}, false, Access::none}, // follows "test", where it has none
      {"开发", {{"test", Access::write}}, false, Access::write},
      {"只读", {}, true, Access::read},
      {"ReadOnly", {}, true, Access::read},
      {"Ops", {}, true, Access::none},
      {"Developer", {{"new", Access::none}}, true, Access::none}, // has an entry already
  };
  for (const Case& c : cases) {
    // envs[1] is a copy, so the flag has to be set on fresh and then copied back, or the list and
    // the argument would disagree.
    fresh.is_protected = c.is_protected;
    workspace.envs[1] = fresh;
    RoleRec role{"r", c.name, false, false, c.access, 0};
    EXPECT_EQ(role_access_for_new_env(workspace, role, fresh), c.expected) << c.name;
  }
}

TEST_F(TeamWorkspace, SwitchingShowsTheNewWorkspaceOnlyWhereItIsAllowed) {
  attach_cloud();
  const std::string team = R"({"name":"Ops","me":{"memberId":"m1","roleId":"dev","isAdmin":false,)"
                           R"("email":"ann@x","userId":"u1"},"members":[]})";
  // This row belongs to user u2 while u1 is signed in, so it exists in the store and must still be
  // refused.
  const std::string other = R"({"name":"Theirs","me":{"memberId":"m9","roleId":"dev",)"
                            R"("isAdmin":false,"email":"zed@x","userId":"u2"},"members":[]})";
  ASSERT_TRUE(core->store.execute(
      "INSERT INTO workspaces (id, team, data, version) VALUES ('team1', 1, ?, 4)", team));
  ASSERT_TRUE(core->store.execute(
      "INSERT INTO workspaces (id, team, data, version) VALUES ('team2', 1, ?, 4)", other));
  const std::string theirs = "forbidden: This workspace belongs to another Solvance account";
  EXPECT_EQ(failure("ws.switch", R"({"id":"nope"})"), "not_found: Workspace not found");
  EXPECT_EQ(failure("ws.switch", R"({"id":"team2"})"), theirs);
  // No row exists for this id, yet the answer is "forbidden" and not "not_found": the u9 in the id
  // already names another account.
  EXPECT_EQ(failure("ws.switch", R"({"id":"personal:u9"})"), theirs);
  // Refusals store nothing: no row for the other account's Personal workspace, no switch.
  EXPECT_EQ(texts("SELECT id FROM workspaces WHERE id = 'personal:u9'").size(), 0u);
  EXPECT_EQ(core->workspaces.current_id(), "personal");
  EXPECT_TRUE(sink->seen().empty());

  // The answer is the new workspace's tree although the request began in the old one.
  auto tree = call_raw("ws.switch", R"({"id":"team1"})");
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(*tree, json::value(tree_get(*core, RequestScope{}.in_workspace("team1"))));
  EXPECT_EQ(tree->at("workspace").at("id"), "team1");
  EXPECT_EQ(core->workspaces.current_id(), "team1");
  EXPECT_EQ(kv_string(core->store, "active_ws"), "team1");
  // A total of one shows that the successful switch pulled and the three refusals did not.
  EXPECT_EQ(cloud->pulls, 1);
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"workspace", "tree"}));

  // A tablet screen switches only itself.
  ScreenContext tablet{"s1", "Pad", "pad1"};
  auto back = call_raw("ws.switch", R"({"id":"personal"})", tablet);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(core->workspaces.current_id(), "team1");
  EXPECT_EQ(kv_string(core->store, "active_ws#screen:pad1"), "personal");
  EXPECT_EQ(screen_workspace(*core, std::string("pad1")), "personal");

  // Signed out, a team workspace cannot be shown.
  ASSERT_TRUE(secret_delete(core->store, "account"));
  EXPECT_EQ(failure("ws.switch", R"({"id":"team1"})"),
            "signed_out: Sign in to your Solvance account first");
}
