// Agent conversations on a custom endpoint with the runner "direct": agent.send answered through
// the Messages API stand-in with the agent's tools run in-process against the shared PostgreSQL
// server; the stored API history carried into the next turn; stop and clear during a stalled
// reply; attachments in the request body; the endpoint's failures as the user sees them.
#include "base/base64.hpp"
#include "core/agent/tests/agent_fixture.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
namespace peer = lanternix::testing;
using lanternix::testing::MessagesReply;
using lanternix::testing::text_reply;
using lanternix::testing::tool_use_reply;

struct DirectConversation : AgentFixture {
  void SetUp() override {
    server = postgres();
    CONN_SERVER_OR_SKIP(server);
    set_language_english(true);
    // The environment is made before the connection that is to live in it.
    new_env("dev", false);
    conn = postgres_conn(*server);
    // The model name is saved with blanks around it; the request is later expected to carry it
    // without them.
    const std::string saved = call(
        "models.save",
        R"({"model":{"id":"d1","name":"Direct stand-in","baseUrl":)" + json_quoted(api.base_url()) +
            R"(,"model":" stand-in-model ","runner":"direct"},"apiKey":"sk-direct"})");
    // A fatal failure in SetUp keeps the test body from running, so no test starts without its
    // model.
    ASSERT_TRUE(saved.starts_with(R"({"result")")) << saved;
  }

  // agent.send on the connection through the endpoint `model`; `extra` are further members.
  std::string send_direct(const std::string& tab, const std::string& text,
                          const std::string& extra = "", const std::string& model = "d1") {
    // `extra` is pasted in behind the model object, so it must begin with a comma, as in
    // ,"attachments":[...].
    return call("agent.send", R"({"tabId":)" + json_quoted(tab) + R"(,"text":)" +
                                  json_quoted(text) + R"(,"context":{"connId":)" +
                                  json_quoted(conn) + R"(},"model":{"kind":"custom","id":)" +
                                  json_quoted(model) + "}" + extra + "}");
  }

  std::string sent_message_id(const std::string& sent) {
    // Needs a successful answer: an error has no result member and the lookup throws.
    return std::string(json::parse(sent).at("result").at("messageId").as_string());
  }

  // Waits for the turn's last event and for the answer in the store.
  void wait_for_answer(const std::string& tab, std::size_t messages) {
    ASSERT_TRUE(wait_until([&] { return turn_ended(tab); }));
    // `messages` counts the whole conversation of the tab, so a second turn waits for 4, not 2.
    ASSERT_TRUE(wait_until([&] { return history(tab).as_array().size() == messages; }))
        << history(tab);
    // The running state is waited for too, because a send to a tab that is still answering is
    // refused.
    ASSERT_TRUE(wait_until([&] { return !running(tab); }));
  }

  // The event types of the tab in order, repeats folded.
  std::vector<std::string> event_types(const std::string& tab) {
    std::vector<std::string> types;
    for (const auto& event : agent_events(tab)) {
      const std::string type(event.at("type").as_string());
      // Only neighbours are folded: text, text, done becomes text, done, while a text after a tool
      // call would show up again.
      if (types.empty() || types.back() != type) {
        types.push_back(type);
      }
    }
    return types;
  }

  // Counts finished turns, whether they ended in done or in error. This tells a second turn's end
  // from the first one's on the same tab.
  std::size_t ended_turns(const std::string& tab) {
    std::size_t ended = 0;
    for (const auto& event : agent_events(tab)) {
      ended += event.at("type") == "done" || event.at("type") == "error" ? 1 : 0;
    }
    return ended;
  }

  // The returned reference points into the member `events`, so it lasts until the next call
  // replaces that list. The tab must have at least one event.
  const json::value& last_event(const std::string& tab) {
    events = agent_events(tab);
    return events.back();
  }

