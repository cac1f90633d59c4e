// A cloud team's Claude accounts as the signed-in session's token describes the team: its slug
// names the team's Claude Code folder (a folder named from the team's name before is carried
// over once, with what it holds), and its e-mail domains judge the signed-in Claude account.
#include "core/accounts/account_view.hpp"
#include "core/accounts/registry.hpp"
#include "core/accounts/scopes.hpp"
#include "core/store/kv.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/removal.hpp"
#include "core/workspaces/workspace_store.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lanternix::core::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ClaudeTeam : AccountFixture {
  ClaudeTeam() : old_home(std::getenv("HOME") ? std::getenv("HOME") : "") {
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    set_language_english(true);
    sign_in_as("u1");
    // The site's teams as the next ticket carries them.
    cloud->set_teams(
        "u1", json::array{json::object{{"id", "ct1"},
                                       {"name", "Data Team"},
                                       {"slug", "dt"},
                                       {"role", "member"},
                                       {"claudeDomains", json::array{"@Corp.example", 7}}},
                          json::object{{"id", "ct2"}, {"name", "New Team"}, {"slug", "nt"}}});
    core->cloud.timings.freshen_window_ms = 0;
    EXPECT_EQ(call("account.freshen"), R"({"result":{"fetched":true}})");
  }
  ~ClaudeTeam() override { setenv("HOME", old_home.c_str(), 1); }

  // The scope of a team workspace of this account linked to the cloud team.
  AgentScope scope_of(const std::string& workspace_id, const std::string& team_id) {
    const json::object data{{"name", "Workspace " + team_id}, {"teamId", team_id}};
    EXPECT_TRUE(core->store.execute("INSERT INTO workspaces (id, team, data, version) "
                                    "VALUES (?, 1, ?, 1)",
                                    workspace_id, json::serialize(data)));
    auto workspace = load_workspace(*core, workspace_id);
    EXPECT_TRUE(workspace);
    return workspace ? agent_scope_of(*core, *workspace) : AgentScope{};
  }

  std::string old_home;
  fs::path home = dir.path() / "home";
};

TEST_F(ClaudeTeam, TheTokensSlugNamesTheFolderAndAnOldFolderIsCarriedOverOnce) {
  // Recorded before the slug was read: the folder word of the team's name, a login inside.
  const fs::path old_folder = home / ".claude-data-team";
  fs::create_directories(old_folder);
  std::ofstream(old_folder / ".credentials.json") << "signed in";
  ASSERT_TRUE(write_accounts_registry(
      home,
      json::object{
          {"version", 1},
          {"teams", json::object{{"ct1", json::object{{"name", "Data Team"},
                                                      {"slug", "data-team"},
                                                      {"configDir", old_folder.string()}}}}}}));
  ASSERT_TRUE(kv_set_value(core->store, claude_login_key(old_folder.string()),
                           json::object{{"loggedIn", true}, {"email", "ann@gmail.com"}}));

  const AgentScope data_team = scope_of("w1", "ct1");
  EXPECT_EQ(data_team.name, "Data Team");
  EXPECT_EQ(data_team.slug, std::optional<std::string>("dt"));
  const fs::path carried = home / ".claude-dt";
  EXPECT_EQ(scope_accounts(*core, data_team).front().config_dir, carried.string());
  EXPECT_FALSE(fs::exists(old_folder));
  EXPECT_EQ(file_text(carried / ".credentials.json"), "signed in");
  const std::string registry = file_text(accounts_registry_path(home));
  EXPECT_EQ(
      json::parse(registry).at("teams").at("ct1"),
      json::parse(R"({"name":"Data Team","slug":"dt","configDir":")" + carried.string() + R"("})"));
  // Once: the next listing changes nothing.
  EXPECT_EQ(scope_accounts(*core, data_team).front().config_dir, carried.string());
  EXPECT_EQ(file_text(accounts_registry_path(home)), registry);

  // A team seen first now gets the slug's folder outright.
  EXPECT_EQ(scope_accounts(*core, scope_of("w2", "ct2")).front().config_dir,
            (home / ".claude-nt").string());

  // The login's cached sign-in went with its folder, and the team's domains judge it.
  const AccountEntry first = scope_accounts(*core, data_team).front();
  const json::object account = claude_account_json(*core, data_team, first);
  EXPECT_EQ(account.at("email"), "ann@gmail.com");
  EXPECT_EQ(account.at("expectedDomains"), json::parse(R"(["@Corp.example"])"));
  EXPECT_EQ(account.at("domainMismatch"), true);
  auto refused = claude_account_for_chat(*core, data_team, first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "claude_domain");
  EXPECT_EQ(refused.error().message,
            "Data Team expects an @Corp.example Claude account — this one is ann@gmail.com");
}

} // namespace
} // namespace lanternix::core::test
