/*
 * Checks preferences in their JSON form, as stored text, in the key-value table and under patches.
 * Bad data is handled in two ways: prefs_from_stored gives the full defaults for text that does
 * not read, while apply_prefs_patch returns an error and leaves the record as it was. The store
 * test ties these together, since what save_prefs writes is the same text that loading parses.
 */
#include "base/json_text.hpp"
#include "core/store/kv.hpp"
#include "core/store/prefs.hpp"

#include <boost/json/parse.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace lanternix::core;
using lanternix::base::to_json_text;
namespace json = boost::json;
namespace fs = std::filesystem;

TEST(PrefsJson, DefaultsInTheirOrderAndBackAgain) {
  Prefs defaults = prefs_defaults();
  EXPECT_EQ(to_json_text(prefs_json(defaults)),
            R"({"theme":"system","lang":"system","accent":"azure",)"
            R"("autoLimit":{"on":true,"rows":500},"agentOpen":true,"sidebarCollapsed":false,)"
            R"("model":{"kind":"claude","name":"opus"},"fastModel":"haiku","claudePath":null,)"
            R"("mcpPort":7466,"mcpEnabled":true,"confirmWritesInTest":true,"agentShell":true,)"
            R"("toolsPrompted":false})");
  EXPECT_EQ(prefs_from_json(json::object{}).value(), defaults);

  // The accent may be any of several JSON shapes, here an array, and must come back unchanged
  // along with the plain fields.
  Prefs changed = defaults;
  changed.claude_path = "/opt/claude";
  changed.auto_limit = {false, 20};
  changed.accent = json::array{1, "x"};
  EXPECT_EQ(prefs_from_json(prefs_json(changed)).value(), changed);
}

TEST(PrefsJson, StoredTextLoadsWithDefaultsOrFallsBackWhole) {
  // Absent members are filled in at both levels: rows is not given, so it takes the default 500
  // while on keeps the stored false.
  Prefs extra = prefs_from_stored(R"({"theme":"dark","later":{"a":1},"autoLimit":{"on":false}})");
  EXPECT_EQ(extra.theme, "dark");
  EXPECT_EQ(extra.auto_limit, (AutoLimit{false, 500}));

  // One member of the wrong type discards the whole record, so the readable theme dark is lost as
  // well.
  EXPECT_EQ(prefs_from_stored(R"({"theme":"dark","agentOpen":"yes"})"), prefs_defaults());
  EXPECT_EQ(prefs_from_stored("not json"), prefs_defaults());
  EXPECT_EQ(prefs_from_stored(std::nullopt), prefs_defaults());
  // Loading corrects nothing; only a patch does.
  EXPECT_EQ(prefs_from_stored(R"({"theme":"blue","mcpPort":80})").mcp_port, 80);
}

TEST(PrefsStore, SavedRecordLoadsBackAndAMissingRowGivesDefaults) {
  // The process id keeps test processes running at the same time apart; the first remove_all
  // clears a folder left by an earlier process with that id.
  fs::path dir = fs::temp_directory_path() / ("lanternix-prefs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The store closes at the end of this block, before its folder is removed.
    auto store = Store::open(dir);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(load_prefs(*store), prefs_defaults());
    Prefs prefs = prefs_defaults();
    prefs.fast_model = "sonnet";
    prefs.claude_path = "/usr/local/bin/claude";
    ASSERT_TRUE(save_prefs(*store, prefs));
    EXPECT_EQ(load_prefs(*store), prefs);
    EXPECT_EQ(kv_text(*store, "prefs"), prefs_text(prefs));
  }
  fs::remove_all(dir);
}

namespace {

struct PatchCase {
  const char* patch;    // JSON text
  const char* expected; // the members that must hold afterwards, or the error message
};

// Differs from the defaults on purpose, so that a value which was kept can be told from one that
// was reset. With on held as false, a patch of rows alone ends with on true, which shows that
// autoLimit is replaced as a whole and not merged member by member.
Prefs start_record() {
  Prefs prefs = prefs_defaults();
  prefs.auto_limit.on = false;
  prefs.claude_path = "/opt/claude";
  prefs.theme = "blue"; // as loaded from an old store: loading does not correct
  return prefs;
}

} // namespace

