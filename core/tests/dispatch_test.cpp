#include "core/app_handlers.hpp"
#include "core/runs.hpp"
#include "core/store/kv.hpp"
#include "core/tests/core_fixture.hpp"

#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <set>

using namespace lanternix::core;
using namespace lanternix::core::test;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

struct DispatchTest : CoreFixture {
  // "run" answers what its body saw of the request, so parameter reading shows in the answer.
  DispatchTest() {
    // The fixture's table and core exist by the time this body runs, and no request has been sent
    // yet.
    add_run_methods(
        table, [](std::shared_ptr<Core>, RunRequest request) -> asio::awaitable<RpcText> {
          // Members keep the order they are added in, and the expected texts below rely on it.
          json::object seen{{"connId", request.conn_id},
                            {"stmt", request.stmt},
                            {"autoLimit", request.auto_limit},
                            {"db", request.db ? json::value(*request.db) : json::value(nullptr)}};
          // The two members appear only when a confirmation was read, so one that was dropped
          // shows as their absence, not as nulls.
          if (request.confirm) {
            seen["token"] = request.confirm->token;
            seen["envName"] = request.confirm->env_name ? json::value(*request.confirm->env_name)
                                                        : json::value(nullptr);
          }
          co_return lanternix::base::to_json_text(seen);
        });
  }
};

// One request, with its parameters as JSON text, and the whole answer expected for it.
struct Case {
  const char* method;
  const char* params;
  const char* zh; // the answer with the language set to Chinese
  const char* en; // the same request in English; "" when it answers the same
};

} // namespace

