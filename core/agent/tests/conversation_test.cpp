// Agent conversations end to end: agent.send through the real Claude Code program (aimed at the
// Messages API stand-in with scripted tool calls), the agent's own MCP server and the shared
// PostgreSQL and MariaDB servers; the refusals of a send; agent.clear during a hung turn.
#include "base/base64.hpp"
#include "core/agent/chat_folder.hpp"
#include "core/agent/tests/agent_fixture.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using lanternix::testing::MessagesReply;
using lanternix::testing::text_reply;
using lanternix::testing::tool_use_reply;

// Runs whole turns through the external program and compares three views of them: the events sent
// to the user interface, the conversation in the store and the request bodies the model endpoint
// received. Replies are queued on `api` before a message is sent, because the program fetches them
// while the turn runs. agent.send answers with a message id before the turn is over, so the tests
// poll for its end before they read any result. The last two tests cover sends that are refused
// and a turn that is cleared while it hangs.
struct AgentConversation : ClaudeCodeOnPostgres {};

TEST_F(AgentConversation, AToolCallingTurnIsStreamedAndStored) {
  auto* maria = mariadb();
  CONN_SERVER_OR_SKIP(maria);
  // Both statements give one column n with the rows 1 and 2, so one set of expectations serves
  // both engines.
  struct Engine {
    std::string tab;
    std::string conn;
    std::string database;
    std::string statement; // two rows of n
    std::string engine;    // as the system prompt names it
  };
  // The MariaDB connection is expected under the name MySQL in the prompt.
  const std::vector<Engine> engines = {
      {"tab-1", conn, "postgres", "SELECT n FROM (VALUES (1), (2)) AS v(n)", "PostgreSQL"},
      {"tab-2", save_mariadb(*maria), "mysql", "SELECT 1 AS n UNION ALL SELECT 2", "MySQL"},
  };
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.tab);
    // Both rounds share one endpoint and its request list, so the second round must count from
    // here to find its own first request.
    const std::size_t asked_before = api.message_requests().size();
    // Replies are used in the order they are queued: first the tool call, then the text that
    // follows its result. The program knows the tool by its MCP name, with the server's prefix.
    api.push(tool_use_reply("msg_t", "toolu_1", "mcp__lanx__query",
                            R"({"statement":)" + json_quoted(engine.statement) + "}"));
    api.push(text_reply("msg_after", {"There are ", "two."}));

    // The blanks around the text are there to be trimmed: the stored message below is "how many?".
    const std::string sent =
        send(engine.tab, "  how many?  ", engine.conn, R"(,"db":)" + json_quoted(engine.database));
    // An error answer has no result member, so this must hold before the id is parsed out of it.
    ASSERT_TRUE(sent.starts_with(R"({"result":{"messageId":")")) << sent;
    EXPECT_TRUE(sent.ends_with(R"(","notice":null}})")) << sent;
    const std::string message_id(json::parse(sent).at("result").at("messageId").as_string());
    ASSERT_TRUE(wait_until([&] { return turn_ended(engine.tab); })) << sink->seen().size();

    // Events: text, the tool's start and end, done; each for this tab and message.
    std::vector<std::string> types;
    for (const auto& event : agent_events(engine.tab)) {
      EXPECT_EQ(event.at("messageId"), message_id.c_str());
      const std::string type(event.at("type").as_string());
      // Repeats in a row are folded because the number of text events is not fixed by the test:
      // text, text, done counts as text, done.
      if (types.empty() || types.back() != type) {
        types.push_back(type);
      }
      if (type == "tool_end") {
        EXPECT_EQ(event.at("ok"), true) << event;
        EXPECT_TRUE(event.at("summary").as_string().starts_with("2 rows")) << event;
      }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"tool_start", "tool_end", "text", "done"}));

    // Waited for separately, since the end event does not by itself show that the answer has
    // reached the store.
    ASSERT_TRUE(wait_until([&] { return history(engine.tab).as_array().size() == 2; }));
    const auto messages = history(engine.tab).as_array();
    EXPECT_EQ(messages[0].at("role"), "user");
    EXPECT_EQ(messages[0].at("text"), "how many?");
    const auto& answer = messages[1].as_object();
    EXPECT_EQ(answer.at("role"), "assistant");
    EXPECT_EQ(answer.at("id"), message_id.c_str());
    EXPECT_EQ(answer.at("done"), true);
    EXPECT_TRUE(answer.at("error").is_null()) << answer;
    const auto& parts = answer.at("parts").as_array();
    // The tool's start and end make one part, and the two pieces of text are joined into another.
    ASSERT_EQ(parts.size(), 2u) << answer;
    EXPECT_EQ(parts[0].at("type"), "tool");
    EXPECT_EQ(parts[0].at("ok"), true);
    EXPECT_TRUE(parts[0].at("summary").as_string().starts_with("2 rows")) << parts[0];
    EXPECT_EQ(parts[0].at("running"), false);
    EXPECT_EQ(parts[1].at("text"), "There are two.");
    EXPECT_FALSE(running(engine.tab));

    // The session and its credentials are kept for the next message; the model saw the tab's
    // engine, its context and the rows.
    auto row = core->store.query(
        "SELECT session_id, auth_identity, model, archived FROM chats WHERE tab_id = ?",
        [](const sqlite::Statement& stmt) {
          // The columns are read in the order of the SELECT, so a change to one needs the same
          // change to the other.
          sqlite::RowReader read(stmt);
          auto session = read.opt_text();
          auto identity = read.opt_text();
          auto model = read.opt_text();
          auto archived = read.integer();
          return read.finish(std::make_tuple(session, identity, model, archived));
        },
        engine.tab);
    ASSERT_TRUE(row && row->size() == 1);
    EXPECT_TRUE(std::get<0>(row->front()).has_value());
    EXPECT_EQ(std::get<1>(row->front()), "url:" + api.base_url());
    EXPECT_EQ(std::get<2>(row->front()), "Stand-in");
    EXPECT_EQ(std::get<3>(row->front()), 0);
    const auto requests = api.message_requests();
    // One request brings the tool call and another carries its result. The bound also guards the
    // index below.
    ASSERT_GE(requests.size(), asked_before + 2);
    const std::string first = requests[asked_before].body;
    EXPECT_NE(first.find("<context>"), std::string::npos);
    EXPECT_NE(first.find("Focus: nothing specific open (database `" + engine.database + "`)"),
              std::string::npos);
    EXPECT_NE(first.find("— " + engine.engine + " "), std::string::npos);
    // Two rows of one column reach the model as [[1],[2]]. The last request is searched because
    // the rows exist only after the tool has run.
    EXPECT_NE(requests.back().body.find("[[1],[2]]"), std::string::npos);
  }
}