TEST(PrefsPatch, ShallowMergeCorrectionsAndUnreadablePatches) {
  // Readable values out of range are corrected: rows 0 becomes 1, rows 250000 becomes 100000 and
  // port 80 becomes 7466, while 1024 is kept. Values that do not fit the type, such as port 70000
  // for u16, are errors instead. The null patch changes no member, yet theme blue still becomes
  // system, because correction covers the whole record and not just the patched members.
  const std::vector<PatchCase> cases = {
      {R"({"autoLimit":{"rows":0}})", R"({"autoLimit":{"on":true,"rows":1}})"},
      {R"({"autoLimit":{"on":false,"rows":250000}})",
       R"({"autoLimit":{"on":false,"rows":100000}})"},
      {R"({"autoLimit":{"rows":200}})", R"({"autoLimit":{"on":true,"rows":200}})"},
      {R"({"mcpPort":80})", R"({"mcpPort":7466})"},
      {R"({"mcpPort":1024,"mcpEnabled":false})", R"({"mcpPort":1024,"mcpEnabled":false})"},
      {R"({"theme":"blue","lang":"fr"})", R"({"theme":"system","lang":"system"})"},
      {R"({"theme":"dark","lang":"en"})", R"({"theme":"dark","lang":"en"})"},
      {R"({"claudePath":null})", R"({"claudePath":null})"},
      {R"({"model":{"kind":"custom","id":"m1"},"accent":null})",
       R"({"model":{"kind":"custom","id":"m1"},"accent":null})"},
      {R"({"agentOpen":false,"somethingNew":1})", R"({"agentOpen":false})"},
      {"null",
       R"({"theme":"system","claudePath":"/opt/claude","autoLimit":{"on":false,"rows":500}})"},
      // unreadable: an error, the record untouched
      {R"({"autoLimit":{"rows":-5}})", "invalid data: invalid value: integer `-5`, expected u64"},
      {R"({"autoLimit":true})",
       "invalid data: invalid type: boolean `true`, expected struct AutoLimit"},
      {R"({"mcpPort":70000})", "invalid data: invalid value: integer `70000`, expected u16"},
      {R"({"mcpPort":7466.5})",
       "invalid data: invalid type: floating point `7466.5`, expected u16"},
      {R"({"theme":5})", "invalid data: invalid type: integer `5`, expected a string"},
      {R"({"agentShell":"true"})",
       R"(invalid data: invalid type: string "true", expected a boolean)"},
      {R"([{"theme":"dark"}])", "invalid data: invalid type: sequence, expected a map"},
  };
  for (const PatchCase& c : cases) {
    Prefs held = start_record();
    auto applied = apply_prefs_patch(held, json::parse(c.patch));
    // The expected text picks the branch: an error message here, otherwise a JSON object of
    // members to compare.
    if (std::string_view(c.expected).starts_with("invalid data")) {
      ASSERT_FALSE(applied) << c.patch;
      EXPECT_EQ(applied.error().code, "bad_request") << c.patch;
      EXPECT_EQ(applied.error().message, c.expected) << c.patch;
      // A refused patch must not leave some of its members applied.
      EXPECT_EQ(held, start_record()) << c.patch;
      continue;
    }
    ASSERT_TRUE(applied) << c.patch << ": " << applied.error().message;
    json::object now = prefs_json(held);
    json::value expected = json::parse(c.expected);
    // Only the members named in the case are compared, so a case can list just what it is about.
    for (const auto& member : expected.as_object()) {
      EXPECT_EQ(now.at(member.key()), member.value()) << c.patch << " member " << member.key();
    }
    EXPECT_FALSE(now.contains("somethingNew"));
  }
}
