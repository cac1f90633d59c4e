// What happens around a turn that is stopped, erased or cut off, through the real Claude Code
// program aimed at the Messages API stand-in: the next message of the tab comes after the
// stopped answer and after the erase's clean-up, a removed workspace's turns end without a trace,
// a program path just set is probed before the turn looks for it, a turn's end goes out only once
// its answer and session are stored, and a turn on a session resumed after a restart ends.
#include "core/accounts/account_methods.hpp"
#include "core/agent/chat_folder.hpp"
#include "core/agent/tests/agent_fixture.hpp"
#include "core/workspaces/removal.hpp"
#include "testing/harness/processes.hpp"
#include "testing/harness/required.hpp"

#include <future>
#include <mutex>

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using lanternix::testing::MessagesReply;
using lanternix::testing::process_runs;
using lanternix::testing::processes_working_in;
using lanternix::testing::text_reply;
using lanternix::testing::tool_use_reply;

// A reply that writes the start of an answer to the request that holds `when`, then never ends.
MessagesReply stalled_after(const std::string& text, const std::string& when) {
  MessagesReply reply = lanternix::testing::stalled_text_reply("msg_stalled", text);
  reply.when = when;
  return reply;
}

std::string message_id_of(const std::string& sent) {
  return std::string(json::parse(sent).at("result").at("messageId").as_string());
}

struct TurnOrder : AgentFixture {
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(fs::exists(claude_program),
                              "Claude Code is not installed in testing/npm");
    set_language_english(true);
    start_agent_server();
    use_claude_code_on_the_stand_in();
  }

  bool has_event(const std::string& tab, const std::string& type) const {
    for (const auto& event : agent_events(tab)) {
      if (event.at("type") == type.c_str()) {
        return true;
      }
    }
    return false;
  }

  // Whether the tab's stored conversation reaches `size` messages within a few seconds: used
  // only where it must not.
  bool grows_to(const std::string& tab, std::size_t size) {
    for (int i = 0; i < 100; ++i) {
      if (history(tab).as_array().size() >= size) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What the store keeps of the tab's conversation: "{n} messages", and ", a session" when it
  // holds a Claude Code session to resume.
  std::string stored(const std::string& tab) {
    auto rows = core->store.query(
        "SELECT data, session_id FROM chats WHERE tab_id = ?",
        [](const sqlite::Statement& row) {
          sqlite::RowReader read(row);
          auto data = read.text();
          auto session = read.opt_text();
          return read.finish(std::to_string(json::parse(data).as_array().size()) + " messages" +
                             (session ? ", a session" : ""));
        },
        tab);
    return rows && !rows->empty() ? rows->front() : "nothing";
  }

  std::size_t chats_rows(const std::string& tab) {
    auto rows = core->store.query(
        "SELECT tab_id FROM chats WHERE tab_id = ?",
        [](const sqlite::Statement& row) { return row.column_text(0); }, tab);
    return rows ? rows->size() : 0;
  }
};

TEST_F(TurnOrder, AStoppedTurnStoresItsAnswerBeforeTheNextMessage) {
  const std::string tab = "ask:personal:stopped";
  api.push(stalled_after("half an answer", "first question"));
  const std::string first = ask(tab, "first question");
  ASSERT_TRUE(first.starts_with(R"({"result")")) << first;
  ASSERT_TRUE(wait_until([&] { return has_event(tab, "text"); }));

  std::future<RpcResult> second;
  {
    // The stopped turn cannot store its answer while the transcript is held.
    std::unique_lock held(core->agent.live_mutex);
    EXPECT_EQ(call("agent.stop", R"({"tabId":)" + json_quoted(tab) + "}"), R"({"result":{}})");
    second = start("agent.send", ask_params(tab, "second question"));
    EXPECT_FALSE(grows_to(tab, 2)) << history(tab);
  }
  const auto sent = second.get();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == 4; })) << history(tab);
  const auto messages = history(tab).as_array();
  EXPECT_EQ(messages[0].at("text"), "first question");
  EXPECT_EQ(messages[1].at("id"), message_id_of(first).c_str());
  EXPECT_EQ(messages[1].at("parts").at(0).at("text"), "half an answer") << messages[1];
  EXPECT_TRUE(messages[1].at("error").is_null());
  EXPECT_EQ(messages[2].at("text"), "second question");
  EXPECT_EQ(messages[3].at("role"), "assistant");
  EXPECT_EQ(messages[3].at("parts").at(0).at("text"), "ok") << messages[3];
}

