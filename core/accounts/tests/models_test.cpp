#include "core/accounts/account_methods.hpp"
#include "core/accounts/models.hpp"
#include "core/store/secrets.hpp"
#include "core/tests/core_fixture.hpp"
#include "testing/peers/messages/messages_standin.hpp"

namespace lanternix::core::test {
namespace {

namespace json = boost::json;
using lanternix::testing::MessagesReply;
using lanternix::testing::MessagesStandIn;

class Models : public CoreFixture {
protected:
  Models() { attach_account_hooks(core->account_hooks); }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. An error answer is
  // recorded as a failure and yields a JSON null, so a following at() throws instead of reading
  // stale data.
  json::value result_of(const std::string& answer) {
    const json::value parsed = json::parse(answer);
    EXPECT_TRUE(parsed.as_object().contains("result")) << answer;
    return parsed.as_object().contains("result") ? parsed.at("result") : json::value();
  }
  json::value save(const std::string& params) { return result_of(call("models.save", params)); }
  MessagesStandIn endpoint;
};

TEST_F(Models, SaveChecksTheRecordBeforeStoringAnything) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"model":{"name":" ","baseUrl":"http://x","model":"m"}})", "请填模型名称"},
      {R"({"model":{"name":"A","baseUrl":"ftp://x","model":"m"}})",
       "Base URL 要以 http(s):// 开头"},
      {R"({"model":{"name":"A","baseUrl":"http://x","model":""}})", "请填模型 ID"},
      {R"({"model":{"name":"A","baseUrl":"http://gw.example/anthropic","model":"m"},"apiKey":"k"})",
       "Base URL 要用 https://；http:// 只能指向这台电脑（localhost 或 127.0.0.1）"},
      {R"({"model":{"name":"A","baseUrl":"http://127.0.0.1@gw.example","model":"m"},"apiKey":"k"})",
       "Base URL 要用 https://；http:// 只能指向这台电脑（localhost 或 127.0.0.1）"},
  };
  for (const auto& [params, message] : refused) {
    EXPECT_EQ(call("models.save", params),
              R"({"error":{"code":"bad_request","message":")" + message + R"("}})");
  }
  EXPECT_TRUE(custom_models_list(*core).empty());
  // The DELETE serves as a count: zero affected rows means that no refused save left a key behind.
  EXPECT_EQ(core->store.execute("DELETE FROM secrets WHERE k LIKE 'model_key:%'").value(), 0);
  // An unknown id is not a request error: the call succeeds with ok false and the reason inside
  // the result.
  EXPECT_EQ(call("models.test", R"({"id":"nope"})"),
            R"({"result":{"ok":false,"latencyMs":null,"error":"model name is empty"}})");
}

