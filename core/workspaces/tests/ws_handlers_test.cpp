/*
 * Tests the workspace handlers from the outside: calls go in by method name with JSON text, and
 * the checks read the answers, the emitted events and the rows of the store. The fixture's helpers
 * make environments, tunnels and connections through the same handlers and pass on the ids these
 * answer with, so most tests build on real saved state. The removal test instead writes its rows
 * with SQL, to fill many tables for two workspaces. The last test starts many saves at once and
 * compares the record in memory with the stored one.
 */
#include "core/agent/chat_folder.hpp"
#include "core/store/records.hpp"
#include "core/tests/core_fixture.hpp"
#include "core/workspaces/removal.hpp"
#include "core/workspaces/saved_objects.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <algorithm>
#include <fstream>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

// Names and ids are pasted into the JSON text unescaped, so the helpers need values without quotes
// or backslashes.
struct WorkspaceHandlers : test::CoreFixture {
  // The expected messages are the English ones, so the language is set before each test body runs.
  WorkspaceHandlers() { set_language_english(true); }

  // A refused call marks the test as failed but does not stop it. The null returned then makes a
  // following `.at("id")` throw, which ends the test at that point.
  json::value ok(std::string method, std::string params = "{}") {
    auto answer = call_raw(method, std::move(params));
    if (!answer) {
      ADD_FAILURE() << method << ": " << answer.error().message;
      return nullptr;
    }
    return *answer;
  }
  // Gives "ok" on success, so a table of cases can hold refusals and accepted input side by side.
  std::string failure(std::string method, std::string params) {
    auto answer = call_raw(method, std::move(params));
    return answer ? "ok" : answer.error().message;
  }
  std::string make_env(std::string name) {
    return std::string(
        ok("env.save", R"({"env":{"name":")" + name + R"("}})").at("id").as_string());
  }
  std::string make_tunnel(const std::string& env, const std::string& name) {
    return std::string(ok("tunnel.save", R"({"tunnel":{"envId":")" + env + R"(","name":")" + name +
                                             R"(","host":"bastion","user":"u"},)"
                                             R"("secrets":{"password":"tunnel-pw"}})")
                           .at("id")
                           .as_string());
  }
  // Without a tunnel the "tunnelId" key is left out altogether instead of being sent as an empty
  // text. The read password is fixed, and a later test opens the connection to find it again.
  std::string make_conn(const std::string& env, const std::string& name,
                        const std::string& tunnel = "") {
    std::string params = R"({"conn":{"envId":")" + env + R"(","name":")" + name +
                         R"(","kind":"postgres","host":"db","port":5432)";
    if (!tunnel.empty()) {
      params += R"(,"tunnelId":")" + tunnel + R"(")";
    }
    params += R"(},"secrets":{"readPassword":"read-pw"}})";
    return std::string(ok("conn.save", params).at("id").as_string());
  }
  // Reads the first column only, so queries that need several columns join them into one text, and
  // number columns are cast to TEXT.
  std::vector<std::string> texts(const std::string& sql) {
    return core->store.query(sql, [](const sqlite::Statement& row) { return row.column_text(0); })
        .value();
  }
};

} // namespace

TEST_F(WorkspaceHandlers, AFreshStoreShowsThisComputer) {
  EXPECT_EQ(to_json_text(ok("tree.get")),
            R"({"workspace":{"id":"personal","name":"This computer","kind":"personal",)"
            R"("scope":"computer","role":"Admin","isAdmin":true,"memberCount":1,)"
            R"("auditOn":false,"canExport":true,"teamId":null,"teamName":null},"envs":[]})");
  // Nothing is saved between the two calls. The name follows the language because
  // workspace_display_name picks it each time it is asked.
  set_language_english(false);
  EXPECT_EQ(ok("tree.get").at("workspace").at("name"), "这台电脑");
  EXPECT_EQ(to_json_text(ok("team.settings")),
            R"({"audit":false,"retentionDays":90,"maxRows":10000,"maxExport":100000})");
  // The first load wrote the Personal row.
  EXPECT_EQ(texts("SELECT id FROM workspaces"), std::vector<std::string>{"personal"});
}