  // The stored api_history: null when the row or the column is empty.
  json::value api_history(const std::string& tab) {
    auto rows = core->store.query(
        "SELECT api_history FROM chats WHERE tab_id = ?",
        [](const sqlite::Statement& row) {
          sqlite::RowReader read(row);
          auto text = read.opt_text();
          return read.finish(std::move(text));
        },
        tab);
    // A failed query also gives null, so a null result alone does not prove that the row is empty.
    if (!rows || rows->empty() || !rows->front()) {
      return nullptr;
    }
    return json::parse(*rows->front());
  }

  // A reply that starts its text and then writes nothing more.
  static MessagesReply stalled_reply() {
    MessagesReply reply;
    // The text block is opened and given one piece but not closed, and no closing event of the
    // message follows. The turn therefore has partial text to keep when it is stopped.
    reply.body = {peer::MessagesPiece{
        peer::sse_message_start("msg_s") +
            peer::sse_event(
                "content_block_start",
                json::parse(
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")) +
            peer::sse_event(
                "content_block_delta",
                json::parse(
                    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})")),
        {}}};
    reply.stall = true;
    return reply;
  }

  lanternix::testing::PostgresServer* server = nullptr;
  std::string conn;
  // Holds the events that `last_event` returns a reference into.
  std::vector<json::value> events;
};

TEST_F(DirectConversation, AToolCallingTurnIsAnsweredAndItsHistoryCarriesOn) {
  // The tools carry no prefix here, unlike those offered over MCP. The raw string needs its own
  // delimiter because the statement ends in a parenthesis followed by a quote, which would close a
  // plain one.
  api.push(tool_use_reply("msg_t", "toolu_1", "query",
                          R"x({"statement":"SELECT n FROM (VALUES (1), (2)) AS v(n)"})x"));
  api.push(text_reply("msg_a", {"There are ", "two."}));
  const std::string sent = send_direct("tab-d", "how many?");
  ASSERT_TRUE(sent.starts_with(R"({"result":{"messageId":")")) << sent;
  const std::string message_id = sent_message_id(sent);
  wait_for_answer("tab-d", 2);

  EXPECT_EQ(event_types("tab-d"),
            (std::vector<std::string>{"tool_start", "tool_end", "text", "done"}));
  for (const auto& event : agent_events("tab-d")) {
    EXPECT_EQ(event.at("messageId"), message_id.c_str());
    if (event.at("type") == "tool_end") {
      EXPECT_EQ(event.at("ok"), true) << event;
      EXPECT_TRUE(event.at("summary").as_string().starts_with("2 rows")) << event;
    }
  }
  EXPECT_EQ(last_event("tab-d").at("stopReason"), "end_turn");
  const auto answer = history("tab-d").at(1);
  EXPECT_EQ(answer.at("role"), "assistant");
  EXPECT_EQ(answer.at("id"), message_id.c_str());
  EXPECT_TRUE(answer.at("error").is_null()) << answer;
  const auto& parts = answer.at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u) << answer;
  EXPECT_EQ(parts[0].at("type"), "tool");
  EXPECT_EQ(parts[1].at("text"), "There are two.");

  // The requests: the agent's tools under their own names (never execute), the tab's prompts,
  // the key in its header, and the rows read through the tab's session fed back.
  const auto requests = api.message_requests();
  // Exactly two: the question, then the same conversation with the tool's result. The checks below
  // rely on these positions.
  ASSERT_EQ(requests.size(), 2u);
  const auto first = requests[0].json();
  EXPECT_EQ(first.at("model"), "stand-in-model");
  EXPECT_EQ(requests[0].headers.at("x-api-key"), "sk-direct");
  std::vector<std::string> tools;
  for (const auto& tool : first.at("tools").as_array()) {
    tools.emplace_back(tool.at("name").as_string());
  }
  // The whole list is compared, so a tool that is added, removed or moved fails here.
  EXPECT_EQ(tools,
            (std::vector<std::string>{"list_environments", "list_connections", "describe", "query",
                                      "explain", "audit_query", "visualize", "propose_query"}));
  EXPECT_NE(first.at("system").as_string().find("Lanternix AI Editor"), std::string::npos);
  // The body is raw JSON, so the line breaks are searched for as a backslash and an n. The context
  // follows the user's text in the same string.
  EXPECT_NE(requests[0].body.find("how many?\\n\\n<context>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("[[1],[2]]"), std::string::npos);

  // The stored history is the loop's; the next turn sends it with its own message after it.
  const auto stored = api_history("tab-d");
  ASSERT_TRUE(stored.is_array()) << stored;
  // Four entries: the question, the tool call, its result and the final text.
  ASSERT_EQ(stored.as_array().size(), 4u) << stored;
  EXPECT_EQ(stored.at(1).at("content").at(0).at("type"), "tool_use");
  EXPECT_EQ(stored.at(2).at("content").at(0).at("type"), "tool_result");
  api.push(text_reply("msg_b", {"Still two."}));
  ASSERT_TRUE(send_direct("tab-d", "and now?").starts_with(R"({"result")"));
  wait_for_answer("tab-d", 4);
  const auto third = api.message_requests().at(2).json();
  const auto& sent_history = third.at("messages").as_array();
  // The four stored entries and the new question make five.
  ASSERT_EQ(sent_history.size(), 5u) << sent_history;
  for (std::size_t i = 0; i < 4; ++i) {
    // The entries must go out again unchanged, which keeps the tool call paired with its result.
    EXPECT_EQ(sent_history[i], stored.at(i)) << i;
  }
  EXPECT_TRUE(sent_history[4].at("content").at(0).at("text").as_string().starts_with("and now?"));
  // The five messages sent and the new answer make six.
  EXPECT_EQ(api_history("tab-d").as_array().size(), 6u);
}

TEST_F(DirectConversation, StopAndClearDuringAStalledReply) {
  // Stop: the turn ends as cancelled with the text so far; the history keeps the user message.
  api.push(stalled_reply());
  ASSERT_TRUE(send_direct("tab-s", "a slow question").starts_with(R"({"result")"));
  // Stopping before the first piece of text has arrived would leave nothing to keep, and the check
  // for "Let me " would fail.
  ASSERT_TRUE(wait_until([&] { return event_types("tab-s") == std::vector<std::string>{"text"}; }));
  EXPECT_EQ(call("agent.stop", R"({"tabId":"tab-s"})"), R"({"result":{}})");
  wait_for_answer("tab-s", 2);
  EXPECT_EQ(last_event("tab-s").at("type"), "done");
  EXPECT_EQ(last_event("tab-s").at("stopReason"), "cancelled");
  const auto answer = history("tab-s").at(1);
  EXPECT_EQ(answer.at("done"), true);
  EXPECT_TRUE(answer.at("error").is_null()) << answer;
  EXPECT_EQ(answer.at("parts").at(0).at("text"), "Let me ");
  const auto kept = api_history("tab-s");
  ASSERT_TRUE(kept.is_array()) << kept;
  // The partial answer is shown to the user but left out of what the next turn sends.
  ASSERT_EQ(kept.as_array().size(), 1u) << kept;
  EXPECT_EQ(kept.at(0).at("role"), "user");

  // Clear: nothing is written back, and the next turn starts from an empty history.
  api.push(stalled_reply());
  ASSERT_TRUE(send_direct("tab-s", "another slow one").starts_with(R"({"result")"));
  // The first turn already left a text event on this tab, so the second turn is recognised by its
  // request instead.
  ASSERT_TRUE(api.wait_for_messages(2, std::chrono::minutes(2)));
  EXPECT_EQ(call("agent.clear", R"({"tabId":"tab-s"})"), R"({"result":{}})");
  // One end comes from the stop and one from the clear. Reading the history only after the second
  // would reveal a late write.
  ASSERT_TRUE(wait_until([&] { return ended_turns("tab-s") == 2; }));
  EXPECT_EQ(history("tab-s"), json::array());
  EXPECT_TRUE(api_history("tab-s").is_null());
  api.push(text_reply("msg_c", {"Fresh."}));
  ASSERT_TRUE(send_direct("tab-s", "hello again").starts_with(R"({"result")"));
  // The count starts again after the clear: the new question and its answer are 2.
  wait_for_answer("tab-s", 2);
  // The third request holds just the new question, with nothing from the two earlier turns.
  EXPECT_EQ(api.message_requests().at(2).json().at("messages").as_array().size(), 1u);
}

TEST_F(DirectConversation, StopDuringASlowQuery) {
  api.push(tool_use_reply("msg_q", "toolu_q", "query", R"x({"statement":"SELECT pg_sleep(30)"})x"));
  ASSERT_TRUE(send_direct("tab-q", "slow").starts_with(R"({"result")"));
  // The stop must arrive while the query runs; the 30 seconds of sleep leave ample time for that.
  ASSERT_TRUE(
      wait_until([&] { return event_types("tab-q") == std::vector<std::string>{"tool_start"}; }));
  EXPECT_EQ(call("agent.stop", R"({"tabId":"tab-q"})"), R"({"result":{}})");
  wait_for_answer("tab-q", 2);

  // The call lost its race against the stop: no result, and nothing more asked of the model.
  EXPECT_EQ(event_types("tab-q"), (std::vector<std::string>{"tool_start", "tool_end", "done"}));
  // Position 1 is the tool's end, between its start at 0 and done at 2.
  const auto end = agent_events("tab-q").at(1);
  EXPECT_EQ(end.at("ok"), false);
  EXPECT_EQ(end.at("summary"), "Cancelled");
  EXPECT_EQ(end.at("output").at("error").at("code"), "cancelled");
  EXPECT_EQ(last_event("tab-q").at("stopReason"), "cancelled");
  EXPECT_EQ(api.message_requests().size(), 1u);
  const auto kept = api_history("tab-q");
  // The question, the tool call and a result marked as an error. The API expects a result for each
  // tool call, so the cancelled one gets its own and the history can be sent again.
  ASSERT_EQ(kept.as_array().size(), 3u) << kept;
  EXPECT_EQ(kept.at(2).at("content").at(0).at("is_error"), true);
}

TEST_F(DirectConversation, AttachmentsTravelWithTheMessage) {
  const auto png_bytes = base::base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQ"
                                             "VR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png_bytes);
  // Kept as decoded bytes, from which both the expected size and the expected encoding are worked
  // out.
  const std::string png(png_bytes->begin(), png_bytes->end());
  // The two files use the two accepted forms: bare base64 for the CSV, a data URL with its prefix
  // for the picture.
  const std::string attachments =
      R"(,"attachments":[{"name":"notes.csv","mime":"text/csv","data":")" +
      base::base64_encode(std::string_view("id,name\n1,Ada\n")) +
      R"("},{"name":"dot.png","mime":"image/png","data":"data:image/png;base64,)" +
      base::base64_encode(png) + R"(","thumb":"data:image/png;base64,AAAA"}])";
  api.push(text_reply("msg_p", {"Seen."}));
  // A blank text is accepted here because files come with it.
  const std::string sent = send_direct("tab-a", "  ", attachments);
  ASSERT_TRUE(sent.starts_with(R"({"result")")) << sent;
  wait_for_answer("tab-a", 2);

