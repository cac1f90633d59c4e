// The full-screen conversation list of a workspace: the search, the automatic archiving of idle
// conversations, titles, pins and the refusal of another workspace's conversations.
#include "base/time.hpp"
#include "core/store/records.hpp"
#include "core/tests/core_fixture.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

// Checks the conversation list through the core's own calls, on chats written straight into the
// store with a chosen age. `listed` folds every row of ask.list into one short string, so order,
// archive flag and pin flag are compared together. The steps of the first test share one store and
// build on each other: listing archives a chat, ask.update then changes two of them, and the later
// expectations hold only in that order.
struct AskList : CoreFixture {
  AskList() { set_language_english(true); }

  // A conversation whose first user message has this text, last changed `days_ago` days ago.
  void add_chat(const std::string& id, const std::string& text, int days_ago) {
    json::array messages{json::object{{"role", "user"}, {"id", "u1"}, {"text", text}}};
    ASSERT_TRUE(save_chat(core->store, id, messages, std::nullopt, std::nullopt));
    // save_chat is given no time here, so the age is written over the row afterwards, once the row
    // exists. A failed ASSERT in this helper leaves the helper, not the test that called it.
    const auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * days_ago);
    ASSERT_TRUE(core->store.execute("UPDATE chats SET updated_at = ?2 WHERE tab_id = ?1", id,
                                    base::rfc3339(when)));
  }

  // "id:archived:pinned" of each listed conversation, in order.
  std::vector<std::string> listed(const std::string& params = "{}") {
    std::vector<std::string> out;
    const auto answer = json::parse(call("ask.list", params));
    for (const auto& each : answer.at("result").as_array()) {
      // A pinned conversation that is not archived reads "ask:personal:2:-p".
      out.push_back(std::string(each.at("id").as_string()) + ":" +
                    (each.at("archived").as_bool() ? "a" : "-") +
                    (each.at("pinned").as_bool() ? "p" : "-"));
    }
    return out;
  }
};

TEST_F(AskList, SearchArchiveAndUpdate) {
  add_chat("ask:personal:1", "growth of 50% this week, axb", 1);
  add_chat("ask:personal:2", "only a_b", 2);
  // Eight days without a change is long enough to be archived, two days is not.
  add_chat("ask:personal:3", "an old question", 8);
  add_chat("ask:team-9:1", "another workspace", 0);
  add_chat("tab-1", "a tab's own", 0);

  // The idle one is archived by the list; other workspaces and tabs are never listed.
  EXPECT_EQ(listed(), (std::vector<std::string>{"ask:personal:1:--", "ask:personal:2:--",
                                                "ask:personal:3:a-"}));
  struct Search {
    std::string q;
    std::vector<std::string> ids;
  };
  // The characters % and _ must be taken literally: as a wildcard, a_b would also find the axb of
  // the first chat. Case is ignored, and a blank search lists the same as none. The word role
  // stands in no message text but is a key of the stored messages, and it finds all three.
  const std::vector<Search> searches = {
      {"50%", {"ask:personal:1:--"}},
      {"a_b", {"ask:personal:2:--"}},
      {"AXB", {"ask:personal:1:--"}},
      {"   ", {"ask:personal:1:--", "ask:personal:2:--", "ask:personal:3:a-"}},
      {"role", {"ask:personal:1:--", "ask:personal:2:--", "ask:personal:3:a-"}},
  };
  for (const auto& each : searches) {
    EXPECT_EQ(listed(R"({"q":)" + json_quoted(each.q) + "}"), each.ids) << each.q;
  }

  // Un-archiving makes it current; pinning puts it first; a title replaces the derived one.
  EXPECT_EQ(call("ask.update", R"({"id":"ask:personal:3","archived":false})"), R"({"result":{}})");
  EXPECT_EQ(call("ask.update", R"({"id":"ask:personal:2","pinned":true,"title":"  Mine  "})"),
            R"({"result":{}})");
  // The chat last changed eight days ago now precedes the one changed yesterday and is not
  // archived again by this listing, so un-archiving counts as a fresh change.
  EXPECT_EQ(listed(), (std::vector<std::string>{"ask:personal:2:-p", "ask:personal:3:--",
                                                "ask:personal:1:--"}));
  const auto first = json::parse(call("ask.list")).at("result").at(0);
  EXPECT_EQ(first.at("title"), "Mine");
  EXPECT_EQ(first.at("messages"), 1);
  EXPECT_EQ(first.at("running"), false);

  struct Refusal {
    std::string params;
    std::string answer;
  };
  // The second case names an existing conversation but nothing to change, and gets the same answer
  // as an unknown id.
  const std::vector<Refusal> refusals = {
      {R"({"id":"ask:team-9:1","title":"x"})",
       R"({"error":{"code":"forbidden","message":"This conversation belongs to another workspace"}})"},
      {R"({"id":"ask:personal:1"})",
       R"({"error":{"code":"not_found","message":"No such conversation"}})"},
      {R"({"id":"ask:personal:none","pinned":true})",
       R"({"error":{"code":"not_found","message":"No such conversation"}})"},
      {R"({"title":"x"})", R"({"error":{"code":"bad_request","message":"missing id"}})"},
  };
  for (const auto& each : refusals) {
    EXPECT_EQ(call("ask.update", each.params), each.answer) << each.params;
  }
  // ask.delete erases any workspace's conversation.
  EXPECT_EQ(call("ask.delete", R"({"id":"ask:team-9:1"})"), R"({"result":{}})");
  EXPECT_EQ(call("agent.history", R"({"tabId":"ask:team-9:1"})"), R"({"result":[]})");
}

TEST_F(AskList, ALongFirstMessageNamesTheConversationCut) {
  add_chat("ask:personal:long", std::string(100, 'q'), 0);
  const auto first = json::parse(call("ask.list")).at("result").at(0);
  // A derived title keeps 80 of the 100 characters and says that it was cut.
  EXPECT_EQ(first.at("title").as_string(), std::string(80, 'q') + "\n…(truncated)");
  EXPECT_EQ(call("ask.update", R"({"id":"ask:personal:long","title":")" + std::string(200, 't') +
                                   R"("})"),
            R"({"result":{}})");
  // A given title is cut at 120 of its 200 characters, without a marker.
  EXPECT_EQ(json::parse(call("ask.list")).at("result").at(0).at("title").as_string(), std::string(120, 't'));
}

} // namespace
} // namespace lanternix::core::test
