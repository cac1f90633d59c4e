// Turns through the real Claude Code program, aimed at our Messages API stand-in the way a
// custom endpoint with the runner "claude" aims it: ANTHROPIC_BASE_URL and a key in the child's
// environment, added after the scrub.
#include "agent/endpoint_env.hpp"
#include "agent/lang.hpp"
#include "agent/tests/turn_fixture.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/processes.hpp"
#include "testing/harness/required.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <boost/json/serialize.hpp>
#include <signal.h>

namespace lanternix::agent::test {
namespace {

namespace json = boost::json;
using lanternix::testing::MessagesStandIn;

// Signal 0 delivers nothing and only tests whether the process exists. Zero and negative ids are
// refused first because kill would address process groups with them. A child that has ended but
// has not been waited for still exists, so false also means that it was reaped.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

class RealClaude : public TurnFixture {
protected:
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(is_executable_file(lanternix::testing::claude_program()),
                              "Claude Code is not installed (setup/install-test-peers)");
  }

  CliTurnInput input(std::string prompt) {
    CliTurnInput in;
    in.program = lanternix::testing::claude_program();
    in.config_dir = dir() / "config";
    in.model = "sonnet";
    in.prompt = std::move(prompt);
    in.mcp_url = api_.mcp_url();
    in.mcp_token = "lanx_agent_secret";
    in.work_dir = dir() / "chat";
    in.settings = R"({"disableAllHooks":true})";
    // As the turn of a custom endpoint with the runner "claude" builds it.
    in.env = {{"MCP_TOOL_TIMEOUT", "660000"}};
    // The slash added to the base URL is removed again by claude_endpoint_env, which also yields
    // the key and model variables.
    const boost::json::value endpoint = {{"baseUrl", api_.base_url() + "/"},
                                         {"model", "stand-in-model"},
                                         {"authEnv", "ANTHROPIC_API_KEY"}};
    for (auto& pair : claude_endpoint_env(endpoint, "sk-stand-in")) {
      in.env.push_back(std::move(pair));
    }
    // The child's home lies in the test's own folder, so what it reads or writes under HOME stays
    // apart from the real account.
    in.env.emplace_back("HOME", dir().string());
    in.env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    return in;
  }

  // Every text the model was sent in the messages of a request.
  static std::string sent_texts(const lanternix::testing::MessagesRequest& request) {
    return json::serialize(request.json().at("messages"));
  }

  // Hands out the pushed replies in order, one for each model request, and records what it was
  // asked.
  MessagesStandIn api_;
};

TEST_F(RealClaude, TwoTurnsInOneChildThenResumeOnAModelChange) {
  // The first reply arrives in pieces of 7 bytes: lines and the two-byte "é" cut apart.
  auto reply = lanternix::testing::text_reply("msg_1", {"Bonjour, ", "café"});
  reply.body = lanternix::testing::split_every(reply.body[0].bytes, 7);
  api_.push(std::move(reply));
  api_.push(lanternix::testing::text_reply("msg_2", {"second answer"}));
  api_.push(lanternix::testing::text_reply("msg_3", {"third answer"}));

  auto first = turn("t1", input("first question"));
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.text, "Bonjour, café");
  EXPECT_EQ(first.stop_reason, "end_turn");
  ASSERT_TRUE(first.session_id);
  EXPECT_GT(first.usage.input_tokens, 0u);
  auto events = take_events();
  // Exactly one Done ends a turn, but the number of text events depends on how the pieces arrive,
  // so only a lower bound is checked.
  EXPECT_EQ(count_events<DoneEvent>(events), 1);
  EXPECT_GE(count_events<TextEvent>(events), 1);
  // After a turn the session goes back into the table under its tab, where its child waits for the
  // next one.
  const pid_t pid = kept_pid("t1");
  ASSERT_GT(pid, 0);

  auto second = turn("t1", input("second question"));
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.text, "second answer");
  EXPECT_EQ(kept_pid("t1"), pid); // the same child served both turns
  EXPECT_EQ(second.session_id, first.session_id);
  auto requests = api_.message_requests();
  ASSERT_GE(requests.size(), 2u);
  // The child itself remembers the conversation and sends the first answer again. Finding "café"
  // here shows that the split bytes were put back together before they were stored.
  EXPECT_TRUE(sent_texts(requests.back()).contains("Bonjour, café"));
  EXPECT_EQ(requests.back().headers.at("x-api-key"), "sk-stand-in");
  // The launch asks for "sonnet", and the endpoint's variables map that name to the endpoint's own
  // model.
  EXPECT_EQ(requests.front().json().at("model").as_string(), "stand-in-model");

  auto changed = input("third question");
  // The model is part of the launch fingerprint, so the kept child no longer fits and a new one is
  // started. The resume id is what carries the conversation over.
  changed.model = "opus";
  changed.resume_id = second.session_id;
  auto third = turn("t1", changed);
  ASSERT_FALSE(third.error) << *third.error;
  EXPECT_EQ(third.text, "third answer");
  // The replaced child is already dead and reaped when the turn returns.
  EXPECT_FALSE(alive(pid));
  const pid_t next = kept_pid("t1");
  ASSERT_GT(next, 0);
  EXPECT_NE(next, pid);
  const auto args = kept_args("t1");
  ASSERT_GE(args.size(), 2u);
  // The input has no extra arguments, so the resume pair comes last.
  EXPECT_EQ(args[args.size() - 2], "--resume");
  EXPECT_EQ(args.back(), *second.session_id);
  // The resumed child sent the whole conversation again.
  const auto last = api_.message_requests().back();
  EXPECT_TRUE(sent_texts(last).contains("second answer"));
  EXPECT_TRUE(sent_texts(last).contains("first question"));
}

