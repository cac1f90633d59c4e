#include "speech-kit/claude.hpp"
#include "speech-kit/tidy.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/required.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/peers/messages/messages_standin.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace lanternix::speech {
namespace {

namespace fs = std::filesystem;
using lanternix::testing::MessagesStandIn;

const fs::path claude_program = lanternix::testing::claude_program();

// The real Claude Code program of testing/npm, aimed at the Messages stand-in.
class ClaudeRunner : public ::testing::Test {
protected:
  void SetUp() override {
    LANTERNIX_REQUIRE_PROGRAM(fs::exists(claude_program),
                              "Claude Code is not installed in testing/npm");
    auto made = lanternix::testing::TempDir::create("speech-claude-");
    ASSERT_TRUE(made.has_value());
    home_ = std::move(*made);
  }

  std::shared_ptr<ClaudeCodeRunner> runner(ClaudeRunnerLimits limits = {},
                                           std::string program = claude_program.string()) {
    EnvironmentPairs environment{{"ANTHROPIC_BASE_URL", api_.base_url()},
                                 {"ANTHROPIC_API_KEY", "sk-stand-in"},
                                 {"CLAUDE_CONFIG_DIR", (home_.path() / "config").string()},
                                 {"DISABLE_AUTOUPDATER", "1"},
                                 {"DISABLE_TELEMETRY", "1"},
                                 {"HOME", home_.path().string()}};
    return std::make_shared<ClaudeCodeRunner>(std::move(program), std::move(environment),
                                              home_.path() / "speech-claude", "haiku", limits);
  }

  // A reply that only the dictation's question takes.
  static lanternix::testing::MessagesReply answer(const std::string& text) {
    auto reply = lanternix::testing::text_reply("msg-tidy", {text});
    // Requests without the dictation mark do not use up this reply, so it is still there when the
    // question comes.
    reply.when = "<dictation>";
    return reply;
  }

  lanternix::testing::TempDir home_;
  MessagesStandIn api_;
};

// Two questions with the same prompt must be answered by one child, and the user's own words must
// reach the model.
TEST_F(ClaudeRunner, TidiesThroughTheProgramAndKeepsItsChild) {
  auto claude = runner();
  DictationContext context;
  context.runner = claude;
  context.own_words = {"Lanternix"};
  api_.push(answer("Open the orders table."));
  const auto first = tidy_once(*claude, rewrite_prompt, true, "open the orders table", context,
                               *CancelFlag::make());
  EXPECT_TRUE(first.accepted) << first.skip.text;
  EXPECT_EQ(first.text, "Open the orders table.");
  bool prompted = false;
  for (const auto& request : api_.message_requests()) {
    // The program may send more than one request, so it is enough that one of them holds both the
    // dictation and the own word. The body is JSON, where a line break is written as a backslash
    // and an n; hence the doubled backslash in the search text.
    prompted = prompted ||
               (request.body.find("<dictation>\\nopen the orders table\\n") != std::string::npos &&
                request.body.find("Lanternix") != std::string::npos);
  }
  EXPECT_TRUE(prompted);
  // The same child answers the next question after its "/clear".
  api_.push(answer("Close it."));
  const auto second =
      tidy_once(*claude, rewrite_prompt, true, "close it", context, *CancelFlag::make());
  EXPECT_EQ(second.text, "Close it.") << second.skip.text;
  EXPECT_EQ(claude->children(), 1u);
}

// Contrasts two ways for a question to end without an answer: a cancel leaves the child alive, a
// timeout ends it.
TEST_F(ClaudeRunner, ASilentModelTimesOutAndACancelKeepsTheChild) {
  ClaudeRunnerLimits limits;
  limits.time_limit = std::chrono::seconds(20);
  auto claude = runner(limits);
  DictationContext context;
  context.runner = claude;
  auto stalled = lanternix::testing::stalled_text_reply("msg-stall", "Open");
  stalled.when = "<dictation>";
  api_.push(stalled);
  auto cancel = CancelFlag::make();
  // The question blocks until it ends, so it runs on another thread while this one cancels it.
  auto asked = std::async(std::launch::async, [&] {
    return tidy_once(*claude, rewrite_prompt, true, "open it", context, *cancel);
  });
  ASSERT_TRUE(api_.wait_for_messages(1, std::chrono::minutes(2)));
  cancel->cancel();
  const auto cancelled = asked.get();
  EXPECT_EQ(cancelled.skip.kind, TidySkip::Kind::Cancelled);
  // A tidying that was cancelled gives back the dictated text unchanged.
  EXPECT_EQ(cancelled.text, "open it");
  EXPECT_EQ(claude->children(), 1u);

  // A runner whose time runs out while the model writes nothing kills its child.
  limits.time_limit = std::chrono::seconds(3);
  auto quick = runner(limits);
  // The longer match ties this stalled reply to the second question.
  stalled.when = "<dictation>\\nclose it";
  api_.push(stalled);
  const auto silent =
      tidy_once(*quick, rewrite_prompt, true, "close it", context, *CancelFlag::make());
  EXPECT_EQ(silent.skip.kind, TidySkip::Kind::Failed);
  EXPECT_EQ(silent.skip.text, "the fast model did not answer in time");
  EXPECT_EQ(quick->children(), 0u);
}

// At most four children live at once, and each prompt here needs its own. After the fifth question
// the expected count is min(5, 4) = 4.
TEST_F(ClaudeRunner, AFifthPromptEndsTheLeastRecentlyUsedChildAndIdleOnesEnd) {
  ClaudeRunnerLimits limits;
  // With a limit of zero, a child counts as idle as soon as the sweep looks at it. The counts in
  // the loop show that idle children stay until the sweep or the cap ends them.
  limits.idle_limit = std::chrono::milliseconds(0);
  auto claude = runner(limits);
  for (int i = 1; i <= 5; ++i) {
    // Every question takes the stand-in's default reply.
    const auto answered = claude->ask("prompt " + std::to_string(i), "hello", *CancelFlag::make());
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(claude->children(), std::min(i, 4)) << i;
  }
  claude->sweep_idle();
  EXPECT_EQ(claude->children(), 0u);
  // A session whose child ended starts a new one when asked again.
  EXPECT_TRUE(claude->ask("prompt 5", "hello", *CancelFlag::make()).has_value());
  EXPECT_EQ(claude->children(), 1u);
}

// A program that cannot be started gives an error and not an exception, and a cancel set
// beforehand wins over the start failure. The last check pins the exact argument list and its
// order.
TEST_F(ClaudeRunner, AMissingProgramFailsAtOnce) {
  auto missing = runner({}, (home_.path() / "no-claude").string());
  auto answer = missing->ask("system", "user", *CancelFlag::make());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, FastModelError::Kind::Failed);
  EXPECT_TRUE(answer.error().message.starts_with("Claude Code could not be started: "))
      << answer.error().message;
  auto cancel = CancelFlag::make();
  cancel->cancel();
  EXPECT_EQ(missing->ask("system", "user", *cancel).error().kind, FastModelError::Kind::Cancelled);
  EXPECT_EQ(claude_arguments("haiku", "be brief"),
            (std::vector<std::string>{
                "-p", "--input-format", "stream-json", "--output-format", "stream-json",
                "--verbose", "--model", "haiku", "--no-session-persistence", "--tools", "",
                "--strict-mcp-config", "--setting-sources", "", "--system-prompt", "be brief"}));
}