TEST_F(Models, TheKeyIsSealedAndNeverAnswered) {
  // The spaces around the name and the address are deliberate; the expected record has both
  // trimmed.
  const auto saved = save(R"({"model":{"id":"m1","name":" Local ","baseUrl":" http://127.0.0.1:9 ",)"
                          R"("model":"stand-in","runner":"claude"},"apiKey":"sk-secret-1"})");
  EXPECT_EQ(saved, json::parse(R"({"id":"m1","name":"Local","baseUrl":"http://127.0.0.1:9",)"
                               R"("model":"stand-in","hasKey":true,"runner":"claude",)"
                               R"("authEnv":"ANTHROPIC_AUTH_TOKEN","tested":false,"lastError":null})"));
  // Reads the raw stored secret, which must exist but not contain the key's text. The endpoint
  // lookup below has to give the plain key back.
  const auto sealed = secret_get(core->store, "model_key:m1").value();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("sk-secret-1"), std::string::npos);
  const auto endpoint_of = model_endpoint_by_id(*core, "m1").value();
  EXPECT_EQ(endpoint_of.api_key, "sk-secret-1");
  // The menu shows the record as the settings pane needs it, never its key.
  const std::string menu = call("agent.models");
  EXPECT_EQ(
      result_of(menu).at("custom"),
      json::parse(R"([{"id":"m1","label":"Local","kind":"custom","runner":"claude",)"
                  R"("available":false,"reason":"没有找到 Claude Code：先安装它","name":"Local",)"
                  R"("baseUrl":"http://127.0.0.1:9","model":"stand-in","hasKey":true,)"
                  R"("tested":false,"lastError":null}])"));
  EXPECT_EQ(menu.find("sk-secret-1"), std::string::npos);

  // Same address and model, no new key: the runner and test outcome stay.
  (void)core->store.execute("UPDATE custom_models SET data = json_set(data, '$.tested', json('true'))");
  // Carries neither a runner nor an apiKey. The tested flag was set to true directly in the table
  // just before, so finding it still true shows that an unchanged address and model do not reset
  // it.
  const auto kept = save(R"({"model":{"id":"m1","name":"Local","baseUrl":"http://127.0.0.1:9","model":"stand-in"}})");
  EXPECT_EQ(kept.at("tested"), true);
  EXPECT_EQ(kept.at("runner"), "claude");
  // An empty apiKey is different from a missing one: the empty text removes the stored key, while
  // leaving the member out keeps it.
  EXPECT_EQ(save(R"({"model":{"id":"m1","name":"L","baseUrl":"http://127.0.0.1:9","model":"stand-in"},"apiKey":""})")
                .at("hasKey"),
            false);

  EXPECT_EQ(call("models.delete", R"({"id":"m1"})"), R"({"result":{}})");
  EXPECT_EQ(call("models.delete", "{}"), R"({"error":{"code":"bad_request","message":"missing id"}})");
  EXPECT_FALSE(model_endpoint_by_id(*core, "m1"));
}

TEST_F(Models, TestSendsOneSmallRequestAndRecordsTheOutcome) {
  save(R"({"model":{"id":"m1","name":"Local","baseUrl":")" + endpoint.base_url() +
       R"(","model":"stand-in"},"apiKey":"sk-secret-1"})");
  endpoint.push(lanternix::testing::json_reply(200, json::parse(R"({"type":"message","content":[]})")));
  const auto passed = result_of(call("models.test", R"({"id":"m1"})"));
  EXPECT_EQ(passed.at("ok"), true);
  EXPECT_TRUE(passed.at("latencyMs").is_number());
  const auto sent = endpoint.message_requests().at(0);
  EXPECT_EQ(sent.json(), json::parse(R"({"model":"stand-in","max_tokens":16,)"
                                     R"("messages":[{"role":"user","content":"Reply with: ok"}]})"));
  EXPECT_EQ(sent.headers.at("x-api-key"), "sk-secret-1");
  EXPECT_EQ(sent.headers.at("anthropic-version"), "2023-06-01");
  const auto record = custom_models_list(*core).at(0);
  EXPECT_EQ(record.at("tested"), true);
  EXPECT_EQ(record.at("lastError"), nullptr);

  // A web page where a JSON message is expected, as a wrong address may well answer.
  MessagesReply page;
  page.content_type = "text/html";
  page.chunked = false;
  // The two leading spaces and the 200 filler letters test how the page is quoted: the error must
  // start at "<html>" and end in "x…)", so the text is trimmed and then cut before the closing
  // tags.
  page.body = {{"  <html><body>" + std::string(200, 'x') + "</body></html>", {}}};
  endpoint.push(page);
  const auto failed = result_of(call("models.test", R"({"id":"m1"})"));
  const std::string error(failed.at("error").as_string());
  EXPECT_TRUE(error.starts_with("invalid response: not an Anthropic Messages endpoint (got: <html><body>xx"))
      << error;
  EXPECT_TRUE(error.ends_with("x…)")) << error;
  // The text shown to the caller and the one stored in the record must be the same, replacing the
  // null left by the passing test.
  EXPECT_EQ(custom_models_list(*core).at(0).at("lastError"), failed.at("error"));
  EXPECT_EQ(error.find("sk-secret-1"), std::string::npos);
}