TEST_F(DispatchTest, ErrorsAndParametersInBothLanguages) {
  // Method names must match to the letter, so another case or a trailing space makes them unknown.
  // A required text of the wrong type counts as missing, an empty one is accepted, and connId is
  // asked for before stmt. In a confirmation, a token that is not text drops the whole of it,
  // while a bad envName only becomes null. The NUL refusals name the top-level parameter, even
  // when the character sits deeper inside it.
  const Case cases[] = {
      {"Run", "{}", R"({"error":{"code":"not_found","message":"unknown method Run"}})", ""},
      {"run ", "{}", R"({"error":{"code":"not_found","message":"unknown method run "}})", ""},
      {"speech.foo", "{}",
       R"({"error":{"code":"not_found","message":"unknown method speech.foo"}})", ""},
      {"team.bar", "{}", R"({"error":{"code":"not_found","message":"unknown method team.bar"}})",
       ""},
      {"run", "{}", R"({"error":{"code":"bad_request","message":"missing connId"}})", ""},
      {"run", R"({"connId":"c","db":"d"})",
       R"({"error":{"code":"bad_request","message":"missing stmt"}})", ""},
      {"run", R"({"connId":5,"stmt":"x"})",
       R"({"error":{"code":"bad_request","message":"missing connId"}})", ""},
      {"run", "null", R"({"error":{"code":"bad_request","message":"missing connId"}})", ""},
      {"cancel", "{}", R"({"error":{"code":"bad_request","message":"missing tabId"}})", ""},
      {"app.copy", R"({"text":7})", R"({"error":{"code":"bad_request","message":"missing text"}})",
       ""},
      {"app.update", R"({"do":"restart"})",
       R"({"error":{"code":"bad_request","message":"app.update: do restart?"}})", ""},
      {"app.openUrl", R"({"url":"https://example.org"})",
       R"({"error":{"code":"internal","message":"no browser"}})", ""},
      // A boolean given as text, or as a number, takes its default.
      {"run", R"({"connId":"c","stmt":"","autoLimit":"false"})",
       R"({"result":{"connId":"c","stmt":"","autoLimit":true,"db":null}})", ""},
      {"run", R"({"connId":"c","stmt":"s","autoLimit":0,"db":3})",
       R"({"result":{"connId":"c","stmt":"s","autoLimit":true,"db":null}})", ""},
      {"run", R"({"connId":"c","stmt":"s","autoLimit":false,"db":"d"})",
       R"({"result":{"connId":"c","stmt":"s","autoLimit":false,"db":"d"}})", ""},
      {"run", R"({"connId":"c","stmt":"s","confirm":{"token":"t","envName":9}})",
       R"({"result":{"connId":"c","stmt":"s","autoLimit":true,"db":null,"token":"t","envName":null}})",
       ""},
      {"run", R"({"connId":"c","stmt":"s","confirm":{"token":1,"envName":"prod"}})",
       R"({"result":{"connId":"c","stmt":"s","autoLimit":true,"db":null}})", ""},
      // Answering a pairing needs a running remote host.
      {"tablets.allow", R"({"id":"p1"})",
       R"({"error":{"code":"remote_off","message":"这台电脑的远程访问没有打开"}})",
       R"({"error":{"code":"remote_off","message":"Remote access is off on this computer"}})"},
      {"tablets.deny", "{}", R"({"error":{"code":"bad_request","message":"missing id"}})", ""},
      {"cancel", R"({"tabId":"nothing-runs-here"})", R"({"result":{}})", ""},
      // A NUL anywhere in a text would cut it short in the drivers: refused before any handler.
      {"run", R"({"connId":"c","stmt":"s","db":"postgres\u0000junk"})",
       R"({"error":{"code":"bad_request","message":"参数 db 里有 NUL 字符（U+0000），不能使用"}})",
       R"({"error":{"code":"bad_request","message":"The parameter db holds a NUL character (U+0000), which can't be used"}})"},
      {"run", R"({"connId":"c","stmt":"s","confirm":{"token":"t","envName":["p","\u0000"]}})",
       R"({"error":{"code":"bad_request","message":"参数 confirm 里有 NUL 字符（U+0000），不能使用"}})",
       R"({"error":{"code":"bad_request","message":"The parameter confirm holds a NUL character (U+0000), which can't be used"}})"},
      {"cancel", R"({"tab\u0000Id":"x"})",
       R"({"error":{"code":"bad_request","message":"参数 tab\\u0000Id 里有 NUL 字符（U+0000），不能使用"}})",
       R"({"error":{"code":"bad_request","message":"The parameter tab\\u0000Id holds a NUL character (U+0000), which can't be used"}})"},
  };
  for (bool english : {false, true}) {
    set_language_english(english);
    for (const auto& c : cases) {
      // Falls back to the Chinese column when the English one is empty. The unknown methods use
      // one text for both passes, while tablets.allow has one for each.
      const char* expected = english && *c.en != '\0' ? c.en : c.zh;
      EXPECT_EQ(call(c.method, c.params), expected) << c.method << " " << c.params;
    }
  }
}

TEST_F(DispatchTest, TheTableKnowsEveryMethodOnce) {
  auto names = MethodTable::names();
  // Adding or removing a method changes this number.
  EXPECT_EQ(names.size(), 155u);
  // A set drops repeats, so equal sizes mean that no name is listed twice.
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_TRUE(MethodTable::knows("mongo.pipelines.delete"));
  // The beginning of a known name is not a known name.
  EXPECT_FALSE(MethodTable::knows("mongo.pipelines.del"));
  // A name outside the list is refused when it is added, so the null handler is never called.
  EXPECT_FALSE(table.add("no.such", nullptr));
}

// The page's bridges take an answer as text, callers inside the program as a value, whichever
// form the arm answers in.
TEST_F(DispatchTest, TextAndValueArmsAnswerBothKindsOfCaller) {
  table.add_text("tabs.load", [](Call&) -> asio::awaitable<RpcText> {
    co_return R"({"big":18446744073709551615,"n":-1.5,"s":"\u00e9"})";
  });
  // Answers a value with a double in it. The text form writes 2.0 as 2, while a caller that takes
  // the value still gets a double.
  table.add("tabs.save", [](Call&) -> asio::awaitable<RpcResult> {
    co_return json::object{{"n", 2.0}, {"list", json::array{1, nullptr}}};
  });
  // This text is not whole JSON, which matters to a caller that wants a value, since the text must
  // be parsed for it.
  table.add_text("history.list", [](Call&) -> asio::awaitable<RpcText> { co_return "{\"cut"; });

  // The text comes through unchanged inside the wrapper: the escape is not decoded and the number
  // not rounded.
  EXPECT_EQ(call("tabs.load"), R"({"result":{"big":18446744073709551615,"n":-1.5,"s":"\u00e9"}})");
  EXPECT_EQ(call("tabs.save"), R"({"result":{"n":2,"list":[1,null]}})");

  auto loaded = call_raw("tabs.load");
  ASSERT_TRUE(loaded);
  // Parsing must keep the number as an unsigned integer; a double could not hold it exactly.
  EXPECT_EQ(loaded->at("big").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(loaded->at("n").as_double(), -1.5);
  EXPECT_EQ(loaded->at("s"), "\xc3\xa9");
  auto saved = call_raw("tabs.save");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("n").as_double(), 2.0);
  auto cut = call_raw("history.list");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "internal");
}

// A large answer is wrapped for the bridges in the block it was written into, not copied into a
// second one of its size.
TEST(ReplyText, AnAnswerIsWrappedInItsOwnBlock) {
  std::string answer = "[1,2]";
  // The wrapped answer takes 16 characters, well within the 64 reserved, so nothing forces a new
  // block. The reserve also puts this short text on the heap; kept inside the string object, it
  // would change address with the move.
  answer.reserve(64);
  const char* block = answer.data();
  const std::string reply = reply_text(std::move(answer));
  EXPECT_EQ(reply, R"({"result":[1,2]})");
  // Compares addresses only. The first string has been moved from, and its content is not read.
  EXPECT_EQ(reply.data(), block);
}

TEST_F(DispatchTest, LocaleSwitchesTheLanguageAndTellsTheListenersInOrder) {
  // Only the exact "en" means English. "EN" is taken as Chinese, which is already set, so nothing
  // is stored and no listener is told.
  EXPECT_EQ(call("app.locale", R"({"lang":"EN"})"), R"({"result":{}})");
  EXPECT_TRUE(sink->seen().empty());
  EXPECT_FALSE(kv_string(core->store, "locale").has_value());

  EXPECT_EQ(call("app.locale", R"({"lang":"en"})"), R"({"result":{}})");
  EXPECT_TRUE(language_is_english());
  EXPECT_EQ(kv_string(core->store, "locale"), "en");
  // The comparison is of the whole list, so the order of the three events counts and a further
  // event would fail it.
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"locale", "mcp", "workspace"}));
  EXPECT_EQ(sink->seen().front(), R"(locale {"lang":"en"})");
  // An error raised right after the switch is in the new language.
  EXPECT_EQ(call("cancel", R"({"tabId":"t"})"), R"({"result":{}})");
  EXPECT_EQ(call("tablets.revoke", R"({"id":"s1"})"),
            R"({"error":{"code":"remote_off","message":"Remote access is off on this computer"}})");

  // Both a different tag and a missing one mean Chinese. The first switches back and sends three
  // more events, which makes six.
  for (const char* back : {R"({"lang":"en-US"})", "{}"}) {
    call("app.locale", back);
  }
  EXPECT_FALSE(language_is_english());
  EXPECT_EQ(kv_string(core->store, "locale"), "zh");
  EXPECT_EQ(sink->names().size(), 6u); // the second of the two changed nothing
}

