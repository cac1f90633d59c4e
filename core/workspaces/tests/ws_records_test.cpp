/*
 * Checks the plain building blocks under the workspace handlers, without a store or a running
 * core: reading and writing record JSON, escaping and shortening text, and checking and making
 * ids. Most tests feed in small literals and compare the exact text or error that comes back, so
 * the order of keys and the wording of errors are part of what is fixed here. Where a limit
 * counts, the inputs sit right on it and one step past it.
 */
#include "base/json_text.hpp"
#include "core/workspaces/bodies.hpp"
#include "core/workspaces/owner_ids.hpp"
#include "core/workspaces/percent.hpp"
#include "core/workspaces/text.hpp"
#include "core/workspaces/workspace.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <gtest/gtest.h>
#include <tuple>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;

namespace {

// Gives "ok" or the reader's error text. The argument must be valid JSON, since json::parse throws
// on anything else before the reader runs.
std::string conn_outcome(const char* text) {
  auto body = conn_body_from_json(json::parse(text));
  return body ? "ok" : body.error();
}

} // namespace

// A null database reads like a missing one, and the unknown key "extra" is skipped: it causes no
// error and does not come back in the written text.
TEST(WorkspaceRecords, ConnBodyDefaultsAndPorts) {
  auto body = conn_body_from_json(json::parse(R"({"name":"n","kind":"postgres","host":"h",)"
                                              R"("port":5432,"database":null,"extra":[1]})"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->tls, "prefer");
  EXPECT_TRUE(body->options.is_null());
  EXPECT_FALSE(body->soft_read_only || body->has_write_password || body->database);
  EXPECT_EQ(to_json_text(conn_body_json(*body)),
            R"({"name":"n","kind":"postgres","host":"h","port":5432,"database":null,)"
            R"("tunnelId":null,"tls":"prefer","options":null,"readUser":null,)"
            R"("readPassword":null,"softReadOnly":false,"writeUser":null,)"
            R"("hasWritePassword":false,"pinnedCert":null,"esApiKey":null})");

  struct Case {
    const char* text;
    std::string outcome;
  };
  // Port 0 passes here although "conn.save" refuses it: the reader only asks for an integer that
  // fits 16 bits, 0 to 65535. 5432.0 fails because it is a floating point number, whole or not.
  const std::vector<Case> cases = {
      {R"({"name":"n","kind":"k","host":"h","port":0})", "ok"},
      {R"({"name":"n","kind":"k","host":"h","port":65535})", "ok"},
      {R"({"name":"n","kind":"k","host":"h","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"name":"n","kind":"k","host":"h","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","kind":"k","host":"h","port":5432.0})",
       "invalid type: floating point `5432`, expected u16"},
      {R"({"name":"n","host":"h"})", "missing field `kind`"},
      {R"({"name":"n","kind":"k","host":null,"port":1})", "invalid type: null, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct ConnBody"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conn_outcome(c.text), c.outcome) << c.text;
  }
}

TEST(WorkspaceRecords, MetaAccessAndRoles) {
  ObjMeta empty;
  EXPECT_EQ(to_json_text(obj_meta_json(empty)),
            R"({"owner":null,"parent":null,"share":null,"shareAll":null,"shares":{},)"
            R"("sealedShares":null,"transferFrom":null,"updatedBy":null})");
  // Needs the reader that takes text: json::parse keeps just the last of two equal keys, so the
  // repeat could not be seen in a parsed value.
  EXPECT_EQ(obj_meta_from_text(R"({"owner":"a","owner":"b"})").error(), "duplicate field `owner`");

  // "zz" is given before "aa" but written after it: the access map comes out sorted by environment
  // id.
  auto role = role_rec_from_json(
      json::parse(R"({"id":"r","name":"Dev","access":{"zz":"read","aa":"write"}})"));
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(to_json_text(role_rec_json(*role)),
            R"({"id":"r","name":"Dev","builtin":false,"export":false,)"
            R"("access":{"aa":"write","zz":"read"},"version":0})");
  EXPECT_EQ(
      role_rec_from_json(json::parse(R"({"id":"r","name":"n","access":{"e":"admin"}})")).error(),
      "unknown variant `admin`, expected one of `none`, `read`, `write`");

  // A negative retention is accepted, while a negative row limit is refused.
  EXPECT_TRUE(team_settings_from_json(
      json::parse(R"({"audit":true,"retentionDays":-5,"maxRows":1,"maxExport":2})")));
  EXPECT_FALSE(team_settings_from_json(
      json::parse(R"({"audit":true,"retentionDays":5,"maxRows":-5,"maxExport":2})")));
  EXPECT_EQ(team_settings_from_json(json::parse(R"({"retentionDays":5,"maxRows":1,"maxExport":2})"))
                .error(),
            "missing field `audit`");
}

TEST(WorkspaceRecords, DocumentKeysFallBackOneByOne) {
  Workspace team = default_personal_workspace();
  team.id = "t1";
  team.team = true;
  // Each key is judged alone. "name" and "teamId" are taken; "me" and "settings" lack fields and
  // fall back whole, and the second role has no name, which empties the entire list, the good role
  // "a" included.
  apply_workspace_document(team, json::parse(R"({"name":"Ops","me":{"memberId":"m"},)"
                                             R"("roles":[{"id":"a","name":"A"},{"id":"b"}],)"
                                             R"("settings":{"retentionDays":3},)"
                                             R"("memberCountHint":-1,"teamId":"T"})"));
  EXPECT_EQ(team.name, "Ops");
  EXPECT_EQ(team.me, Me{});
  EXPECT_TRUE(team.roles.empty());
  EXPECT_EQ(team.settings, TeamSettings{});
  EXPECT_FALSE(team.member_count_hint);
  EXPECT_EQ(team.team_id, "T");

  Workspace personal = default_personal_workspace();
  // In a Personal workspace only the name is taken from this document; the member and team ids are
  // left alone.
  apply_workspace_document(personal,
                           json::parse(R"({"name":"Mine","me":{"memberId":"x"},"teamId":"T"})"));
  EXPECT_EQ(personal.name, "Mine");
  EXPECT_EQ(personal.me.member_id, "me");
  EXPECT_FALSE(personal.team_id);

  json::value target = json::parse(R"({"a":1,"b":2})");
  json_merge_into(target, json::parse(R"({"b":3,"c":4})"));
  EXPECT_EQ(to_json_text(target), R"({"a":1,"b":3,"c":4})");
}

