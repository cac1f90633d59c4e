// The two fixed lists of the tablet gateway against the core's own method table, and the texts a
// refusal carries.
#include "core/dispatch.hpp"
#include "core/language.hpp"
#include "core/remote/tablet_gateway.hpp"

#include <gtest/gtest.h>
#include <map>

namespace lanternix::core {
namespace {

// Tallies every name across the refused and allowed lists, then checks the tally in both
// directions: each method of the table was counted once, and each counted name is in the table.
TEST(TabletGateway, EveryMethodIsInExactlyOneList) {
  std::map<std::string_view, int> seen;
  for (const auto& row : tablet_refused_methods()) {
    ++seen[row.method];
  }
  for (const auto& method : tablet_allowed_methods()) {
    ++seen[method];
  }
  // Indexing the map gives an unlisted method a count of 0, so a method in neither list fails here
  // just as one listed twice does, with 2.
  for (const auto& method : MethodTable::names()) {
    EXPECT_EQ(seen[method], 1) << method;
  }
  // The loop above adds no name that the table lacks, so a name failing here came from one of the
  // lists, such as one left behind after a rename.
  for (const auto& [method, count] : seen) {
    EXPECT_TRUE(MethodTable::knows(method)) << method << " is listed but not a method";
  }
  // Moving a method from one list to the other keeps every count at 1; the fixed size makes such a
  // move fail until the number is changed too.
  EXPECT_EQ(tablet_refused_methods().size(), 43u);
}

// Builds each error directly from a method and a reason, so no gateway rule is consulted: the text
// follows the reason and the language, and the method shows up only in the data.
TEST(TabletGateway, RefusalsSayWhyInBothLanguages) {
  struct Case {
    std::string_view method;
    LocalOnlyReason reason;
    bool english;
    std::string_view message;
    std::string_view key;
  };
  const Case cases[] = {
      {"mcp.tokens.create", LocalOnlyReason::tokens, true,
       "MCP tokens are only created and revoked on the computer (use Lanternix on the computer).",
       "tokens"},
      {"tablets.status", LocalOnlyReason::pairing, true,
       "Pairing or removing devices, and joining or leaving a team, is only done on the computer "
       "(use Lanternix on the computer).",
       "pairing"},
      {"approval.respond", LocalOnlyReason::unsigned_answer, false,
       "从平板回复审批要带设备签名（在电脑上的 Lanternix 里操作）", "unsigned"},
      {"env.save", LocalOnlyReason::safety, true,
       "This guards your data, and that change can only be made on the computer (use Lanternix "
       "on the computer).",
       "safety"},
      {"conn.save", LocalOnlyReason::secret_target, true,
       "Stored passwords and keys go only where they were saved for: pointing them elsewhere is "
       "done on the computer, or enter them again with this change (use Lanternix on the "
       "computer).",
       "secret_target"},
      {"conn.trustCert", LocalOnlyReason::trust, false,
       "信任证书、主机指纹或连接的新目标只能在电脑上做（在电脑上的 Lanternix 里操作）", "trust"},
  };
  // The language outlives this test, so it is put back after the loop for the tests that run
  // later.
  const bool before = language_is_english();
  for (const auto& c : cases) {
    set_language_english(c.english);
    const RpcError error = local_only_error(c.method, c.reason);
    EXPECT_EQ(error.code, "local_only");
    EXPECT_EQ(error.message, c.message);
    // Stops here when there is no data, since the next line dereferences it.
    ASSERT_TRUE(error.data.has_value());
    EXPECT_EQ(*error.data, (boost::json::object{{"method", c.method}, {"reason", c.key}}));
  }
  set_language_english(before);
}

TEST(TabletGateway, ResultsAreAdjustedForTablets) {
  namespace json = boost::json;
  EXPECT_EQ(adjust_tablet_result("app.state", json::object{{"remote", false}, {"x", 1}}),
            (json::object{{"remote", true}, {"x", 1}}));
  // The bare 5 checks that an element that is no object passes through unchanged.
  const json::value members = json::array{json::object{{"id", "a"}, {"pairingCode", "123"}}, 5};
  for (const char* method : {"team.members", "team.invites"}) {
    EXPECT_EQ(adjust_tablet_result(method, members), (json::array{json::object{{"id", "a"}}, 5}));
  }
  // The same value under another method keeps its pairingCode: the removal goes by method, not by
  // field name alone.
  EXPECT_EQ(adjust_tablet_result("tree.get", members), members);
}

} // namespace
} // namespace lanternix::core