  // The stored message: the placeholder text and one record per file, without the data.
  const auto user = history("tab-a").at(0);
  EXPECT_EQ(user.at("text"), "(see the attachments)");
  // The size is that of the decoded file: 8 bytes for the header line and 6 for the row give 14. A
  // file sent without a thumb is stored with null.
  EXPECT_EQ(base::to_json_text(user.at("attachments")),
            R"([{"name":"notes.csv","kind":"text","size":14,"thumb":null},)"
            R"({"name":"dot.png","kind":"image","size":)" +
                std::to_string(png.size()) + R"(,"thumb":"data:image/png;base64,AAAA"}])");

  // The request: the text, then each file's block in order, the picture encoded anew.
  const auto content = api.message_requests().at(0).json().at("messages").at(0).at("content");
  ASSERT_EQ(content.as_array().size(), 3u) << content;
  EXPECT_TRUE(
      content.at(0).at("text").as_string().starts_with("(see the attachments)\n\n<context>"));
  EXPECT_EQ(content.at(1).at("type"), "text");
  EXPECT_NE(content.at(1).at("text").as_string().find("id,name\n1,Ada"), std::string::npos)
      << content.at(1);
  // The data URL's prefix is gone; the media type has its own member and the data is bare base64.
  EXPECT_EQ(base::to_json_text(content.at(2)),
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                base::base64_encode(png) + R"("}})");
}