TEST(PercentAndClipping, EncodesAndClipsByCharacters) {
  EXPECT_EQ(url_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(url_encode("A-Z_0.9~"), "A-Z_0.9~");
  // Works on bytes: "é" is two bytes in UTF-8 and becomes two escapes.
  EXPECT_EQ(url_encode("é\n"), "%C3%A9%0A");

  // The limit counts characters, not bytes, and the ellipsis comes on top of it. "数据库" is nine
  // bytes but three characters, so it stays whole.
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc…");
  EXPECT_EQ(truncate_chars("数据库", 3), "数据库");

  EXPECT_EQ(clip_json_value(json::value(std::string(400, 'x'))).as_string().size(), 400u);
  std::string clipped(400, 'x');
  clipped += "…";
  EXPECT_EQ(clip_json_value(json::value(std::string(401, 'x'))).as_string(), clipped);
  json::array numbers;
  // n ones are written as 2n + 1 bytes, as in "[1,1]" with 5, so the loop ends at 1000 entries and
  // 2001 bytes, one past the limit.
  while (to_json_text(numbers).size() < 2001) {
    numbers.push_back(1);
  }
  std::string numbers_text = to_json_text(numbers);
  ASSERT_EQ(numbers_text.size(), 2001u);
  EXPECT_EQ(clip_json_value(numbers).as_string(), numbers_text.substr(0, 2000) + "…");
  // 2400 bytes but 1800 characters: too long in bytes, short enough in characters to stay whole.
  json::object wide{{"t", std::string(1485, 'x')}};
  std::string chinese;
  for (int i = 0; i < 300; ++i) {
    chinese += "数";
  }
  wide["u"] = chinese;
  std::string wide_text = to_json_text(wide);
  // 1485 + 900 bytes of content and 15 of JSON signs make 2400. Each of the 300 Chinese characters
  // takes three bytes but counts once, which leaves 1800 characters.
  ASSERT_EQ(wide_text.size(), 2400u);
  EXPECT_EQ(clip_json_value(wide).as_string(), wide_text);
  EXPECT_EQ(clip_json_value(json::value(3)), json::value(3));
}

TEST(WorkspaceText, TrimsUnicodeSpaceAndChecksIds) {
  // The ideographic space and the no-break space are trimmed like plain ones.
  EXPECT_EQ(trimmed_text(json::value("\u3000 name\u00a0")), "name");
  EXPECT_FALSE(trimmed_text(json::value("  ")));
  EXPECT_FALSE(trimmed_text(json::value(3)));
  for (std::string_view good : {"c1", "5f0c-aa_b.c:d"}) {
    EXPECT_TRUE(is_safe_id(good)) << good;
  }
  for (std::string_view bad : {"", ".", "..", "a/b", "a|b", "a\\b", "a b"}) {
    EXPECT_FALSE(is_safe_id(bad)) << bad;
  }
  // One character too long, though each character by itself is allowed.
  EXPECT_FALSE(is_safe_id(std::string(129, 'a')));
  EXPECT_EQ(new_id().size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 holds the version digit; 4 marks a random one.
  EXPECT_EQ(new_id()[14], '4');
}

// An id made for one member checks for that member of that workspace alone; random ids and other
// texts commit to no one.
TEST(OwnerIds, AnIdChecksOnlyForTheMemberAndWorkspaceItWasMadeFor) {
  const std::string made = owner_bound_id("ws1", "m-1");
  EXPECT_TRUE(is_safe_id(made));
  EXPECT_EQ(made.size(), 36u);
  EXPECT_EQ(made[14], '8');
  // Two ids for the same member differ, so the binding has to be checked with id_bound_to, not by
  // making the id again and comparing.
  EXPECT_NE(owner_bound_id("ws1", "m-1"), made);
  EXPECT_TRUE(id_commits_to_owner(made));
  EXPECT_TRUE(id_bound_to(made, "ws1", "m-1"));
  std::string altered = made;
  // Picks a digit that differs from the one already there, so the id is sure to change.
  altered[30] = altered[30] == '0' ? '1' : '0';
  std::string upper = made;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Each row changes one thing: the member, the workspace, a longer member id, a digit or the
  // letter case. The last three ids were never bound; the row of eights has the right length and
  // an '8' at index 14, which is not enough.
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {made, "ws1", "m-2"},  {made, "ws2", "m-1"},
      {made, "ws1", "m-1x"}, {altered, "ws1", "m-1"},
      {upper, "ws1", "m-1"}, {new_id(), "ws1", "m-1"},
      {"c1", "ws1", "m-1"},  {std::string(36, '8'), "ws1", "m-1"},
  };
  for (const auto& [id, workspace, member] : refused) {
    EXPECT_FALSE(id_bound_to(id, workspace, member)) << id << " " << workspace << " " << member;
  }
  EXPECT_FALSE(id_commits_to_owner(new_id()));
  EXPECT_FALSE(id_commits_to_owner("c1"));
}