TEST_F(WorkspaceHandlers, WithoutAnAccountEverythingIsManagedAndShown) {
  std::string dev = make_env("dev");
  std::string prod = std::string(
      ok("env.save", R"({"env":{"name":"prod","protected":true}})").at("id").as_string());
  // Puts prod before dev, the reverse of the order they were made in. This is why the tree below
  // has prod at index 0 and dev with "order":1.
  EXPECT_EQ(to_json_text(ok("env.reorder", R"({"ids":[")" + prod + R"(",")" + dev + R"("]})")),
            "{}");
  std::string tunnel = make_tunnel(dev, "jump");
  std::string conn = make_conn(dev, "orders", tunnel);
  // A change without secrets keeps them; clearing the fingerprint drops the local pin.
  ASSERT_TRUE(pin_put(core->store, "cert", conn, "AB:CD"));
  // Sending the id makes this an update of the same connection. The name and port change to
  // "orders-2" and 5433, and the tree below must show both.
  ok("conn.save", R"({"conn":{"envId":")" + dev + R"(","id":")" + conn + R"(","tunnelId":")" +
                      tunnel +
                      R"(","name":"orders-2","kind":"postgres","host":"db","port":5433,)"
                      R"("pinnedCert":null}})");
  EXPECT_EQ(open_connection(*core, RequestScope{}, conn).value().body.read_password, "read-pw");
  EXPECT_FALSE(pin_get(core->store, "cert", conn));

  json::value tree = ok("tree.get");
  json::array& envs = tree.at("envs").as_array();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].at("name"), "prod");
  // Compares the whole text, so the order of the keys and the filled-in defaults count too: the
  // tunnel was saved without a port and shows 22, the connection without a TLS mode and shows
  // "prefer".
  EXPECT_EQ(to_json_text(envs[1]),
            R"({"id":")" + dev +
                R"(","name":"dev","protected":false,"requireTls":false,"aiPolicy":"full",)"
                R"("order":1,"access":"write","tunnels":[{"id":")" +
                tunnel + R"(","envId":")" + dev +
                R"(","name":"jump","host":"bastion","port":22,"user":"u","auth":"password",)"
                R"("hasSecret":true,"hostKey":null,"mine":true,"owner":null,"share":null,)"
                R"("sharedWithMe":null,"access":"write"}],"connections":[{"id":")" +
                conn + R"(","envId":")" + dev +
                R"(","name":"orders-2","kind":"postgres","host":"db","port":5433,)"
                R"("database":null,"tunnelId":")" +
                tunnel +
                R"(","tls":"prefer","options":{},"readUser":null,"writeUser":null,)"
                R"("hasReadPassword":true,"hasWritePassword":false,"softReadOnly":false,)"
                R"("pinnedCert":null,"heldPin":null,"hasEsApiKey":false,"mine":true,"owner":null,"share":null,)"
                R"("sharedWithMe":null,"access":"write"}],"pending":[]})");
  auto names = sink->names();
  // Six changes have been made by now: two environment saves, a reorder, a tunnel save and two
  // connection saves. The check asks only for a minimum, so extra "tree" events do no harm.
  EXPECT_GE(std::count(names.begin(), names.end(), "tree"), 5);

  // The connection has to go first, because a tunnel that a connection still uses is refused.
  EXPECT_EQ(to_json_text(ok("conn.delete", R"({"id":")" + conn + R"("})")), "{}");
  EXPECT_EQ(to_json_text(ok("tunnel.delete", R"({"id":")" + tunnel + R"("})")), "{}");
  EXPECT_EQ(to_json_text(ok("tree.get").at("envs").at(1).at("connections")), "[]");
  // Deleting keeps the rows and marks them: one for the connection, one for the tunnel.
  EXPECT_EQ(texts("SELECT CAST(deleted AS TEXT) FROM objects"),
            (std::vector<std::string>{"1", "1"}));
}

