// Tab titles: the cleaning of a model's answer, the statement's own title, and the fall-backs when
// no model is signed in or the Claude Code child runs past its limit.
#include "core/agent/title.hpp"
#include "core/tests/core_fixture.hpp"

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
  EXPECT_EQ(statement_title("select   *\nfrom orders where id = 1"), "select * from o…");
  EXPECT_EQ(statement_title("SELECT 1"), "SELECT 1");
  EXPECT_EQ(statement_title(" \n "), "");
}

struct TabTitles : CoreFixture {
  // Claude Code as installed and signed in, played by a script.
  void install_claude(const std::string& script) {
    program = dir.path() / "claude";
    std::ofstream(program) << "#!/bin/sh\n" << script;
    ::chmod(program.c_str(), 0755);
    std::unique_lock lock(core->claude_status.mutex);
    core->claude_status.status =
        json::object{{"installed", true}, {"path", program.string()}, {"loggedIn", true}};
  }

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
  EXPECT_EQ(call("tabs.title", "{}"), R"({"error":{"code":"bad_request","message":"missing stmt"}})");

  // A child that answers in time is used; one past its limit is killed.
  install_claude("cat > /dev/null; echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"Title: Paid orders.\"}'\n");
  EXPECT_EQ(title(stmt, std::chrono::seconds(60)), R"({"title":"Paid orders"})");
  install_claude("cat > /dev/null; echo '{\"is_error\":true,\"result\":\"Usable\"}'\n");
  EXPECT_EQ(title(stmt, std::chrono::seconds(60)), R"({"title":"select * from o…"})");
  const auto pid_file = dir.path() / "title-pid";
  install_claude("cat > /dev/null; echo $$ > " + pid_file.string() + "; exec sleep 300\n");
  EXPECT_EQ(title(stmt, std::chrono::milliseconds(1500)), R"({"title":"select * from o…"})");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0); // killed and reaped
}

} // namespace
} // namespace lanternix::core::test