TEST_F(TurnOrder, AnErasedConversationIsCleanedUpBeforeTheNextTurnStarts) {
  const std::string tab = "ask:personal:erased";
  api.push(text_reply("msg_1", {"first answer"}));
  ASSERT_TRUE(ask(tab, "first question").starts_with(R"({"result")"));
  ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == 2; }));
  const fs::path folder = chat_folder(core->data_dir, tab).value();
  ASSERT_TRUE(fs::is_directory(folder));

  std::future<RpcResult> next;
  {
    // The erase's background close waits for the kept children's table.
    std::unique_lock held(core->sessions.mutex);
    EXPECT_EQ(call("agent.clear", R"({"tabId":)" + json_quoted(tab) + "}"), R"({"result":{}})");
    next = start("agent.send", ask_params(tab, "a new start"));
    EXPECT_EQ(next.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  }
  const auto sent = next.get();
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == 2 && !running(tab); }));
  EXPECT_EQ(history(tab).at(0).at("text"), "a new start");
  EXPECT_EQ(history(tab).at(1).at("parts").at(0).at("text"), "ok");
  // The new turn's child works in the folder: the erase removed the old one before it began.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(processes_working_in(folder).empty());
}

TEST_F(TurnOrder, RemovingAWorkspaceEndsItsTurnsAndTheirChildren) {
  add_team();
  const std::string tab = "ask:team1:c1";
  api.push(stalled_after("thinking", "a team question"));
  const std::string sent = ask(tab, "a team question");
  ASSERT_TRUE(sent.starts_with(R"({"result")")) << sent;
  ASSERT_TRUE(wait_until([&] { return has_event(tab, "text"); }));
  const fs::path folder = chat_folder(core->data_dir, tab).value();
  const auto children = processes_working_in(folder);
  ASSERT_FALSE(children.empty());

  EXPECT_TRUE(remove_workspace(*core, "team1"));
  ASSERT_TRUE(wait_until([&] { return has_event(tab, "done"); }));
  EXPECT_FALSE(running(tab));
  for (pid_t child : children) {
    EXPECT_TRUE(wait_until([&] { return !process_runs(child); })) << child;
  }
  // The ended turn wrote nothing back: the removed workspace's conversation stays gone.
  EXPECT_EQ(chats_rows(tab), 0u);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(TurnOrder, ATurnRightAfterTheProgramPathIsSetWaitsForItsProbe) {
  attach_account_hooks(core->account_hooks); // as the boot does: a new path is probed at once
  {
    std::unique_lock lock(core->claude_status.mutex);
    core->claude_status.status = json::object{{"installed", false}, {"loggedIn", false}};
  }
  const std::string tab = "ask:personal:probe";
  EXPECT_TRUE(
      call("prefs.set", R"({"patch":{"claudePath":)" + json_quoted(claude_program.string()) + "}}")
          .starts_with(R"({"result")"));
  ASSERT_TRUE(ask(tab, "are you there?").starts_with(R"({"result")"));
  ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == 2; }));
  const auto answer = history(tab).at(1);
  EXPECT_TRUE(answer.at("error").is_null()) << answer;
  EXPECT_EQ(answer.at("parts").at(0).at("text"), "ok") << answer;
}

// The page learns that a turn ended only once its answer and its Claude Code session are stored:
// a program ended right then (a crash, a kill) keeps both, and the next turn resumes the session.
TEST_F(TurnOrder, ATurnsEndGoesOutOnceItsAnswerAndSessionAreStored) {
  const std::string tab = "ask:personal:stored-first";
  std::promise<std::string> at_end;
  std::once_flag once;
  sink->watch([&](std::string_view name, const json::value& payload) {
    if (name == "agent" && payload.at("tabId") == tab.c_str() && payload.at("type") == "done") {
      std::call_once(once, [&] { at_end.set_value(stored(tab)); });
    }
  });
  api.push(text_reply("msg_s", {"kept"}));
  ASSERT_TRUE(ask(tab, "keep it").starts_with(R"({"result")"));
  auto ended = at_end.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  sink->watch(nullptr);
  EXPECT_EQ(ended.get(), "2 messages, a session");
}

TEST_F(TurnOrder, ASessionWithOneToolTurnResumesAfterARestart) {
  const std::string tab = "ask:personal:resumed";
  api.push(tool_use_reply("msg_t", "toolu_envs", "mcp__lanx__list_environments", "{}"));
  api.push(text_reply("msg_a", {"one environment"}));
  ASSERT_TRUE(ask(tab, "which environments?").starts_with(R"({"result")"));
  ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == 2; }));
  ASSERT_TRUE(history(tab).at(1).at("error").is_null()) << history(tab);

  restart_core();
  const std::size_t asked = api.message_requests().size();
  api.push(text_reply("msg_b", {"still one"}));
  ASSERT_TRUE(ask(tab, "and now?").starts_with(R"({"result")"));
  ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == 4; })) << history(tab);
  const auto answer = history(tab).at(3);
  EXPECT_TRUE(answer.at("error").is_null()) << answer;
  EXPECT_EQ(answer.at("parts").at(0).at("text"), "still one") << answer;
  // The resumed child asked the model once, with the whole conversation.
  const auto requests = api.message_requests();
  ASSERT_EQ(requests.size(), asked + 1);
  EXPECT_TRUE(requests.back().body.contains("toolu_envs"));
}

} // namespace
} // namespace lanternix::core::test