TEST_F(WorkspaceHandlers, EnvSaveRefusesAndOrders) {
  struct Case {
    std::string env;
    std::string outcome;
  };
  make_env("test");
  // The cases run in order against a store that already holds "test". " test " is trimmed and then
  // clashes with it, while "Test" differs in case, is accepted and stays as a second environment,
  // which counts for the orders below.
  const std::vector<Case> cases = {
      {R"({"name":"  "})", "The environment needs a name"},
      {R"({"name":" test "})", "An environment with this name already exists"},
      {R"({"name":"x","aiPolicy":"Full"})", "Unknown AI policy"},
      {R"({"name":"Test"})", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure("env.save", R"({"env":)" + c.env + "}"), c.outcome) << c.env;
  }
  json::value prod = ok("env.save", R"({"env":{"name":"prod","protected":true}})");
  // A protected environment saved without a policy gets "schema", while the unprotected dev in the
  // test above shows "full". A policy that is sent wins over this default, as the next save shows.
  EXPECT_EQ(prod.at("aiPolicy"), "schema");
  // prod is the third environment stored, after "test" and "Test".
  EXPECT_EQ(prod.at("order"), 3);
  EXPECT_EQ(
      ok("env.save", R"({"env":{"name":"p2","protected":true,"aiPolicy":"full"}})").at("aiPolicy"),
      "full");
  // Moves prod to 7, leaving a gap. The next new environment must get 7 + 1 = 8, one past the
  // highest order; counting the environments would give 5 instead.
  ok("env.save", R"({"env":{"id":")" + std::string(prod.at("id").as_string()) +
                     R"(","name":"prod","order":7}})");
  json::value next = ok("env.save", R"({"env":{"id":"unknown","name":"next"}})");
  EXPECT_EQ(next.at("order"), 8);
  // An id that matches no environment is not adopted: the save makes a new environment under an id
  // of its own.
  EXPECT_NE(next.at("id"), "unknown");
  EXPECT_EQ(to_json_text(next).substr(to_json_text(next).find("\"access\"")),
            R"("access":"write","tunnels":[],"connections":[]})");
  // Each new environment holds its read and write key from the start.
  EXPECT_EQ(texts("SELECT slot || ':' || epoch FROM keys WHERE env_id = '" +
                  std::string(next.at("id").as_string()) + "' ORDER BY slot"),
            (std::vector<std::string>{"read:1", "write:1"}));
}

TEST_F(WorkspaceHandlers, ConnSaveRefusalsAndSecrets) {
  std::string env = make_env("dev");
  // Wraps the given fields in a connection of the test's environment, so each case lists only what
  // matters to it.
  auto save = [&](std::string fields, std::string secrets = "{}") {
    return failure("conn.save", R"({"conn":{"envId":")" + env + R"(",)" + fields +
                                    "},\"secrets\":" + secrets + "}");
  };
  struct Case {
    std::string fields;
    std::string outcome;
  };
  // A port has to be a JSON integer from 1 to 65535: 0, 65536, -1, 5432.5 and the text "5432" all
  // fail. The kind is matched with its case, so "MYSQL" is unknown, and that row has no host
  // either, which shows that the kind is checked before the host.
  const std::vector<Case> cases = {
      {R"("name":"a","kind":"oracle","host":"h","port":1)", "Unknown database type"},
      {R"("name":"a","kind":"MYSQL","port":1)", "Unknown database type"},
      {R"("name":"a","host":"h","port":0)", "Invalid port"},
      {R"("name":"a","host":"h","port":65536)", "Invalid port"},
      {R"("name":"a","host":"h","port":-1)", "Invalid port"},
      {R"("name":"a","host":"h","port":5432.5)", "Invalid port"},
      {R"("name":"a","host":"h","port":"5432")", "Invalid port"},
      {R"("name":" ","host":"h","port":1)", "The connection needs a name"},
      {R"("name":"a","host":" ","port":1)", "Host is required"},
      {R"("name":"a","host":"h","port":1,"tls":"sometimes")", "Unknown TLS mode"},
      {R"("id":"../etc","name":"a","host":"h","port":1)", "Invalid id"},
      {R"("name":"a","host":"h","port":1,"tunnelId":"nope")", "Tunnel not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save(c.fields), c.outcome) << c.fields;
  }
  EXPECT_EQ(failure("conn.save", R"({"conn":{"name":"a"}})"), "Missing environment");

  // Only a write account is sent, with no read account and no kind. The options mix plain names
  // with secret-looking ones in several spellings: "apiKey", "clientSecret", "key_passphrase" and
  // "Auth-Token".
  json::value node = ok("conn.save", R"({"conn":{"envId":")" + env +
                                         R"(","name":" main ","host":"h","port":3306,)"
                                         R"("writeUser":"admin","options":{"apiKey":"k1",)"
                                         R"("sslmode":"x","clientSecret":"s",)"
                                         R"("ssl":{"ca":"c","key_passphrase":"p",)"
                                         R"("hosts":[{"h":1,"Auth-Token":"t"}]}}},)"
                                         R"("secrets":{"writePassword":"hunter2-write"}})");
  EXPECT_EQ(node.at("name"), "main");
  EXPECT_EQ(node.at("kind"), "mysql");
  // With only the write account to read with, the connection is marked as read-only by software.
  EXPECT_EQ(node.at("softReadOnly"), true);
  EXPECT_EQ(node.at("readUser"), nullptr);
  EXPECT_EQ(node.at("writeUser"), "admin");
  EXPECT_EQ(node.at("hasWritePassword"), true);
  EXPECT_EQ(node.at("hasReadPassword"), false);
  // Secret-looking names are hidden at every depth, in lists too.
  EXPECT_EQ(node.at("options"),
            json::parse(R"({"sslmode":"x","ssl":{"ca":"c","hosts":[{"h":1}]}})"));
  std::string reply = to_json_text(node);
  // Searches for the start of the password only, so a shortened copy of it would be found as well.
  EXPECT_EQ(reply.find("hunter2"), std::string::npos) << reply;

  // The read account derived from the write account opens for the owner.
  auto resolved = open_connection(*core, RequestScope{}, std::string(node.at("id").as_string()));
  ASSERT_TRUE(resolved);
  // The reply says there is no read password of its own, yet opening the connection yields the
  // write password for reading.
  EXPECT_EQ(resolved->body.read_password, "hunter2-write");

  // Looks through the columns beside the sealed bodies. The coalesce calls are needed because in
  // SQL joining NULL to a text gives NULL, and one empty column would then hide the rest of its
  // row from the search.
  for (const char* sql :
       {"SELECT ws || id || env_id || type || coalesce(updated_by, '') || coalesce(meta, '') FROM "
        "objects",
        "SELECT data FROM envs", "SELECT data FROM workspaces", "SELECT k || v FROM kv"}) {
    for (const std::string& row : texts(sql)) {
      EXPECT_EQ(row.find("hunter2"), std::string::npos) << sql;
    }
  }
  // Events reach the screens, so they are searched in the same way as the rows.
  for (const std::string& event : sink->seen()) {
    EXPECT_EQ(event.find("hunter2"), std::string::npos) << event;
  }
}

