#include "agent/lang.hpp"
#include "agent/stream.hpp"
#include "agent/summary.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace lanternix::agent {
namespace {

namespace json = boost::json;

struct English {
  English() { set_english(true); }
  ~English() { set_english(false); }
};

std::vector<AgentEvent> feed(CliStreamState& state, std::initializer_list<std::string> lines) {
  std::vector<AgentEvent> out;
  for (const auto& line : lines) {
    for (auto& e : parse_stream_line(state, line)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

TEST(StreamParser, IgnoresBlankNonJsonNonObjectAndSubAgentLines) {
  auto state = new_stream_state();
  auto events = feed(state, {"   ", "  {}  ", "[1,2]", "not json {",
                             R"({"type":"assistant","parent_tool_use_id":"t9","session_id":"S",)"
                             R"("message":{"content":[{"type":"text","text":"hidden"}]}})"});
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(state.session_id);
  events = feed(state, {R"({"type":"assistant","parent_tool_use_id":null,"session_id":"S",)"
                        R"("message":{"content":[{"type":"text","text":"shown"}]}})"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<TextEvent>(events[0]).delta, "shown");
  EXPECT_EQ(state.session_id, "S");
}

TEST(StreamParser, OneSessionEventFromTheFirstInitLine) {
  auto state = new_stream_state();
  auto events = feed(state, {R"({"type":"system","subtype":"init","session_id":"a"})",
                             R"({"type":"system","subtype":"init","session_id":"b"})"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<SessionEvent>(events[0]).session_id, "a");
  EXPECT_EQ(state.session_id, "b");
}

TEST(StreamParser, StreamedTextIsNotRepeatedByTheAssistantLineButItsToolsAre) {
  auto state = new_stream_state();
  auto events = feed(
      state,
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"He"}}})",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"llo"}}})",
       R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello"},)"
       R"({"type":"tool_use","id":"t1","name":"mcp__lanx__query","input":{"sql":"select 1"}}]}})",
       R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"t1","name":"x"}]}})"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<TextEvent>(events[0]).delta, "He");
  EXPECT_EQ(std::get<TextEvent>(events[1]).delta, "llo");
  const auto& start = std::get<ToolStartEvent>(events[2]);
  EXPECT_EQ(start.name, "query");
  EXPECT_EQ(json::serialize(start.input), R"({"sql":"select 1"})");
  EXPECT_EQ(state.text, "Hello");
}

TEST(StreamParser, ToolResultsEndEachToolOnce) {
  English english;
  auto state = new_stream_state();
  feed(
      state,
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__lanx__query"}]}})"});
  auto events = feed(
      state,
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"{\"rows\":[[1],[2]],\"columns\":[\"a\"]}"}]}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":"true","content":"x"}]}})"});
  ASSERT_EQ(events.size(), 2u);
  const auto& end = std::get<ToolEndEvent>(events[0]);
  EXPECT_EQ(end.name, "query");
  EXPECT_EQ(end.summary, "2 rows");
  EXPECT_TRUE(end.ok);
  const auto& unknown = std::get<ToolEndEvent>(events[1]);
  EXPECT_EQ(unknown.name, "");
  EXPECT_TRUE(unknown.ok); // "true" as a text is not the JSON value
  EXPECT_TRUE(unfinished_tools(state).empty());
}

TEST(StreamParser, ResultCostAndErrorText) {
  struct Case {
    std::string line;
    std::optional<double> cost;
    std::string error_text;
  };
  const Case cases[] = {
      {R"({"type":"result","model_usage_since_last_result":{"a":{"costUSD":0.25},"b":{"costUSD":1},"c":{}},"total_cost_usd":9,"is_error":true,"result":"  boom "})",
       1.25, "boom"},
      {R"({"type":"result","total_cost_usd":9,"is_error":true,"result":"","errors":["x",{"message":"y"}]})",
       9.0, "x; y"},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true})", std::nullopt,
       "claude reported an error (error_max_turns)"},
  };
  for (const auto& c : cases) {
    auto state = new_stream_state();
    feed(state, {c.line});
    ASSERT_TRUE(state.result) << c.line;
    EXPECT_EQ(state.result->usage.cost, c.cost) << c.line;
    EXPECT_TRUE(state.result->is_error);
    EXPECT_EQ(result_error_text(*state.result), c.error_text);
  }
}