TEST_F(RealClaude, ToolCallsGoThroughOurMcpServerWithTheBearerToken) {
  set_english(true);
  api_.push(lanternix::testing::tool_use_reply("msg_t", "toolu_1", "mcp__lanx__query",
                                               R"({"sql":"select 1"})"));
  // After the tool's result the child asks the model again, so the turn needs this second reply to
  // finish.
  api_.push(lanternix::testing::text_reply("msg_after", {"two rows"}));
  auto outcome = turn("t1", input("count"));
  ASSERT_FALSE(outcome.error) << *outcome.error;
  auto events = take_events();
  const int start = find_event<ToolStartEvent>(events);
  const int end = find_event<ToolEndEvent>(events);
  ASSERT_GE(start, 0);
  // A missing end event would give an index below start, so this one check covers both presence
  // and order.
  ASSERT_GT(end, start);
  // The model uses the full name "mcp__lanx__query"; the event carries it without the server
  // prefix.
  EXPECT_EQ(std::get<ToolStartEvent>(events[start]).name, "query");
  const auto& finished = std::get<ToolEndEvent>(events[end]);
  EXPECT_TRUE(finished.ok);
  EXPECT_EQ(finished.summary, "2 rows");
  bool called = false;
  for (const auto& request : api_.requests()) {
    if (request.target.starts_with("/mcp") && request.body.contains("tools/call")) {
      called = true;
      EXPECT_EQ(request.headers.at("authorization"), "Bearer lanx_agent_secret");
    }
  }
  EXPECT_TRUE(called);
  set_english(false);
}

TEST_F(RealClaude, CancelMidStreamKillsTheChild) {
  api_.push(lanternix::testing::stalled_text_reply("msg_s", "partial"));
  CancelToken cancel;
  auto running = start("t1", input("long question"), cancel);
  ASSERT_TRUE(api_.wait_for_messages(1, std::chrono::seconds(60)));
  bool text_seen = false;
  std::vector<AgentEvent> seen;
  // Polls for at most 30 seconds. The turn runs on another thread and appends to events_, so each
  // look takes the mutex, and the sleep happens before the lock so that the turn is not held up.
  for (int i = 0; i < 3000 && !text_seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex_);
    text_seen = find_event<TextEvent>(events_) >= 0;
  }
  EXPECT_TRUE(text_seen);
  pid_t pid = 0;
  {
    // The running session is out of the table; its child is the only claude of this test.
    std::lock_guard lock(sessions_.mutex);
    EXPECT_TRUE(sessions_.by_tab.empty());
  }
  cancel.cancel();
  // The wait is bounded because get alone would block for as long as the turn hangs.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto outcome = running.get();
  EXPECT_TRUE(outcome.cancelled);
  auto events = take_events();
  EXPECT_EQ(std::get<DoneEvent>(events.back()).stop_reason, "cancelled");
  // pid is still 0, so this checks that the cancelled session was not put back into the table.
  EXPECT_EQ(kept_pid("t1"), pid);
  // The next turn starts a new child.
  api_.push(lanternix::testing::text_reply("msg_n", {"fresh"}));
  auto next = turn("t1", input("again"));
  EXPECT_EQ(next.text, "fresh");
}

TEST_F(RealClaude, AModelStuckOnAFailingToolIsStoppedAsARunaway) {
  // Every answer calls a tool the child does not have, so the child asks again at once, forever.
  api_.set_default(
      lanternix::testing::tool_use_reply("msg_loop", "toolu_loop", "mcp__lanx__missing", "{}"));
  // The limit is passed in with the turn, so twenty requests are enough to trigger the stop.
  const RunawayLimit limit{20, std::chrono::seconds(60)};
  auto running = start("t1", input("loop"), {}, limit);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto outcome = running.get();
  EXPECT_EQ(outcome.error, runaway_error_text(limit));
  const auto events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<ErrorEvent>(events.back()).message, runaway_error_text(limit));
  // The child is gone with the turn and asks nothing more.
  EXPECT_EQ(kept_pid("t1"), 0);
  // The session was never put back in the table, so there is no kept pid to test; the child is
  // looked for by its working folder instead.
  EXPECT_TRUE(lanternix::testing::processes_working_in(dir() / "chat").empty());
  const auto asked = api_.message_requests().size();
  // The guard acts on the first request above the limit, so there must have been at least 21.
  EXPECT_GT(asked, 20u);
  // Replaces the endless tool call, so that the next turn, in a new child, can come to an end.
  api_.set_default(lanternix::testing::text_reply("msg_fine", {"fine"}));
  EXPECT_EQ(turn("t1", input("and now?")).text, "fine");
}

TEST_F(RealClaude, IdleSweepEndsTheChildAndItsFolder) {
  api_.push(lanternix::testing::text_reply("msg_1", {"hi"}));
  turn("t1", input("hello"));
  const pid_t pid = kept_pid("t1");
  ASSERT_GT(pid, 0);
  std::filesystem::path temp;
  {
    std::lock_guard lock(sessions_.mutex);
    // The path is copied under the lock because the sweep destroys the session that owns it.
    temp = sessions_.by_tab.at("t1")->temp->path();
  }
  EXPECT_TRUE(std::filesystem::exists(temp / "mcp.json"));
  // The sweep takes the time as an argument, so 901 idle seconds are simulated by a later clock
  // value and not waited for.
  auto swept = sweep_idle(sessions_, std::chrono::steady_clock::now() + std::chrono::seconds(901),
                          std::chrono::seconds(900));
  EXPECT_EQ(swept, std::vector<std::string>{"t1"});
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

} // namespace
} // namespace lanternix::agent::test