// Saving a connection under a tunnel's id must fail and leave the tunnel's row as the only one.
// Otherwise the tunnel would be lost under a body of another type.
TEST_F(WorkspaceHandlers, AnIdOfAnotherKindIsNotOverwritten) {
  std::string env = make_env("dev");
  std::string tunnel = make_tunnel(env, "jump");
  EXPECT_EQ(failure("conn.save", R"({"conn":{"envId":")" + env + R"(","id":")" + tunnel +
                                     R"(","name":"c","host":"h","port":1}})"),
            "This id already belongs to another kind of object");
  EXPECT_EQ(texts("SELECT type FROM objects"), std::vector<std::string>{"tunnel"});
}

// The refusal names the connections that hold the tunnel, so the user knows what to change. The
// wording goes from "it" to "them" when a second connection joins.
TEST_F(WorkspaceHandlers, ATunnelInUseIsNotDeleted) {
  std::string env = make_env("dev");
  std::string tunnel = make_tunnel(env, "jump");
  make_conn(env, "orders", tunnel);
  EXPECT_EQ(failure("tunnel.delete", R"({"id":")" + tunnel + R"("})"),
            "Still used by orders: switch it to Direct or another tunnel first");
  make_conn(env, "billing", tunnel);
  EXPECT_EQ(failure("tunnel.delete", R"({"id":")" + tunnel + R"("})"),
            "Still used by orders, billing: switch them to Direct or another tunnel first");
  EXPECT_EQ(failure("tunnel.delete", R"({})"), "missing id");
}

