// One team's life across three computers of three people (three data folders and accounts)
// against the cloud stand-in: Alice makes the team, Bob and Carol join through the code both
// screens show, Alice changes Bob's role, Carol leaves and the team key moves on to a new epoch
// for those who stay, Alice shares a connection with Bob and takes it back, and once Alice
// removes Bob his computer loses the workspace.
#include "core/teams/tests/team_run_fixture.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <set>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

TEST_F(TeamRunFixture, AJoinStandsOnTheCodeShownWhenTheCloudListsOnlyOpenInvitations) {
  // Once Alice's computer confirmed the code the cloud drops the invitation from Bob's list: his
  // computer confirms from the code it showed, and his pulls meanwhile ask for no device pairing.
  cloud->list_waiting_invites_only(true);
  auto bob = computer_of("bob", "bob@x.io");
  (void)join(*bob, "bob@x.io", role("Dev", "{}"), [&] {
    EXPECT_EQ(result_of(bob->call("team.invites")), json::array{});
    (void)result_of(bob->call("ws.list"));
    (void)result_of(bob->call("ws.switch", R"({"id":")" + id + R"("})"));
    EXPECT_TRUE(cloud->requests_of("POST /v1/workspaces/" + id + "/devices/pair").empty());
  });
}

TEST_F(TeamRunFixture, CreateJoinChangeARoleRotateShareAndRemove) {
  add_environment("e1", "Prod");
  const std::string dev = role("Dev", "{}");
  const std::string lead = role("Lead", R"({"e1":"read"})");
  auto bob = computer_of("bob", "bob@x.io");

  // Not invited yet: the cloud keeps the workspace from Bob.
  CloudRequest peek{"GET", "/v1/workspaces/" + id + "/sync?since=0", std::nullopt};
  auto peeked = boost::asio::co_spawn(bob->pool, cloud_call_json(bob->core, RequestScope{}, peek),
                                      boost::asio::use_future)
                    .get();
  ASSERT_FALSE(peeked);
  EXPECT_EQ(peeked.error().code, "forbidden");

  const std::string bob_member = join(*bob, "bob@x.io", dev);
  const std::string bob_device = device_id(*bob->core);
  EXPECT_EQ(key_max_epoch(*bob->core, id, "", "master").value(), std::nullopt);
  // The confirmation attested Bob's device for the team's other computers and made it part of
  // the devices whose leaving replaces the team key.
  const auto attests = bodies("PUT /v1/workspaces/" + id + "/attests");
  ASSERT_FALSE(attests.empty());
  EXPECT_TRUE(attests.back().at("attests").as_object().contains(bob_device));
  EXPECT_EQ(kv_value(core->store, "devices:" + id)->at(bob_device), json::value(bob_member));

  // A new role for Bob reaches his computer with its next pull.
  EXPECT_EQ(result_of(call("team.setRole", R"({"memberId":")" + bob_member + R"(","roleId":")" +
                                               lead + R"("})"))
                .at("roleId"),
            json::value(lead));
  (void)result_of(bob->call("sync.now"));
  EXPECT_EQ(current_workspace(*bob->core, RequestScope{})->me.role_id, lead);

  // Carol joins and leaves: her computer drops its copy, and Alice's next pull replaces the
  // team key once, for Alice's and Bob's devices only.
  auto carol = computer_of("carol", "carol@x.io");
  (void)join(*carol, "carol@x.io", dev);
  EXPECT_TRUE(team_rotations().empty());
  EXPECT_EQ(carol->call("team.leave"), R"({"result":{}})");
  EXPECT_NE(carol->core->workspaces.current_id(), id);
  EXPECT_EQ(newest_team_key(*carol->core, id), std::nullopt);
  (void)result_of(call("sync.now"));
  auto rotations = team_rotations();
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].at("team"), 2);
  EXPECT_EQ(granted_devices(rotations[0].at("grants")),
            (std::set<std::string>{device_id(*core), bob_device}));
  EXPECT_EQ(newest_team_key(*core, id), std::optional<std::int64_t>(2));
  (void)result_of(bob->call("sync.now"));
  EXPECT_EQ(newest_team_key(*bob->core, id), std::optional<std::int64_t>(2));

  // Alice shares a connection of hers with Bob, read-only: his tree shows it, opened with the
  // read key his device received. Shared with nobody again, it gets new keys he does not
  // receive and leaves his tree.
  const std::string conn(result_of(call("conn.save", R"({"conn":{"envId":"e1","name":"orders",)"
                                                     R"("kind":"postgres","host":"db","port":5432}})"))
                             .at("id")
                             .as_string());
  const std::string share = R"({"id":")" + conn + R"(","members":)";
  (void)result_of(call("conn.share", share + R"({")" + bob_member + R"(":"read"}})"));
  (void)result_of(bob->call("sync.now"));
  const json::value shared = connection_in(result_of(bob->call("tree.get")), conn);
  ASSERT_TRUE(shared.is_object());
  EXPECT_EQ(shared.at("name"), "orders");
  EXPECT_EQ(load_key(*bob->core, id, conn, "read", 1), load_key(*core, id, conn, "read", 1));
  EXPECT_FALSE(load_key(*bob->core, id, conn, "write", 1));
  EXPECT_EQ(result_of(call("conn.share", share + "{}}")).at("rotated"), true);
  (void)result_of(bob->call("sync.now"));
  EXPECT_EQ(connection_in(result_of(bob->call("tree.get")), conn), nullptr);
  EXPECT_FALSE(load_key(*bob->core, id, conn, "read", 2));

  // Alice removes Bob: the team key moves on without him (the pull that follows the removal
  // finds his device gone, then the removal replaces the key once more), and his computer's
  // next pull finds the workspace gone, removes it and says so.
  const auto removed = result_of(call("team.remove", R"({"memberId":")" + bob_member + R"("})"));
  EXPECT_EQ(removed.at("newRecoveryCode"), nullptr);
  rotations = team_rotations();
  ASSERT_GT(rotations.size(), 1u);
  for (std::size_t i = 1; i < rotations.size(); ++i) {
    EXPECT_EQ(rotations[i].at("team"), json::value(static_cast<std::int64_t>(i) + 2));
    EXPECT_EQ(granted_devices(rotations[i].at("grants")), std::set<std::string>{device_id(*core)});
  }
  EXPECT_EQ(newest_team_key(*core, id), rotations.back().at("team").as_int64());
  EXPECT_EQ(json::parse(bob->call("sync.now")).at("error").at("code"), "forbidden");
  EXPECT_NE(bob->core->workspaces.current_id(), id);
  EXPECT_EQ(newest_team_key(*bob->core, id), std::nullopt);
  const auto seen = bob->sink->seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      R"(toast {"level":"warn","text":"You're no longer in this team workspace"})"),
            seen.end());
  const json::value listed_now = result_of(bob->call("ws.list"));
  for (const auto& listed : listed_now.as_array()) {
    EXPECT_NE(listed.at("id"), json::value(id));
  }
}

} // namespace
} // namespace lanternix::core::test