TEST(StreamParser, McpFailureOnlyForOurServer) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":[{"name":"lanx","status":"failed"}]})",
       "failed"},
      {R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":[{"name":"other","status":"failed"}]})",
       std::nullopt},
      {R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":[{"name":"lanx","status":"connected"}]})",
       std::nullopt},
      {R"({"type":"system","subtype":"init","session_id":"s","mcp_servers":[{"name":"lanx","status":"needs-auth"}]})",
       "needs-auth"},
  };
  for (const auto& [line, failure] : cases) {
    auto state = new_stream_state();
    feed(state, {line});
    EXPECT_EQ(state.mcp_failure, failure) << line;
  }
}

TEST(StreamParser, UserContentPutsTheTextFirst) {
  json::array blocks{json::object{{"type", "image"}}};
  EXPECT_EQ(json::serialize(cli_user_content("hi", blocks)),
            R"([{"type":"text","text":"hi"},{"type":"image"}])");
}

TEST(Summaries, Table) {
  English english;
  struct Case {
    std::string name;
    std::string output; // JSON
    bool ok;
    std::string summary;
  };
  const Case cases[] = {
      {"query", "null", false, "Error: Unknown error"},
      {"query", R"({"error":{"message":"denied"}})", false, "Error: denied"},
      {"propose_query", R"({"x":1})", true, "Proposed"},
      {"q", R"({"results":[{"rows":[]},{"affected":3}]})", true, "2 statements · 3 rows affected"},
      {"q", R"({"results":[{"affected":3}]})", true, "3 rows affected"},
      {"q", R"({"environments":[1,2,3,4,5],"rows":[1]})", true, "5 environments"},
      {"q", R"({"sample":20,"columns":["a","b"],"fields":["x"],"kind":"table","indexes":[]})", true,
       "20 sampled · 2 columns · 1 fields · 0 indexes"},
      {"q", R"({"rows":[],"docs":["d1","d2"]})", true, "2 documents"},
      {"q", R"({"rows":[]})", true, "0 rows"},
      {"q", R"({"affected":1234,"truncated":true})", true, "1,234 rows affected (truncated)"},
      {"q", R"({"count":12345})", true, "12,345"},
      {"q", R"({"total":-1})", true, R"({"total":-1})"},
      {"q", R"({"summary":"  "  ,"count":2})", true, "2"},
      {"q", R"([1,2,3])", true, "3 items"},
      {"q", R"("first\nsecond")", true, "first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_end_summary(c.name, json::parse(c.output), c.ok), c.summary) << c.output;
  }
  set_english(false);
  EXPECT_EQ(tool_end_summary("q", json::parse(R"({"rows":[[1],[2]]})"), true), "2 行");
  EXPECT_EQ(tool_end_summary("q", nullptr, false), "出错：未知错误");
}

TEST(Summaries, OutputValueAndCuts) {
  json::value spaced = "  [1,2,3] ";
  EXPECT_EQ(json::serialize(tool_output_value(&spaced)), "[1,2,3]");
  json::value broken = "[not json\nline two";
  EXPECT_EQ(tool_output_value(&broken).as_string(), "[not json\nline two");
  EXPECT_EQ(tool_output_value(nullptr).as_string(), "");
  EXPECT_EQ(tool_end_summary("q", tool_output_value(nullptr), true), "");
  const std::string long_summary(200, 's');
  json::value with_summary = {{"summary", long_summary}};
  std::string cut_summary(119, 's');
  cut_summary.append("…");
  EXPECT_EQ(tool_end_summary("q", with_summary, true), cut_summary);
  std::string cut_text(59, 'a');
  cut_text.append("…");
  EXPECT_EQ(truncate_chars(std::string(61, 'a'), 60), cut_text);
  EXPECT_EQ(truncate_chars(std::string(60, 'a'), 60), std::string(60, 'a'));
  EXPECT_EQ(truncate_chars("数据库连接", 3), "数据…");
  EXPECT_EQ(group_digits(1234567), "1,234,567");
  EXPECT_EQ(group_digits(999), "999");
}

} // namespace
} // namespace lanternix::agent