TEST_F(WorkspaceHandlers, MovingAConnectionTakesItsOwnTunnel) {
  std::string dev = make_env("dev");
  std::string prod = std::string(
      ok("env.save", R"({"env":{"name":"prod","protected":true}})").at("id").as_string());
  std::string tunnel = make_tunnel(dev, "jump");
  std::string conn = make_conn(dev, "orders", tunnel);
  // Left without its closing brace, so the dry run can add a field and the real move can just
  // close it.
  std::string move = R"({"id":")" + conn + R"(","envId":")" + prod + R"(")";
  json::value dry = ok("obj.move", move + R"(,"dryRun":true})");
  EXPECT_EQ(to_json_text(dry),
            R"({"moves":[{"id":")" + conn + R"(","type":"connection","name":"orders"},)" +
                R"({"id":")" + tunnel + R"(","type":"tunnel","name":"jump"}],)" +
                R"("from":"dev","fromProtected":false,"to":"prod","toProtected":true})");
  // Nothing moved in the dry run.
  EXPECT_EQ(texts("SELECT DISTINCT env_id FROM objects"), std::vector<std::string>{dev});

  // The same request without "dryRun". Its list of moves must match the preview, since that is
  // what a user agrees to.
  json::value moved = ok("obj.move", move + "}");
  EXPECT_EQ(to_json_text(moved.at("moves")), to_json_text(dry.at("moves")));
  EXPECT_EQ(texts("SELECT DISTINCT env_id FROM objects"), std::vector<std::string>{prod});
  // Re-sealed under the target's keys, the bodies still open.
  json::value tree = ok("tree.get");
  json::array& envs = tree.at("envs").as_array();
  ASSERT_EQ(envs.size(), 2u);
  // prod was made second and so stands at index 1. The connection and the tunnel must both have
  // arrived there, and "hasSecret" shows that the tunnel's password came along.
  EXPECT_EQ(envs[1].at("connections").as_array().size(), 1u);
  EXPECT_EQ(envs[1].at("tunnels").as_array().at(0).at("hasSecret"), true);
  // A target that does not exist is answered as missing access, not as a missing environment.
  EXPECT_EQ(failure("obj.move", R"({"id":")" + conn + R"(","envId":"nowhere"})"),
            "You have no access to this environment");
}

// Deleting the environment marks its connection as deleted too, though its row stays in the store.
// A second delete finds no environment any more.
TEST_F(WorkspaceHandlers, EnvDeleteHidesItsObjects) {
  std::string env = make_env("dev");
  make_conn(env, "orders");
  ok("env.delete", R"({"id":")" + env + R"("})");
  EXPECT_EQ(ok("tree.get").at("envs").as_array().size(), 0u);
  EXPECT_EQ(texts("SELECT CAST(deleted AS TEXT) FROM objects"), std::vector<std::string>{"1"});
  EXPECT_EQ(failure("env.delete", R"({"id":")" + env + R"("})"), "Environment not found");
}