TEST_F(AgentConversation, AttachmentsReachTheModelThroughClaudeCode) {
  api.push(text_reply("msg_csv", {"Read it."}));
  // The file's content travels as base64 inside the JSON parameters.
  const std::string attachments = R"(,"attachments":[{"name":"notes.csv","data":")" +
                                  base::base64_encode(std::string_view("id,name\n1,Ada\n")) +
                                  R"("}])";
  const std::string sent =
      call("agent.send", R"({"tabId":"tab-csv","text":"what is in it?","context":{"connId":)" +
                             json_quoted(conn) + R"(},"model":{"kind":"custom","id":"m1"})" +
                             attachments + "}");
  ASSERT_TRUE(sent.starts_with(R"({"result")")) << sent;
  ASSERT_TRUE(wait_until([&] { return history("tab-csv").as_array().size() == 2; }));
  EXPECT_EQ(history("tab-csv").at(0).at("attachments").at(0).at("name"), "notes.csv");
  // The user line's blocks come to the model after the text, as the model's own content.
  bool seen = false;
  // The whole request list is searched, so the test does not depend on which request carries the
  // file. The body is raw JSON text, which is why the quotes in the searched string keep their
  // backslashes.
  for (const auto& request : api.message_requests()) {
    seen = seen || request.body.find(R"(<attachment name=\"notes.csv\")") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST_F(AgentConversation, RefusedSendsStoreNothing) {
  // The environment comes first so that the connection saved next falls under it; the refusal
  // below names locked.
  const std::string off_env = new_env("locked", false, "off");
  const std::string off_conn = postgres_conn(*server);
  (void)off_env;
  struct Case {
    std::string params;
    std::string answer;
  };
  // The first and last cases also lack a connection but are refused for their tab id, so that is
  // checked first. A text of blanks and line breaks counts as empty.
  const std::vector<Case> cases = {
      {R"({"text":"x"})", R"({"error":{"code":"bad_request","message":"missing tabId"}})"},
      {R"({"tabId":"t2","text":" \n ","context":{"connId":")" + conn + R"("}})",
       R"({"error":{"code":"bad_request","message":"Type a message"}})"},
      {R"({"tabId":"t2","text":"hi","context":{}})",
       R"({"error":{"code":"bad_request","message":"This tab has no connection yet"}})"},
      {R"({"tabId":"t2","text":"hi","context":{"connId":")" + off_conn + R"("}})",
       R"({"error":{"code":"forbidden","message":"The AI policy of locked is Off: the Agent isn't available here"}})"},
      {R"({"tabId":"ask:team-9:c1","text":"hi"})",
       R"({"error":{"code":"forbidden","message":"This conversation belongs to another workspace"}})"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(call("agent.send", each.params), each.answer) << each.params;
  }
  // A tab without a stored conversation has an empty history, not an error.
  EXPECT_EQ(history("t2"), json::array());
  EXPECT_EQ(history("ask:team-9:c1"), json::array());
  EXPECT_FALSE(running("t2"));
}

TEST_F(AgentConversation, ClearingAHungTurnErasesEverything) {
  // The model never finishes its answer.
  MessagesReply hung = text_reply("msg_h", {"thinking about it"});
  // The body is cut down to the opening event, and `stall` then holds the reply open, so the turn
  // cannot end by itself.
  hung.body = {
      lanternix::testing::MessagesPiece{lanternix::testing::sse_message_start("msg_h"), {}}};
  hung.stall = true;
  api.push(hung);
  const std::string sent = send("tab-h", "a slow question", conn);
  ASSERT_TRUE(sent.starts_with(R"({"result")")) << sent;
  // Once the request has arrived the turn is really under way; the token and folder read below
  // belong to a running turn.
  ASSERT_TRUE(api.wait_for_messages(1, std::chrono::minutes(2)));
  // Taken before the clear, because it is used afterwards to show that it no longer opens the
  // agent's tools.
  const auto token = tab_token(*core, "tab-h");
  ASSERT_TRUE(token);
  const auto folder = chat_folder(core->data_dir, "tab-h").value();
  EXPECT_TRUE(fs::is_directory(folder));

  // A second message while the turn runs is refused and leaves the stored row as it was.
  EXPECT_EQ(
      send("tab-h", "again", conn),
      R"({"error":{"code":"bad_request","message":"The Agent is still answering — stop it or wait"}})");
  // The one message is the first question; neither "again" nor a part of the answer was added.
  EXPECT_EQ(history("tab-h").as_array().size(), 1u);

  EXPECT_EQ(call("agent.clear", R"({"tabId":"tab-h"})"), R"({"result":{}})");
  EXPECT_EQ(history("tab-h"), json::array());
  EXPECT_FALSE(running("tab-h"));
  EXPECT_EQ(agent_tool(*token, "list_environments", "{}"), "forbidden: agent session expired");
  // The folder may outlive the answer to agent.clear for a while, so its removal is polled for.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(folder); }));
  // The cancelled turn ends without writing the conversation back.
  ASSERT_TRUE(wait_until([&] { return turn_ended("tab-h"); }));
  EXPECT_EQ(history("tab-h"), json::array());

  // Stopping an idle tab and deleting an unknown conversation both succeed, so a caller need not
  // check first.
  EXPECT_EQ(call("agent.stop", R"({"tabId":"tab-h"})"), R"({"result":{}})");
  EXPECT_EQ(call("agent.clear", "{}"),
            R"({"error":{"code":"bad_request","message":"missing tabId"}})");
  EXPECT_EQ(call("ask.delete", R"({"id":"never"})"), R"({"result":{}})");
}

} // namespace
} // namespace lanternix::core::test
