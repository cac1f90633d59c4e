// Computers of a team's people against the cloud stand-in: Alice's computer makes the team
// ("Ops"); each other person's computer has its own data folder and account, joins through the
// code both screens show, and pulls as the people would.
#pragma once

#include "core/store/kv.hpp"
#include "core/teams/account/device_identity.hpp"
#include "core/teams/keys/team_keys.hpp"
#include "core/teams/tests/account_fixture.hpp"
#include "core/workspaces/cloud.hpp"
#include "core/workspaces/sealing.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/json/parse.hpp>
#include <functional>
#include <set>

namespace lanternix::core::test {

namespace json = boost::json;

inline std::optional<std::int64_t> newest_team_key(Core& core, const std::string& workspace_id) {
  return key_max_epoch(core, workspace_id, "", "team").value();
}

// The tree's node of the connection, opened with its read key; null when the tree shows none.
inline json::value connection_in(const json::value& tree, const std::string& connection_id) {
  for (const auto& env : tree.at("envs").as_array()) {
    for (const auto& node : env.at("connections").as_array()) {
      if (node.at("id") == json::value(connection_id)) {
        return node;
      }
    }
  }
  return nullptr;
}

inline std::set<std::string> granted_devices(const json::value& grants) {
  std::set<std::string> devices;
  for (const auto& grant : grants.as_array()) {
    devices.emplace(grant.at("deviceId").as_string());
  }
  return devices;
}

struct TeamRunFixture : AccountFixture {
  QuickInvites quick_invites;

  TeamRunFixture() {
    set_language_english(true);
    sign_in_as("alice");
    id = std::string(
        result_of(call("ws.createTeam", R"({"name":"Ops"})")).at("workspace").at("id").as_string());
  }

  std::unique_ptr<OtherComputer> computer_of(const std::string& user_id, const std::string& email) {
    const auto account = person(user_id, email);
    cloud->add_account(account);
    auto computer = std::make_unique<OtherComputer>(stored_account(account));
    set_language_english(true); // opening a core reads its own language setting
    return computer;
  }
  std::string role(const std::string& name, const std::string& access) {
    const auto saved = result_of(
        call("team.roles.save", R"({"role":{"name":")" + name + R"(","access":)" + access + "}}"));
    return std::string(saved.at("id").as_string());
  }
  json::value pairing_code_here(const std::string& member_id) {
    const json::value members = result_of(call("team.members"));
    for (const auto& member : members.as_array()) {
      if (member.at("id") == json::value(member_id)) {
        return member.at("pairingCode");
      }
    }
    return nullptr;
  }
  std::vector<json::value> bodies(const std::string& route) {
    std::vector<json::value> out;
    for (const auto& request : cloud->requests_of(route)) {
      out.push_back(request.json());
    }
    return out;
  }
  // The rotations of the team key (the same route also rotates connections' keys).
  std::vector<json::value> team_rotations() {
    std::vector<json::value> rotations = bodies("POST /v1/workspaces/" + id + "/rekey");
    std::erase_if(rotations,
                  [](const json::value& body) { return !body.as_object().contains("team"); });
    return rotations;
  }
  // An environment made by another Admin, as this computer's next pull brings it.
  void add_environment(const std::string& env_id, const std::string& name) {
    auto doc = *cloud->sync_document(id);
    doc["envs"].as_array().push_back(
        json::object{{"id", env_id}, {"name", name}, {"order", 0}, {"version", 1}});
    doc["version"] = doc.at("version").as_int64() + 1;
    cloud->set_sync_document(id, doc);
    (void)result_of(call("sync.now"));
  }

  // Invites the person, who accepts on the computer; the code this computer shows is the one
  // their screen shows, and once it is confirmed here and they say so there, their computer
  // holds the team key. Answers the member id. `meanwhile` runs after this computer confirmed the
  // code and before the person's word on theirs.
  std::string join(OtherComputer& joining, const std::string& email, const std::string& role_id,
                   const std::function<void()>& meanwhile = {}) {
    const auto invited = result_of(
        call("team.invite", R"({"email":")" + email + R"(","roleId":")" + role_id + R"("})"));
    const std::string member_id(invited.at("id").as_string());
    const auto invites = result_of(joining.call("team.invites"));
    EXPECT_EQ(invites.as_array().size(), 1u);
    const std::string invite_id(invites.at(0).at("id").as_string());
    (void)result_of(joining.call("team.acceptInvite", R"({"inviteId":")" + invite_id + R"("})"));

    const json::value code = pairing_code_here(member_id);
    EXPECT_TRUE(code.is_string() && code.as_string().size() == 4u) << code;
    EXPECT_EQ(result_of(joining.call("team.invites")).at(0).at("pairingCode"), code);
    const auto joined =
        result_of(call("team.confirmPairing", R"({"memberId":")" + member_id + R"(","code":")" +
                                                  std::string(code.as_string()) + R"("})"));
    EXPECT_EQ(joined.at("status"), "active");
    if (meanwhile) {
      meanwhile();
    }
    EXPECT_EQ(joining.call("team.confirmJoin",
                           R"({"workspaceId":")" + id + R"(","pairingId":")" + invite_id + "\"}"),
              R"({"result":{"joined":true}})");

    (void)result_of(joining.call("ws.list"));
    (void)result_of(joining.call("ws.switch", R"({"id":")" + id + R"("})"));
    EXPECT_EQ(newest_team_key(*joining.core, id), newest_team_key(*core, id));
    return member_id;
  }

  std::string id;
};

} // namespace lanternix::core::test