TEST_F(WorkspaceHandlers, RemovalLeavesNoRowsOfTheWorkspace) {
  auto& store = core->store;
  // "t1" is the beginning of "t10", so a removal that matched by prefix would take rows of both
  // and fail the checks below.
  for (std::string ws : {"t1", "t10"}) {
    ASSERT_TRUE(store.execute("INSERT INTO workspaces (id, team, data) VALUES (?, 1, '{}')", ws));
    ASSERT_TRUE(store.execute("INSERT INTO envs (ws, id, data) VALUES (?, 'e', '{}')", ws));
    ASSERT_TRUE(store.execute(
        "INSERT INTO objects (ws, id, env_id, type, epoch) VALUES (?, 'o', 'e', 'tunnel', 1)", ws));
    ASSERT_TRUE(store.execute(
        "INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES (?, 'o', 'read', 1, 'x')", ws));
    ASSERT_TRUE(store.execute("INSERT INTO audit_outbox (id, ws, data) VALUES (?, ?, '{}')",
                              "a-" + ws, ws));
    ASSERT_TRUE(store.execute("INSERT INTO history (id, ws) VALUES (?, ?)", "h-" + ws, ws));
    ASSERT_TRUE(store.execute("INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES "
                              "(?, 'c', ?, '{}')",
                              "g-" + ws, ws));
    // A token row names its workspace only inside its JSON data, not in a column, so the removal
    // has to look in there.
    ASSERT_TRUE(store.execute("INSERT INTO mcp_tokens (id, hash, data) VALUES (?, ?, ?)", "k-" + ws,
                              "h-" + ws, R"({"workspaceId":")" + ws + R"("})"));
    // The workspace id sits inside the chat's tab id. A pattern such as "ask:t1%" would also catch
    // "ask:t10:1"; the colon after the id is what tells the two apart.
    ASSERT_TRUE(
        store.execute("INSERT INTO chats (tab_id, data) VALUES (?, '[]')", "ask:" + ws + ":1"));
    ASSERT_TRUE(kv_set_string(store, "policy:" + ws, "p"));
  }
  // Tab sets of the window and a tablet screen, holding ids that must not reach outside their
  // own folders.
  ASSERT_TRUE(store.execute("INSERT INTO tabs (ws, data) VALUES ('t1', ?), ('t1#screen:s', ?)",
                            R"({"tabs":[{"id":"tab-a"},{"id":".."},{"id":""}]})",
                            R"({"tabs":[{"id":"."}]})"));
  // This chat's id does not mention a workspace. It can be tied to t1 only through the tab set
  // stored above, so the tabs must be read before their rows are deleted.
  ASSERT_TRUE(store.execute("INSERT INTO chats (tab_id, data) VALUES ('tab-a', '[]')"));
  auto folder = chat_folder(core->data_dir, "tab-a");
  ASSERT_TRUE(folder);
  std::filesystem::create_directories(*folder);
  // Stands directly in the data folder. It would be lost if one of the odd tab ids led a folder
  // deletion up to there.
  std::ofstream(core->data_dir / "keep.txt") << "x";
  // Asks the registry for t1 before the removal, so the last check covers a workspace that has
  // been in use.
  core->workspaces.record("t1");

  ASSERT_TRUE(remove_workspace(*core, "t1"));

  EXPECT_TRUE(texts("SELECT id FROM workspaces WHERE id = 't1'").empty());
  EXPECT_TRUE(texts("SELECT ws FROM envs WHERE ws = 't1'").empty());
  EXPECT_TRUE(texts("SELECT ws FROM objects WHERE ws = 't1'").empty());
  EXPECT_TRUE(texts("SELECT ws FROM keys WHERE ws = 't1'").empty());
  EXPECT_TRUE(texts("SELECT ws FROM audit_outbox WHERE ws = 't1'").empty());
  EXPECT_TRUE(texts("SELECT ws FROM history WHERE ws = 't1'").empty());
  EXPECT_TRUE(texts("SELECT ws_id FROM mcp_grants WHERE ws_id = 't1'").empty());
  EXPECT_TRUE(texts("SELECT id FROM mcp_tokens WHERE id = 'k-t1'").empty());
  // Both chats of t1 are gone, the one named after the workspace and the one found through its
  // tab.
  EXPECT_EQ(texts("SELECT tab_id FROM chats"), std::vector<std::string>{"ask:t10:1"});
  EXPECT_TRUE(texts("SELECT ws FROM tabs").empty());
  EXPECT_TRUE(texts("SELECT k FROM kv WHERE k = 'policy:t1'").empty());
  // The other workspace, whose id only starts the same, keeps all of its rows.
  for (const char* table : {"envs", "objects", "keys", "audit_outbox", "history"}) {
    EXPECT_EQ(texts("SELECT ws FROM " + std::string(table)), std::vector<std::string>{"t10"})
        << table;
  }
  EXPECT_EQ(kv_string(store, "policy:t10"), "p");
  // Only tab-a's own folder may go. Joined to a path, "" and "." stand for the folder itself and
  // ".." for its parent, so the agent folder and keep.txt must still be there.
  EXPECT_FALSE(std::filesystem::exists(*folder));
  EXPECT_TRUE(std::filesystem::exists(core->data_dir / "agent"));
  EXPECT_TRUE(std::filesystem::exists(core->data_dir / "keep.txt"));
  EXPECT_FALSE(core->workspaces.find("t1"));
}

// All 24 saves are started before the first is waited for, so they can overlap. Each changes the
// same workspace, and a reload that finished late with older data could drop a connection from the
// record.
TEST_F(WorkspaceHandlers, ConcurrentSavesLeaveTheRecordAsStored) {
  const std::string env = make_env("dev");
  std::vector<std::future<RpcResult>> saves;
  for (int i = 0; i < 24; ++i) {
    saves.push_back(start("conn.save", R"({"conn":{"envId":")" + env + R"(","name":"c)" +
                                           std::to_string(i) +
                                           R"(","kind":"postgres","host":"db","port":5432}})"));
  }
  for (auto& save : saves) {
    ASSERT_TRUE(save.get());
  }
  // Whatever order the reloads ran in, the last one held everything saved.
  auto held = current_workspace(*core, RequestScope{});
  EXPECT_GE(held->objects.size(), 24u);
  // Compares with a fresh load from the store, so a connection that was stored but is missing from
  // the record in memory shows up as a difference.
  EXPECT_EQ(held->objects.size(), load_workspace(*core, held->id)->objects.size());
}