TEST_F(DispatchTest, StateDialogsClipboardAndUpdate) {
  auto state = json::parse(call("app.state")).at("result").as_object();
  std::vector<std::string> keys;
  for (const auto& member : state) {
    keys.emplace_back(member.key());
  }
  // Compares the names in order, so a member that is added, dropped or moved shows here.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "account", "workspace", "mcp",
                                            "prefs", "claude", "vault"}));
  // Has to change together with the program's version.
  EXPECT_EQ(state.at("version"), "0.3.3");
  EXPECT_EQ(state.at("platform"), "linux");
  EXPECT_EQ(state.at("vault"), "file");
  EXPECT_EQ(state.at("workspace").at("id"), "personal");

  // An empty text is still a text and is copied, unlike the number refused as missing in the table
  // of cases.
  EXPECT_EQ(call("app.copy", R"({"text":""})"), R"({"result":{}})");
  EXPECT_EQ(call("app.saveDialog", R"({"defaultName":5})"),
            R"({"result":{"path":"/chosen/export"}})");

  auto text_file = dir.path() / "notes.sql";
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // dialog reads it.
  std::ofstream(text_file) << "select 1;";
  auto binary_file = dir.path() / "blob.bin";
  // The length is given because the bytes include a NUL, at which the string would otherwise end
  // after two.
  std::ofstream(binary_file, std::ios::binary) << std::string("\xff\xfe\x00x", 4);
  auto large_file = dir.path() / "large.sql";
  // 5 MiB, above the 4 MiB at which a file's text is no longer read.
  std::ofstream(large_file) << std::string(5 * 1024 * 1024, 'a');
  desktop->picked = text_file.string();
  EXPECT_EQ(call("app.openDialog"),
            R"({"result":{"path":")" + text_file.string() + R"(","text":"select 1;"}})");
  // The choice itself still counts: the path is answered, and only the text is null.
  for (const auto& unreadable : {binary_file, large_file}) {
    desktop->picked = unreadable.string();
    EXPECT_EQ(call("app.openDialog"),
              R"({"result":{"path":")" + unreadable.string() + R"(","text":null}})");
  }
  // Nothing picked, as when the user closes the dialog, is an answer with nulls and not an error.
  desktop->picked.reset();
  EXPECT_EQ(call("app.openDialog"), R"({"result":{"path":null,"text":null}})");

  desktop->update_result = json::object{{"error", "no network"}};
  // The same desktop result is read in two ways: an install that reports an error fails the
  // request, while a check hands the report on as its result.
  EXPECT_EQ(call("app.update", R"({"do":"install"})"),
            R"({"error":{"code":"update","message":"no network"}})");
  EXPECT_EQ(call("app.update", R"({"do":"check"})"), R"({"result":{"error":"no network"}})");
}

