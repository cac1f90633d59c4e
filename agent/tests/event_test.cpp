/*
 * Covers what the agent shows of a turn: events folded into the stored parts of a message, events
 * turned into JSON payloads, and errors turned into text. The JSON is compared in serialized form,
 * so the order of the fields counts as well. The failure messages also depend on a language switch
 * shared by the whole process, which the last test turns on and back off.
 */
#include "agent/errors.hpp"
#include "agent/event.hpp"
#include "agent/lang.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace lanternix::agent {
namespace {

namespace json = boost::json;

TEST(AgentEvents, PartsGrowAndToolsEndInPlace) {
  json::array parts;
  // "a" and "b" join into one text part because nothing stands between them, while "c" starts a
  // new one after the tool. The end of t1 is matched by id, so it completes the tool part although
  // "c" already follows it. The end of "nope" matches no part and the session event has nothing to
  // show, so neither adds anything.
  for (const AgentEvent& e : std::vector<AgentEvent>{
           TextEvent{"a"}, TextEvent{"b"}, ToolStartEvent{"t1", "query", json::object{}},
           TextEvent{"c"}, ToolEndEvent{"t1", "query", "2 rows", json::value(2), 7, true},
           ToolEndEvent{"nope", "x", "s", nullptr, 0, false}, SessionEvent{"s"}}) {
    apply_event(parts, e);
  }
  EXPECT_EQ(json::serialize(parts),
            R"([{"type":"text","text":"ab"},{"type":"tool","id":"t1","name":"query","input":{},)"
            R"("running":false,"ok":true,"summary":"2 rows","output":2,"elapsedMs":7},)"
            R"({"type":"text","text":"c"}])");
}

TEST(AgentEvents, Payloads) {
  // The session id is not for display, so this event gives no payload.
  EXPECT_FALSE(event_payload(SessionEvent{"s"}, "t", "m"));
  EXPECT_EQ(
      json::serialize(*event_payload(DoneEvent{Usage{}, "end_turn"}, "t", "m")),
      R"({"type":"done","stopReason":"end_turn","usage":{"input_tokens":0,"output_tokens":0,)"
      R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0},"tabId":"t","messageId":"m"})");
  Usage priced;
  priced.cost = 0.0123;
  // Four token counts plus the cost. Without a cost the field is left out, as the done payload
  // above shows.
  EXPECT_EQ(usage_json(priced).size(), 5u);
  EXPECT_EQ(usage_json(priced).at("cost_usd").as_double(), 0.0123);
  EXPECT_EQ(json::serialize(
                *event_payload(ToolEndEvent{"i", "n", "s", json::value("o"), 3, false}, "t", "m")),
            R"({"type":"tool_end","id":"i","name":"n","ok":false,"summary":"s","output":"o",)"
            R"("elapsedMs":3,"tabId":"t","messageId":"m"})");
}

TEST(AgentErrors, DisplayTexts) {
  EXPECT_EQ(agent_error_text(HttpFailed{429, "rate limited"}), "HTTP 429: rate limited");
  EXPECT_EQ(agent_error_text(ListenFailed{7466, "denied"}),
            "cannot listen on 127.0.0.1:7466: denied");
  EXPECT_EQ(agent_error_text(PortInUse{7466}), "port 7466 is already in use");
  EXPECT_EQ(agent_error_text(PlainMessage{"x"}), agent_error_text(ApiMessage{"x"}));
  EXPECT_EQ(agent_error_text(SpawnFailed{"p: e"}), "cannot start claude: p: e");
}

TEST(AgentErrors, ClassifiedFailures) {
  set_english(true);
  // The second argument tells where the account comes from, and its prefix picks the advice: the
  // same HTTP 401 leads to a sign-in hint for "config:", a key hint for "direct:" and a terminal
  // hint for "login". The third argument is the name shown to the user.
  EXPECT_EQ(
      classify_cli_failure("HTTP 401: no", "config:/home/u/.claude-work", "Work"),
      "Work's Claude account isn't signed in — Sign in from the model menu or Settings → Models");
  EXPECT_EQ(classify_cli_failure("spawn ENOENT", "direct:x", "P"),
            "Claude Code wasn't found on this computer. Install it, or set its path in Settings → "
            "Models.");
  EXPECT_EQ(classify_cli_failure("HTTP 401: no", "direct:m1", "Proxy"),
            "Proxy refused the key — check it in Settings → Models");
  EXPECT_EQ(classify_cli_failure("HTTP 401: no", "login", "x"),
            "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick "
            "another model.");
  // A failure that fits no known class gives no value.
  EXPECT_FALSE(classify_cli_failure("timed out", "login", "x"));
  set_english(false);
  EXPECT_EQ(classify_cli_failure("Not logged in", "url:http://x", "网关"),
            "网关 拒绝了这个 key：到 设置 → 模型 里检查一下");
}

} // namespace
} // namespace lanternix::agent