TEST_F(DirectConversation, RefusedAttachmentsStoreNothing) {
  // Eleven empty objects, one above the limit. They have neither name nor data, yet the answer is
  // about their number, so the count is checked before the contents.
  std::string eleven;
  for (int i = 0; i < 11; ++i) {
    eleven += std::string(i ? "," : "") + "{}";
  }
  struct Case {
    std::string attachments;
    std::string message;
  };
  // The second case is base64 without its padding; the third is plain text under a spreadsheet's
  // name, refused with the reader's own message.
  const std::vector<Case> cases = {
      {"[" + eleven + "]", "At most 10 attachments per message"},
      {R"([{"name":"a.txt","data":"aGk"}])", "Couldn't read the attachment a.txt"},
      {R"([{"name":"data.xlsx","data":")" + base::base64_encode(std::string_view("id,name\n")) +
           R"("}])",
       "Couldn't read data.xlsx: Cannot detect file format"},
  };
  // All cases use one tab, so the single check of its history below covers them together.
  for (const auto& each : cases) {
    EXPECT_EQ(send_direct("tab-r", "look", R"(,"attachments":)" + each.attachments),
              R"({"error":{"code":"bad_request","message":)" + json_quoted(each.message) + "}}")
        << each.attachments;
  }
  EXPECT_EQ(history("tab-r"), json::array());
  EXPECT_FALSE(running("tab-r"));
  EXPECT_TRUE(api.message_requests().empty());
}