TEST_F(DispatchTest, TabLayoutsAreKeptPerWorkspaceAndScreen) {
  const ScreenContext tablet{"screen-1", "iPad", std::nullopt};
  EXPECT_EQ(call("tabs.load"), R"({"result":{"tabs":[],"activeId":null}})");
  // Saving without members stores nulls, which the next load tells apart from the empty list of a
  // layout never saved.
  EXPECT_EQ(call("tabs.save", "{}"), R"({"result":{}})");
  EXPECT_EQ(call("tabs.load"), R"({"result":{"tabs":null,"activeId":null}})");
  EXPECT_EQ(call("tabs.save", R"({"tabs":[{"id":"a"}],"activeId":"a"})", tablet),
            R"({"result":{}})");
  EXPECT_EQ(call("tabs.load", "{}", tablet), R"({"result":{"tabs":[{"id":"a"}],"activeId":"a"}})");
  // The tablet's layout has not replaced the one saved without a screen.
  EXPECT_EQ(call("tabs.load"), R"({"result":{"tabs":null,"activeId":null}})");
}

TEST_F(DispatchTest, HistoryCountsOutOfRangeTakeTheDefaultAndTheCap) {
  // Five rows more than the cap of 1000, so that the cap shows. The times rise by a second per
  // row, and the connections alternate.
  for (int i = 0; i < 1005; ++i) {
    auto added = core->store.execute(
        "INSERT INTO history (id, ws, at, conn_id, db, statement, source, ok, rows, elapsed_ms) "
        "VALUES (?, 'personal', ?, ?, NULL, 'select 1', 'ui', 1, 1, 3)",
        "h" + std::to_string(i),
        fmt::format("2024-01-01T00:{:02}:{:02}+00:00", i / 60 % 60, i % 60),
        i % 2 == 0 ? "even" : "odd");
    ASSERT_TRUE(added);
  }
  auto count = [&](const char* params) {
    return json::parse(call("history.list", params)).at("result").as_array().size();
  };
  EXPECT_EQ(count("{}"), 200u);
  // A negative number, a fraction and a text each take the default of 200. Too large a number is
  // cut to 1000 instead, and 0 is valid and gives no rows.
  EXPECT_EQ(count(R"({"limit":-1})"), 200u);
  EXPECT_EQ(count(R"({"limit":2.5})"), 200u);
  EXPECT_EQ(count(R"({"limit":"5"})"), 200u);
  EXPECT_EQ(count(R"({"limit":5000})"), 1000u);
  EXPECT_EQ(count(R"({"limit":0})"), 0u);
  EXPECT_EQ(count(R"({"limit":3,"connId":"odd"})"), 3u);
  // The last row is the newest: 1004 seconds are 16 minutes and 44 seconds, and an even number
  // belongs to "even".
  auto newest = json::parse(call("history.list", R"({"limit":1})")).at("result").at(0);
  EXPECT_EQ(lanternix::base::to_json_text(newest),
            R"({"id":"h1004","at":"2024-01-01T00:16:44+00:00","connId":"even","db":null,)"
            R"("statement":"select 1","source":"ui","ok":true,"rows":1,"elapsedMs":3,)"
            R"("error":null,"screen":null,"approvedOn":null})");
}

TEST(OpenDialogText, OnlyWholeUtf8FilesUnderTheLimit) {
  auto dir = lanternix::testing::TempDir::create("open-dialog").value();
  const auto write = [&](const std::string& name, const std::string& content) {
    // The stream is closed before the path is returned, so the reader finds the whole content.
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return (dir.path() / name).string();
  };
  EXPECT_EQ(open_dialog_text(write("a.sql", "SELECT 'é';\n")), "SELECT 'é';\n");
  // An empty file gives an empty text, which differs from no text at all.
  EXPECT_EQ(open_dialog_text(write("empty.sql", "")), "");
  EXPECT_FALSE(open_dialog_text(write("bin.sql", "\xff\xfe")));
  // The limit is 4 × 1024 × 1024 = 4194304 bytes and is itself refused: one byte less is read
  // whole, and the file in the next check is not.
  EXPECT_EQ(open_dialog_text(write("under.sql", std::string(4194303, 'x')))->size(), 4194303u);
  EXPECT_FALSE(open_dialog_text(write("at.sql", std::string(4194304, 'x'))));
  EXPECT_FALSE(open_dialog_text((dir.path() / "missing.sql").string()));
  EXPECT_FALSE(open_dialog_text("/dev/zero")); // no size to trust, and no end
}