TEST_F(ClaudeRunner, TheChildGetsTheEnvironmentMadeForChildrenAndItsOwnVariables) {
  // These three are set in the test's own process, so a child that simply inherited its
  // environment would show them.
  lanternix::testing::ScopedEnv password("PGPASSWORD", "s3cret");
  lanternix::testing::ScopedEnv token("LANTERNIX_CLOUD_TOKEN", "t0ken");
  lanternix::testing::ScopedEnv nested("CLAUDE_CODE_ENTRYPOINT", "cli");
  const fs::path program = home_.path() / "print-environment";
  const fs::path seen = home_.path() / "seen";
  // The unnamed stream closes at the end of the statement, so the script is complete and no longer
  // open for writing when it is started.
  std::ofstream(program) << "#!/bin/sh\nenv > '" << seen.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  // The script writes its environment to a file and exits without answering, so the question has
  // to fail; the file is what the test is after.
  EXPECT_FALSE(runner({}, program.string())->ask("system", "user", *CancelFlag::make()));
  std::ifstream in(seen);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // Cuts each line at the equals sign. A line without one, such as the rest of a value with line
    // breaks, is kept whole.
    names.push_back(line.substr(0, line.find('=')));
    if (names.back() == "HOME" || names.back() == "ANTHROPIC_API_KEY") {
      EXPECT_EQ(line, names.back() == "HOME" ? "HOME=" + home_.path().string()
                                             : "ANTHROPIC_API_KEY=sk-stand-in");
    }
  }
  // The value checks above do nothing when a variable is absent, so presence is checked here.
  for (const char* passed : {"HOME", "PATH", "ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), passed), names.end()) << passed;
  }
  for (const char* kept_out : {"PGPASSWORD", "LANTERNIX_CLOUD_TOKEN", "CLAUDE_CODE_ENTRYPOINT"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), kept_out), names.end()) << kept_out;
  }
}

} // namespace
} // namespace lanternix::speech