TEST_F(Models, ANewHostDropsTheStoredKeyUnlessItIsEnteredAgain) {
  // The same stand-in under two host names.
  const std::string by_number = endpoint.base_url();
  // Both names reach the same listener but are different hosts to the key rule. That lets the test
  // inspect the headers of a request sent to the "other" host.
  const std::string by_name = "http://localhost:" + std::to_string(endpoint.port());
  // key_member is spliced in as raw JSON with its leading comma; an empty text leaves apiKey out
  // altogether, which means "keep what is stored if the host allows it".
  auto save_at = [&](const std::string& base, const std::string& key_member) {
    return save(R"({"model":{"id":"m1","name":"Local","baseUrl":")" + base +
                R"(","model":"stand-in"})" + key_member + "}");
  };
  auto stored_key = [&] { return model_endpoint_by_id(*core, "m1").value().api_key; };
  EXPECT_EQ(save_at(by_number, R"(,"apiKey":"sk-1")").at("hasKey"), true);
  // Another path on the same host keeps it.
  EXPECT_EQ(save_at(by_number + "/anthropic", "").at("hasKey"), true);
  EXPECT_EQ(stored_key(), "sk-1");

  // Trying another host sends it no stored key.
  endpoint.push(lanternix::testing::json_reply(200, json::parse(R"({"content":[]})")));
  (void)call("models.test", R"({"id":"m1","baseUrl":")" + by_name + R"("})");
  const auto tried = endpoint.message_requests().at(0);
  // The sum is zero only when neither header is present, so the key cannot slip through in the
  // other form.
  EXPECT_EQ(tried.headers.count("x-api-key") + tried.headers.count("authorization"), 0u);

  // Moving the record there drops it; entering it again keeps the new one.
  EXPECT_EQ(save_at(by_name, "").at("hasKey"), false);
  EXPECT_EQ(stored_key(), "");
  // Looks past the empty endpoint key into the secrets themselves: value() asserts that the read
  // worked, and the inner optional must be empty.
  EXPECT_FALSE(secret_get(core->store, "model_key:m1").value());
  // Goes back to the first host with a fresh key, so the earlier "sk-1" must not reappear.
  EXPECT_EQ(save_at(by_number, R"(,"apiKey":"sk-2")").at("hasKey"), true);
  EXPECT_EQ(stored_key(), "sk-2");
}

// The key belongs to the origin it was entered for, as a browser draws it: another port or
// another scheme on the same host is somewhere else, and a test there or a save there carries no
// stored key; the scheme's own port written out is the same place.
TEST_F(Models, AnotherPortOrSchemeOnTheSameHostDropsTheStoredKey) {
  MessagesStandIn elsewhere; // the same host, another port: a listener of the test's own
  const std::string saved_at = endpoint.base_url();
  auto save_at = [&](const std::string& base, const std::string& key_member) {
    return save(R"({"model":{"id":"m1","name":"Local","baseUrl":")" + base +
                R"(","model":"stand-in"})" + key_member + "}");
  };
  // The first case changes the port, the second only the scheme with the port kept, and the third
  // only the path, which is the one that keeps the key.
  const struct {
    std::string moved_to;
    bool keeps;
  } cases[] = {
      {elsewhere.base_url(), false},
      {"https://127.0.0.1:" + std::to_string(endpoint.port()), false},
      {saved_at + "/v2/anthropic", true},
  };
  for (const auto& c : cases) {
    // Each round starts by entering the key again at the first address, because the round before
    // may have dropped it or moved the record.
    ASSERT_EQ(save_at(saved_at, R"(,"apiKey":"sk-port")").at("hasKey"), true) << c.moved_to;
    // Queued in every round, although only the first case addresses this listener.
    elsewhere.push(lanternix::testing::json_reply(200, json::parse(R"({"content":[]})")));
    (void)call("models.test", R"({"id":"m1","baseUrl":")" + c.moved_to + R"("})");
    // The models.test call before this tried the new address without moving the record, so this
    // save is what decides whether the key goes.
    EXPECT_EQ(save_at(c.moved_to, "").at("hasKey"), c.keeps) << c.moved_to;
    EXPECT_EQ(model_endpoint_by_id(*core, "m1").value().api_key, c.keeps ? "sk-port" : "")
        << c.moved_to;
  }
  for (const auto& request : elsewhere.message_requests()) {
    EXPECT_EQ(request.headers.count("x-api-key") + request.headers.count("authorization"), 0u);
  }
  // Without this count the loop above would also pass on an empty list. One request proves that
  // the changed port was really contacted, and the other two cases went elsewhere.
  EXPECT_EQ(elsewhere.message_requests().size(), 1u);
}

