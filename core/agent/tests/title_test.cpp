// Tab titles: the cleaning of a model's answer, the statement's own title, the workspace's custom
// endpoint asked directly, and the fall-backs when no model is signed in, the endpoint fails or
// the Claude Code child runs past its limit.
#include "core/agent/title.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <fstream>
#include <signal.h>
#include <sys/stat.h>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;

TEST(TabTitle, AnswersAreCleanedToATitle) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  // What is stripped is the label in either language, surrounding brackets, bold marks, curly
  // quotes and the closing full stop. Long answers keep eight words: a to o becomes a to h. When
  // nothing is left, as with 「」。, the result is nullopt rather than an empty title.
  const std::vector<Case> cases = {
      {"Title: 「已支付订单」。", "已支付订单"},
      {"\n  \nTAB TITLE: Weekly signups.", "Weekly signups"},
      {"标题：**慢查询**", "慢查询"},
      {"Paid “big” orders", "Paid big orders"},
      {"a b c d e f g h i j k l m n o", "a b c d e f g h"},
      {"「」。", std::nullopt},
      {"  \n ", std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(clean_title(each.answer), each.title) << each.answer;
  }
  // Runs of whitespace, newlines included, become one space before the cut, so the title is the
  // first 15 characters of "select * from orders where id = 1" plus an ellipsis.
  EXPECT_EQ(statement_title("select   *\nfrom orders where id = 1"), "select * from o…");
  EXPECT_EQ(statement_title("SELECT 1"), "SELECT 1");
  EXPECT_EQ(statement_title(" \n "), "");
}

struct TabTitles : CoreFixture {
  // Claude Code as installed and signed in, played by a script.
  void install_claude(const std::string& script) {
    program = dir.path() / "claude";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before it is made executable and run.
    std::ofstream(program) << "#!/bin/sh\n" << script;
    ::chmod(program.c_str(), 0755);
    // The status is shared with the running core, so it is replaced under its mutex.
    std::unique_lock lock(core->claude_status.mutex);
    core->claude_status.status =
        json::object{{"installed", true}, {"path", program.string()}, {"loggedIn", true}};
  }

  // Runs the coroutine on the pool and blocks for its result, so a test can choose the time limit.
  // An error comes back as its message and therefore fails the comparison with the expected JSON.
  std::string title(const std::string& params, std::chrono::milliseconds limit) {
    auto answer = boost::asio::co_spawn(
                      pool, generate_tab_title(core, RequestScope{}, json::parse(params), limit),
                      boost::asio::use_future)
                      .get();
    return answer ? base::to_json_text(*answer) : answer.error().message;
  }

  std::filesystem::path program;
};

TEST_F(TabTitles, TheStatementNamesTheTabWhenNoModelAnswers) {
  const std::string stmt = R"({"stmt":"select   *\nfrom orders where id = 1","context":"pg · app"})";
  // Claude Code not installed: no child at all.
  EXPECT_EQ(call("tabs.title", stmt), R"({"result":{"title":"select * from o…"}})");
  // A missing statement is refused, not given an empty title.
  EXPECT_EQ(call("tabs.title", "{}"), R"({"error":{"code":"bad_request","message":"missing stmt"}})");

  // A child that answers in time is used; one past its limit is killed.
  install_claude("cat > /dev/null; echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"Title: Paid orders.\"}'\n");
  EXPECT_EQ(title(stmt, std::chrono::seconds(60)), R"({"title":"Paid orders"})");
  // The is_error flag outweighs the text: "Usable" would pass as a title but is dropped.
  install_claude("cat > /dev/null; echo '{\"is_error\":true,\"result\":\"Usable\"}'\n");
  EXPECT_EQ(title(stmt, std::chrono::seconds(60)), R"({"title":"select * from o…"})");
  const auto pid_file = dir.path() / "title-pid";
  // exec keeps the shell's process id, so the id written to the file is also that of the sleep.
  install_claude("cat > /dev/null; echo $$ > " + pid_file.string() + "; exec sleep 300\n");
  // The limit must leave the script time to write its id, yet end long before the sleep does.
  EXPECT_EQ(title(stmt, std::chrono::milliseconds(1500)), R"({"title":"select * from o…"})");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // An unread file leaves 0, and kill with 0 would address the test's own process group and
  // succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A zombie still does, so a failure here shows it
  // was reaped too.
  EXPECT_NE(::kill(pid, 0), 0); // killed and reaped
}

TEST_F(TabTitles, ACustomEndpointIsAskedDirectlyInOneShortRequest) {
  using lanternix::testing::json_reply;
  set_language_english(true);
  lanternix::testing::MessagesStandIn api;
  // Set up to run turns through Claude Code, which is installed: titles still go to the endpoint.
  install_claude("echo '{\"is_error\":false,\"result\":\"From the child\"}'\n");
  ASSERT_TRUE(call("models.save", R"({"model":{"id":"m1","name":"Stand-in","baseUrl":)" +
                                      json_quoted(api.base_url()) +
                                      R"(,"model":"stand-in-model","runner":"claude"},)"
                                      R"("apiKey":"sk-title"})")
                  .starts_with(R"({"result")"));
  ASSERT_TRUE(call("prefs.set", R"({"patch":{"model":{"kind":"custom","id":"m1"}}})")
                  .starts_with(R"({"result")"));
  const std::string stmt = R"({"stmt":"select * from orders where paid","context":"pg · app"})";
  const std::string fallback = R"({"result":{"title":"select * from o…"}})";
  struct Case {
    lanternix::testing::MessagesReply reply;
    std::string answer;
  };
  // The first reply's thinking block is skipped and its two text blocks are joined to "Title:
  // 「Paid orders」。" before cleaning. An empty content list and a 400 both end in the statement's
  // title.
  const std::vector<Case> cases = {
      {json_reply(200, json::parse(R"({"content":[{"type":"thinking","thinking":"hm"},)"
                                   R"({"type":"text","text":"Title: 「Paid"},)"
                                   R"({"type":"text","text":" orders」。"}]})")),
       R"({"result":{"title":"Paid orders"}})"},
      {json_reply(200, json::parse(R"({"content":[]})")), fallback},
      {json_reply(400, json::parse(R"({"type":"error","error":{"type":"invalid_request_error",)"
                                   R"("message":"bad"}})")),
       fallback},
  };
  for (const auto& each : cases) {
    api.push(each.reply);
    EXPECT_EQ(call("tabs.title", stmt), each.answer);
  }
  const auto requests = api.message_requests();
  // One request per title: neither the empty answer nor the 400 is tried again.
  ASSERT_EQ(requests.size(), cases.size());
  const auto body = requests.front().json();
  EXPECT_EQ(body.at("model"), "stand-in-model");
  EXPECT_EQ(body.at("max_tokens"), 60);
  EXPECT_TRUE(body.at("system").as_string().starts_with("You name the tabs of a database client."));
  // The model gets the context line and the whole statement, not the shortened form used as the
  // fall-back.
  EXPECT_EQ(body.at("messages"),
            json::parse(R"([{"role":"user","content":"Name this tab:\n\npg · app\n)"
                        R"(select * from orders where paid"}])"));
  EXPECT_FALSE(body.as_object().contains("stream") && body.at("stream") == true);
  EXPECT_EQ(requests.front().headers.at("x-api-key"), "sk-title");
}

} // namespace
} // namespace lanternix::core::test
