// "prefs.set" through the dispatcher: the patch with its corrections, the save, the scope's model
// choice and the background work started only when its settings changed.
#include "core/store/kv.hpp"
#include "core/tests/core_fixture.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace lanternix::core;
using namespace lanternix::core::test;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Counts the starts of one background hook; `wait_for` waits until it reached a count.
struct HookCount {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  void hit() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  int wait_for(int wanted) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= wanted; });
    return count;
  }
};

struct PrefsSetTest : CoreFixture {
  PrefsSetTest() {
    core->mcp_hooks.configure.set([this](std::shared_ptr<Core>) -> asio::awaitable<void> {
      mcp.hit();
      co_return;
    });
    core->account_hooks.refresh_claude.set([this](std::shared_ptr<Core>) -> asio::awaitable<void> {
      claude.hit();
      co_return;
    });
  }

  json::object set(const std::string& params) {
    auto answer = call_raw("prefs.set", params);
    EXPECT_TRUE(answer) << params;
    return answer ? answer->as_object() : json::object{};
  }

  HookCount mcp;
  HookCount claude;
};

} // namespace

TEST_F(PrefsSetTest, PatchesAreCorrectedOrIgnoredAndAlwaysSaved) {
  struct PatchCase {
    const char* params;
    const char* member;
    const char* shown; // the member's JSON text in the answer
  };
  const PatchCase cases[] = {
      {R"({"patch":{"autoLimit":{"rows":0}}})", "autoLimit", R"({"on":true,"rows":1})"},
      {R"({"patch":{"autoLimit":{"rows":250000,"on":false}}})", "autoLimit",
       R"({"on":false,"rows":100000})"},
      // a negative count does not read: nothing changes
      {R"({"patch":{"autoLimit":{"rows":-5}}})", "autoLimit", R"({"on":false,"rows":100000})"},
      {R"({"patch":{"theme":"blue","lang":"fr"}})", "theme", R"("system")"},
      {R"({"patch":{"theme":"dark"}})", "theme", R"("dark")"},
      {R"({"patch":{"theme":5}})", "theme", R"("dark")"},
      {R"({"patch":{"mcpPort":80}})", "mcpPort", "7466"},
      {R"({"patch":{"mcpPort":70000}})", "mcpPort", "7466"},
      {R"({"patch":[1,2]})", "theme", R"("dark")"},
      {"{}", "theme", R"("dark")"},
  };
  for (const auto& c : cases) {
    json::object shown = set(c.params);
    EXPECT_EQ(lanternix::base::to_json_text(shown[c.member]), c.shown) << c.params;
    // What is answered is what is in force and what the store holds.
    EXPECT_EQ(json::value(shown), json::value(prefs_json(load_prefs(core->store)))) << c.params;
    std::shared_lock lock(core->prefs_mutex);
    EXPECT_EQ(core->prefs, load_prefs(core->store)) << c.params;
  }
  auto shown = set(R"({"patch":{"lang":"en","accent":{"h":1}}})");
  EXPECT_EQ(shown["lang"], "en");
  EXPECT_EQ(shown["accent"], (json::object{{"h", 1}}));
  // The answer is the same object "app.state" shows.
  auto state = json::parse(call("app.state")).at("result").at("prefs");
  EXPECT_EQ(state, json::value(shown));
}

TEST_F(PrefsSetTest, ModelChoiceIsStoredForTheWorkspaceScope) {
  auto shown = set(R"({"patch":{"model":{"kind":"claude","name":"sonnet"}}})");
  EXPECT_EQ(shown["model"], (json::object{{"kind", "claude"}, {"name", "sonnet"}}));
  auto stored = kv_text(core->store, "agent_choice:personal");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored), shown["model"]);
  // A null model stores no choice.
  (void)kv_delete(core->store, "agent_choice:personal");
  set(R"({"patch":{"model":null}})");
  EXPECT_FALSE(kv_text(core->store, "agent_choice:personal"));
}

TEST_F(PrefsSetTest, BackgroundWorkStartsOnlyForChangedSettings) {
  set(R"({"patch":{"mcpPort":)" + std::to_string(mcp_lease.port()) +
      R"(,"mcpEnabled":true,"claudePath":null}})"); // all unchanged
  set(R"({"patch":{"mcpPort":9000}})");
  EXPECT_EQ(mcp.wait_for(1), 1);
  set(R"({"patch":{"mcpEnabled":false}})");
  EXPECT_EQ(mcp.wait_for(2), 2);
  set(R"({"patch":{"claudePath":"/opt/claude"}})");
  EXPECT_EQ(claude.wait_for(1), 1);
  set(R"({"patch":{"claudePath":null}})"); // a path cleared is a change too
  EXPECT_EQ(claude.wait_for(2), 2);
  set(R"({"patch":{"theme":"light"}})");
  // Nothing else was started: one more change of each shows the counts went up by one only.
  set(R"({"patch":{"mcpPort":9001,"claudePath":"/x"}})");
  EXPECT_EQ(mcp.wait_for(3), 3);
  EXPECT_EQ(claude.wait_for(3), 3);
}