TEST_F(Models, TheKeyAndTheRecordAreWrittenTogether) {
  // The record's write fails after the key's: neither stays.
  ASSERT_TRUE(core->store.execute("CREATE TEMP TRIGGER refuse_models BEFORE INSERT ON "
                                  "custom_models BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The trigger's own message has to show up in the answer, which proves that the save failed at
  // the record's insert and not at an earlier check.
  const std::string answer =
      call("models.save", R"({"model":{"id":"m1","name":"Local","baseUrl":"http://127.0.0.1:9",)"
                          R"("model":"stand-in"},"apiKey":"sk-1"})");
  EXPECT_NE(answer.find("disk full"), std::string::npos) << answer;
  EXPECT_FALSE(secret_get(core->store, "model_key:m1").value());
  EXPECT_TRUE(custom_models_list(*core).empty());

  // Removing them: when the key cannot go, the record stays too.
  ASSERT_TRUE(core->store.execute("DROP TRIGGER refuse_models"));
  save(R"({"model":{"id":"m1","name":"Local","baseUrl":"http://127.0.0.1:9","model":"stand-in"},)"
       R"("apiKey":"sk-1"})");
  ASSERT_TRUE(core->store.execute("CREATE TEMP TRIGGER keep_keys BEFORE DELETE ON secrets "
                                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The order of deletion does not matter to this check: the refused key removal must leave both
  // rows, so the record is still listed and its key still opens.
  EXPECT_NE(call("models.delete", R"({"id":"m1"})").find("disk full"), std::string::npos);
  EXPECT_EQ(custom_models_list(*core).size(), 1u);
  EXPECT_EQ(model_endpoint_by_id(*core, "m1").value().api_key, "sk-1");
}

TEST_F(Models, AnOpenAiAddressGetsTheProtocolHint) {
  set_language_english(true);
  // Sends no id, so the address, model and key come from the parameters alone and the record list
  // must stay empty afterwards.
  const auto failed = result_of(call("models.test", R"({"baseUrl":")" + endpoint.base_url() +
                                                        R"(/v1/chat/completions","model":"gpt","apiKey":"k"})"));
  const std::string error(failed.at("error").as_string());
  EXPECT_TRUE(error.starts_with("invalid response: This looks like an OpenAI-protocol address; "
                                "Lanternix only speaks the Anthropic protocol."))
      << error;
  // The server's own answer is kept behind the hint, so the user sees both the guess and the fact.
  EXPECT_TRUE(error.ends_with("(HTTP 404: Not found)")) << error;
  EXPECT_TRUE(custom_models_list(*core).empty());

  const auto anthropic = result_of(call("models.test", R"({"baseUrl":")" + endpoint.base_url() +
                                                           R"(/anthropic/x","model":"m"})"));
  // This address fails as well, but its path does not resemble the OpenAI one, so the hint must
  // not appear.
  EXPECT_EQ(std::string(anthropic.at("error").as_string()).find("OpenAI"), std::string::npos);
}

TEST_F(Models, TheChoiceInForceFallsBackWhenItsEndpointIsGone) {
  // Asks app.state anew on each use, so it shows the choice in force at that moment and not the
  // value answered by prefs.set.
  auto model_shown = [&] { return result_of(call("app.state")).at("prefs").at("model"); };
  EXPECT_EQ(model_shown(), json::parse(R"({"kind":"claude","name":"opus","account":"claude"})"));
  save(R"({"model":{"id":"m1","name":"Local","baseUrl":"http://127.0.0.1:9","model":"x"}})");
  const auto chosen = result_of(call("prefs.set", R"({"patch":{"model":{"kind":"custom","id":"m1"}}})"));
  EXPECT_EQ(chosen.at("model"), json::parse(R"({"kind":"custom","id":"m1"})"));
  (void)call("models.delete", R"({"id":"m1"})");
  // Deleting the chosen endpoint brings back the same choice as at the start, with no prefs.set in
  // between.
  EXPECT_EQ(model_shown(), json::parse(R"({"kind":"claude","name":"opus","account":"claude"})"));
  const auto menu = result_of(call("agent.models"));
  // The built-in models stay listed even though none can run here: the first one is marked
  // unavailable with the reason.
  EXPECT_EQ(menu.at("models").as_array().size(), 4u);
  EXPECT_EQ(menu.at("models").at(0), json::parse(R"({"id":"fable","label":"Fable","kind":"claude",)"
                                                  R"("available":false,"reason":"没有找到 Claude Code：先安装它"})"));
  EXPECT_EQ(menu.at("account"), "claude");
}

} // namespace
} // namespace lanternix::core::test
