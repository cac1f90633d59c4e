// The site's team service against the cloud stand-in: listing the account's cloud teams, linking
// a team workspace to an existing or a new cloud team (with fresh team addresses after a taken
// one), and the refusals on the way.
#include "base/json_text.hpp"
#include "core/store/secrets.hpp"
#include "core/teams/team/svteams.hpp"
#include "core/teams/tests/account_fixture.hpp"

#include <boost/json/parse.hpp>
#include <regex>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Exercises listing the account's cloud teams and linking workspace w1 to one of them, from the
// document below, in which w1 has no cloud team and u1 is its Admin. Linking needs w1 to be the
// active workspace, so those tests switch to it first. The request counts matter as much as the
// answers: a refused link must send neither the request that makes a team nor the one that links
// it. Taken team addresses are played by making the creation request fail a set number of times.
json::object unlinked_doc() {
  return json::parse(R"({
    "version": 3,
    "workspace": {"name": "Ops", "settings": {"audit": false, "retentionDays": 30,
                  "maxRows": 500, "maxExport": 1000}},
    "me": {"memberId": "m1", "roleId": "admin", "isAdmin": true},
    "roles": [{"id": "admin", "name": "Admin", "builtin": true, "export": true, "access": {},
               "version": 1}],
    "members": [{"id": "m1", "userId": "u1", "email": "u1@example.com", "roleId": "admin",
                 "status": "active", "devices": []}],
    "envs": [], "objects": []
  })").as_object();
}

// The three site teams cover the cases for u1: owner of one, plain member of another, and absent
// from the third. The member's team has no name or slug, to show how missing fields are listed.
struct CloudTeamsFixture : AccountFixture {
  CloudTeamsFixture() {
    set_language_english(true);
    sign_in_as("u1");
    cloud->set_sync_document("w1", unlinked_doc());
    cloud->add_site_team(json::parse(R"({"id":"t-own","name":"Own","slug":"own-1",
        "members":[{"userId":"u1","role":"owner"}]})").as_object());
    cloud->add_site_team(json::parse(R"({"id":"t-member","members":[{"userId":"u1","role":"member"}]})")
                             .as_object());
    cloud->add_site_team(json::parse(R"({"id":"t-other","name":"Other",
        "members":[{"userId":"u2","role":"owner"}]})").as_object());
  }
  // "code: message", or the whole answer when it is no error.
  std::string error_of(const std::string& answer) {
    const auto parsed = json::parse(answer);
    if (!parsed.as_object().contains("error")) {
      return answer;
    }
    const auto& error = parsed.at("error");
    return std::string(error.at("code").as_string()) + ": " + std::string(error.at("message").as_string());
  }
  std::size_t requests_of(const std::string& route) { return cloud->requests_of(route).size(); }
};

TEST_F(CloudTeamsFixture, ListsTheAccountsTeamsAndNothingWhenSignedOut) {
  const auto listed = json::parse(call("sv.teams")).at("result");
  // Comparing text instead of parsed values also fixes the order of the keys. t-other is missing
  // because u1 is not in it, and t-member comes before t-own although it was added later.
  EXPECT_EQ(base::to_json_text(listed),
            R"({"available":true,"teams":[)"
            R"({"id":"t-member","name":null,"slug":null,"role":"member",)"
            R"("members":[{"userId":"u1","role":"member"}],"canManage":false,"workspaceId":null},)"
            R"({"id":"t-own","name":"Own","slug":"own-1","role":"owner",)"
            R"("members":[{"userId":"u1","role":"owner"}],"canManage":true,"workspaceId":null}]})");

  // The development stand-in account counts as signed out: nothing is asked.
  ASSERT_TRUE(secret_write(core->store, core->vault_key.bytes(), "account",
                           R"({"token":"dev","name":"Dev","email":"dev@x","user_id":"u1"})"));
  // The listing above has already asked the site, so the count is taken here and must not grow.
  const auto before = requests_of("GET /api/teams");
  EXPECT_EQ(call("sv.teams"), R"({"result":{"available":false,"teams":[]}})");
  EXPECT_EQ(requests_of("GET /api/teams"), before);
  EXPECT_FALSE(cloud_signed_in(*core));
}

TEST_F(CloudTeamsFixture, LinkingChecksEveryStepBeforeTheCloudChanges) {
  // Nothing has been switched yet, so the Personal workspace is active and the link is refused
  // although u1 owns the team.
  EXPECT_EQ(error_of(call("team.link", R"({"teamId":"t-own"})")), "forbidden: Only Admins can do this")
      << "the Personal workspace";
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));

  // The cases go from a request without a choice, through a name that is blank once trimmed, to
  // teams the account may not manage or the site does not know.
  const std::pair<const char*, const char*> refusals[] = {
      {"{}", "bad_request: Pick a team, or make a new one"},
      {R"({"newTeam":"   "})", "bad_request: Give the team a name"},
      {R"({"teamId":"t-member"})",
       "forbidden: Only the team's owners and admins can put a Lanternix workspace in it"},
      {R"({"teamId":"t-none"})", "not_found: no such team"}, // the site's own words
  };
  for (const auto& [params, text] : refusals) {
    EXPECT_EQ(error_of(call("team.link", params)), text) << params;
  }
  // Neither changing request was sent in any of these cases, so a refusal leaves no half-made team
  // behind.
  EXPECT_EQ(requests_of("POST /api/teams"), 0u);
  EXPECT_EQ(requests_of("POST /v1/workspaces/w1/team"), 0u);
}