TEST_F(DirectConversation, TheEndpointsFailuresAreShownAndStored) {
  // The body and content type are emptied to get a bare 401, which is stored as "no response
  // body".
  MessagesReply refused = peer::json_reply(401, nullptr);
  refused.body = {};
  refused.content_type = "";
  struct Case {
    std::string model;
    std::optional<MessagesReply> reply;
    std::string shown;
    std::string stored;
    std::size_t kept_history; // the stored api_history's length afterwards (0: none)
  };
  // For the refused key the user sees a hint while the store keeps the HTTP error. In the first
  // two cases the question stays in the history although the request failed. The unknown model is
  // reported by the turn, not by agent.send, and leaves no history; it has no reply because no
  // request is expected.
  const std::vector<Case> cases = {
      {"d1", refused, "Direct stand-in refused the key — check it in Settings → Models",
       "HTTP 401: no response body", 1},
      {"d1",
       peer::json_reply(
           400,
           json::parse(
               R"({"type":"error","error":{"type":"invalid_request_error","message":"model: unknown model"}})")),
       "HTTP 400: model: unknown model", "HTTP 400: model: unknown model", 1},
      {"gone", std::nullopt, "Model not found", "Model not found", 0},
  };
  int n = 0;
  for (const auto& each : cases) {
    // A fresh tab for each case keeps its events and history apart from the others.
    const std::string tab = "tab-e" + std::to_string(n++);
    if (each.reply) {
      api.push(*each.reply);
    }
    const std::string sent = send_direct(tab, "hi", "", each.model);
    ASSERT_TRUE(sent.starts_with(R"({"result")")) << sent;
    wait_for_answer(tab, 2);
    // A failed turn ends with the error event alone; no done follows it.
    EXPECT_EQ(event_types(tab), std::vector<std::string>{"error"}) << each.stored;
    EXPECT_EQ(last_event(tab).at("message"), each.shown.c_str());
    EXPECT_EQ(history(tab).at(1).at("error"), each.stored.c_str());
    const auto kept = api_history(tab);
    // A null history counts as length 0, which is what the unknown model expects.
    EXPECT_EQ(kept.is_array() ? kept.as_array().size() : 0u, each.kept_history) << kept;
  }
}

} // namespace
} // namespace lanternix::core::test