TEST_F(CloudTeamsFixture, ANewTeamGetsFreshAddressesUntilOneIsFree) {
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  // The first two creations are answered with a conflict and the third goes through, which gives
  // the three posts counted below.
  cloud->fail("POST /api/teams", testing::CloudFault{409, R"({"error":"slug_taken"})", {}, 2});

  const auto linked = json::parse(call("team.link", R"({"newTeam":" Data Team! "})"));
  ASSERT_TRUE(linked.as_object().contains("result")) << linked;
  EXPECT_EQ(base::to_json_text(linked.at("result")),
            R"({"teamId":"team-1","teamName":"Data Team!","manageUrl":")" + cloud->base_url() +
                R"(/account/teams?team=team-1"})");
  const auto posts = cloud->requests_of("POST /api/teams");
  ASSERT_EQ(posts.size(), 3u);
  // The first attempt sends the trimmed name alone and leaves the address to the site. Only the
  // retries bring a slug of their own, hence the loop starting at 1.
  EXPECT_EQ(posts[0].body, R"({"name":"Data Team!"})");
  for (std::size_t i = 1; i < posts.size(); ++i) {
    EXPECT_TRUE(std::regex_match(std::string(posts[i].json().at("slug").as_string()),
                                 std::regex("data-team-[0-9a-f]{6}")))
        << posts[i].body;
  }
  const auto links = cloud->requests_of("POST /v1/workspaces/w1/team");
  // The link is sent once, after the creation that succeeded, and not for the failed attempts.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].body, R"({"teamId":"team-1"})");
  const auto teams = json::parse(call("sv.teams")).at("result").at("teams").as_array();
  ASSERT_EQ(teams.size(), 3u);
  EXPECT_EQ(teams[2].at("id"), "team-1");
  EXPECT_EQ(teams[2].at("workspaceId"), "w1");
  // The account's other team is not touched: t-own still has no workspace.
  EXPECT_EQ(teams[1].at("workspaceId"), nullptr);

  // u1 may manage t-own, so what stops this call is that w1 is linked by now.
  EXPECT_EQ(error_of(call("team.link", R"({"teamId":"t-own"})")),
            "already_linked: This workspace is already in a Solvance team");
}

TEST_F(CloudTeamsFixture, AFourthTakenAddressIsTheAnswer) {
  (void)call("ws.list");
  ASSERT_TRUE(json::parse(call("ws.switch", R"({"id":"w1"})")).as_object().contains("result"));
  // Four conflicts use up the attempts: one without a slug and three with fresh ones. The site's
  // error is then passed on, its code serving as the message too.
  cloud->fail("POST /api/teams", testing::CloudFault{409, R"({"error":"slug_taken"})", {}, 4});
  EXPECT_EQ(error_of(call("team.link", R"({"newTeam":"Ops"})")), "slug_taken: slug_taken");
  EXPECT_EQ(requests_of("POST /api/teams"), 4u);
  // Without a created team there is no id to link, so w1 stays as it was.
  EXPECT_EQ(requests_of("POST /v1/workspaces/w1/team"), 0u);
}

TEST(TeamSlug, KeepsLettersAndDigitsWithSingleHyphens) {
  // Each run of other characters becomes one hyphen and none is left at the ends, so "  Ops  2 "
  // gives "ops-2". A single letter, or a name without Latin letters or digits, falls back to
  // "team". The 30-letter name is cut to 22 characters.
  const std::pair<const char*, const char*> cases[] = {
      {"Data Team!", "data-team"}, {"A--B", "a-b"},    {"x", "team"},
      {"!!", "team"},              {"数据组", "team"}, {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrstuv"},
      {"  Ops  2 ", "ops-2"},
  };
  for (const auto& [name, base] : cases) {
    const std::string slug = fresh_team_slug(name);
    EXPECT_TRUE(std::regex_match(slug, std::regex(std::string(base) + "-[0-9a-f]{6}"))) << name << " " << slug;
  }
  // The same name must give different slugs, since a retry with an unchanged one would be refused
  // again. Six hex digits allow 16,777,216 endings, so equal ones are very unlikely if evenly
  // drawn.
  EXPECT_NE(fresh_team_slug("Ops"), fresh_team_slug("Ops"));
  EXPECT_TRUE(cloud_team_can_manage(json::value("admin")));
  // The role is compared with its case: "Owner" is not "owner". A missing role, given as null,
  // manages nothing either.
  EXPECT_FALSE(cloud_team_can_manage(json::value("Owner")));
  EXPECT_FALSE(cloud_team_can_manage(json::value(nullptr)));
  // The id goes into a query string, so a space has to be percent-encoded.
  EXPECT_TRUE(cloud_account_teams_url("a b").ends_with("/account/teams?team=a%20b"));
}

} // namespace
} // namespace lanternix::core::test
