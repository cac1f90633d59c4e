// The launch and the turn driver against a script of our own that plays Claude Code for what the
// real program cannot be made to do offline: unknown resume ids, much standard error, hanging
// until killed, lines after the result.
#include "agent/lang.hpp"
#include "agent/tests/turn_fixture.hpp"
#include "testing/harness/scoped_env.hpp"

#include <boost/json/parse.hpp>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>

namespace lanternix::agent::test {
namespace {

namespace json = boost::json;

// Logs its arguments, environment and input lines, then answers by FAKE_MODE.
constexpr std::string_view fake_claude = R"SH(#!/bin/bash
log="$FAKE_LOG/$$"
mkdir -p "$log"
printf '%s\n' "$@" > "$log/args"
env > "$log/env"
pwd > "$log/cwd"
resume=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--resume" ]; then resume="$a"; fi
  prev="$a"
done
sid="${resume:-fake-$$}"
case "$FAKE_MODE" in
  noconv)
    if [ -n "$resume" ]; then
      echo "No conversation found with session ID: $resume" >&2
      exit 1
    fi ;;
  stderr)
    head -c 20000 /dev/zero | tr '\0' 'e' >&2
    printf 'last words\n' >&2
    exit 3 ;;
  dies)
    printf 'fatal: broken\n' >&2
    exit 3 ;;
esac
echo "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"$sid\"}"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log/input"
  case "$FAKE_MODE" in
    hang)
      echo '{"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"mcp__lanx__query","input":{}}]}}'
      exec sleep 600 ;;
    mcpfail)
      echo '{"type":"system","subtype":"init","session_id":"x","mcp_servers":[{"name":"lanx","status":"failed"}]}'
      echo '{"type":"result","subtype":"success","session_id":"x"}' ;;
    longline)
      head -c 70000000 /dev/zero | tr '\0' 'x'
      echo
      echo '{"type":"result","subtype":"success","session_id":"x"}' ;;
    *)
      echo '{"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"pong"}]}}'
      echo "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"session_id\":\"$sid\",\"usage\":{\"input_tokens\":3,\"output_tokens\":2}}"
      if [ "$FAKE_MODE" = after ]; then
        echo '{"type":"assistant","message":{"id":"late","content":[{"type":"text","text":"late"}]}}'
      fi ;;
  esac
done
)SH";

// Installs the script as an executable and gives it its orders through the environment: FAKE_MODE
// chooses the behaviour and FAKE_LOG the place for its records. Each process of the script writes
// into a folder named after its own pid, so a test can look up what a certain child was given.
class FakeClaude : public TurnFixture {
protected:
  FakeClaude() {
    program_ = dir() / "claude";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // script is complete before it is made executable and launched.
    std::ofstream(program_) << fake_claude;
    ::chmod(program_.c_str(), 0755);
    // Created up front because launched() lists this folder even before the first child has
    // started, and listing a missing folder would throw.
    std::filesystem::create_directory(dir() / "log");
  }

  // The mode travels in env, which is part of the launch fingerprint, so turns reuse a child only
  // when they ask for the same mode. The script does not contact the MCP address.
  CliTurnInput input(std::string mode = "echo") {
    CliTurnInput in;
    in.program = program_;
    in.model = "sonnet";
    in.prompt = "ping";
    in.mcp_url = "http://127.0.0.1:1/mcp";
    in.mcp_token = "lanx_agent_T";
    in.work_dir = dir() / "chat";
    in.env = {{"MCP_TOOL_TIMEOUT", "660000"},
              {"FAKE_LOG", (dir() / "log").string()},
              {"FAKE_MODE", std::move(mode)}};
    return in;
  }

  // Gives an empty text while the file does not exist yet, which lets the waiting loops use it as
  // their condition.
  std::string logged(pid_t pid, const std::string& name) {
    std::ifstream in(dir() / "log" / std::to_string(pid) / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // The pids of all children started so far, one for each log folder. Folder listings have no
  // fixed order, so the result is sorted. The conversion to a number relies on the script alone
  // creating entries here.
  std::vector<pid_t> launched() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir() / "log")) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
    std::ranges::sort(out);
    return out;
  }

  std::filesystem::path program_;
};

// A killed child that has not been waited for still counts as alive, so a false result also proves
// that it was reaped.
bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

TEST_F(FakeClaude, ArgumentsFilesAndEnvironmentOfALaunch) {
  auto in = input();
  // A model of white space only falls back to "sonnet", and a blank system prompt is treated as
  // absent, so neither its file nor its argument appears below.
  in.model = "   ";
  in.system_prompt = " \n ";
  ::setenv("anthropic_x", "1", 1);
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_GIT_BASH_PATH", "/bash", 1);
  ::setenv("PGPASSWORD", "db-secret", 1);
  // The child receives its environment at the launch, so the variables set for this test can be
  // removed right afterwards.
  auto started = launch_cli_session(io_.get_executor(), in, std::nullopt);
  ::unsetenv("PGPASSWORD");
  ::unsetenv("anthropic_x");
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CODE_GIT_BASH_PATH");
  ASSERT_TRUE(started) << started.error();
  auto& session = **started;
  const auto temp = session.temp->path();
  EXPECT_TRUE(temp.filename().string().starts_with("lanternix-agent-"));
  EXPECT_EQ(temp.filename().string().size(), std::string("lanternix-agent-").size() + 32);
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  // mcp.json in this folder holds the bearer token, so the folder and the file are open to their
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((temp / "mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(in.work_dir.c_str(), &st), 0); // the conversation's folder is the user's own
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(temp / "system.md"));
  EXPECT_FALSE(std::filesystem::exists(temp / "settings.json"));
  std::ifstream mcp(temp / "mcp.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(mcp)), {}),
            R"({"mcpServers":{"lanx":{"type":"http","url":"http://127.0.0.1:1/mcp",)"
            R"("headers":{"Authorization":"Bearer lanx_agent_T"}}}})");
  // The exact list, order included. The empty text after "--tools" is an argument of its own;
  // dropping it would make "--mcp-config" the value of "--tools".
  const std::vector<std::string> expected = {"-p",
                                             "--output-format",
                                             "stream-json",
                                             "--input-format",
                                             "stream-json",
                                             "--verbose",
                                             "--include-partial-messages",
                                             "--model",
                                             "sonnet",
                                             "--tools",
                                             "",
                                             "--mcp-config",
                                             (temp / "mcp.json").string(),
                                             "--strict-mcp-config",
                                             "--allowedTools",
                                             "mcp__lanx",
                                             "--permission-prompts",
                                             "none",
                                             "--disable-slash-commands"};
  EXPECT_EQ(session.args, expected);

  // The child's own view: its argv and environment.
  for (int i = 0; i < 500 && logged(session.child.pid(), "cwd").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto args = logged(session.child.pid(), "args");
  // The log has one argument per line, so the empty one shows as a blank line.
  EXPECT_TRUE(args.contains("\n--tools\n\n--mcp-config\n")) << args; // an empty argument
  const auto env = logged(session.child.pid(), "env");
  EXPECT_FALSE(env.contains("anthropic_x=")) << env;
  EXPECT_FALSE(env.contains("CLAUDECODE="));
  EXPECT_FALSE(env.contains("PGPASSWORD=")) << env;
  EXPECT_TRUE(env.contains("CLAUDE_CODE_GIT_BASH_PATH=/bash"));
  EXPECT_TRUE(env.contains("MCP_TOOL_TIMEOUT=660000"));
  // The folder of the program comes first in the child's PATH.
  EXPECT_TRUE(env.contains("PATH=" + dir().string() + ":"));
  EXPECT_EQ(logged(session.child.pid(), "cwd"), (dir() / "chat").string() + "\n");

  // The pid is copied because the reset destroys the session. Destroying it must kill and reap the
  // child and remove the temporary folder, and the next two checks look for each.
  const pid_t pid = session.child.pid();
  started->reset();
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(temp)); // the folder goes with the session
}

TEST_F(FakeClaude, OptionalArgumentsInTheirPlaces) {
  auto in = input();
  // The model is trimmed before use. The system prompt is written exactly as given, spaces
  // included, since trimming only decides whether it is blank.
  in.model = " opus ";
  in.system_prompt = "  Be brief.  ";
  in.settings = "{}";
  in.extra_args = {"--x", "y"};
  in.env.emplace_back("PATH", "/mine");
  auto started = launch_cli_session(io_.get_executor(), in, std::string("S1"));
  ASSERT_TRUE(started) << started.error();
  const auto& session = **started;
  const auto temp = session.temp->path();
  // The optional arguments follow the fixed ones in a set order: system prompt file, resume id,
  // then the caller's extra arguments at the very end.
  const std::vector<std::string> tail(session.args.end() - 6, session.args.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"--append-system-prompt-file", (temp / "system.md").string(),
                                      "--resume", "S1", "--x", "y"}));
  EXPECT_EQ(session.args[8], "opus");
  // The settings pair stands right after the empty value of "--tools", at index 10, and so before
  // "--mcp-config".
  EXPECT_EQ(session.args[11], "--settings");
  std::ifstream system(temp / "system.md");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(system)), {}), "  Be brief.  ");
  std::ifstream settings(temp / "settings.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(settings)), {}), "{}");
  // The id is known from the resume argument, before the child has printed anything.
  EXPECT_EQ(session.session_id, "S1");
}

TEST_F(FakeClaude, LaunchFailures) {
  auto in = input();
  in.program.clear();
  auto none = launch_cli_session(io_.get_executor(), in, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Claude Code CLI not found");
  // An empty program path is refused before the launch creates the working folder.
  EXPECT_FALSE(std::filesystem::exists(dir() / "chat"));

  in.program = dir() / "missing-claude";
  // A temporary folder of this test's own, so that sessions of tests running beside it don't count.
  const auto temps = dir() / "tmp";
  std::filesystem::create_directories(temps);
  // temp_directory_path reads TMPDIR, so both counts and the launch between them use this folder.
  const testing::ScopedEnv private_temps("TMPDIR", temps.c_str());
  auto before = std::filesystem::directory_iterator(std::filesystem::temp_directory_path());
  std::size_t temps_before = 0;
  for (const auto& e : before) {
    temps_before += e.path().filename().string().starts_with("lanternix-agent-");
  }
  auto missing = launch_cli_session(io_.get_executor(), in, std::nullopt);
  ASSERT_FALSE(missing);
  // The rest of the message is the system's reason, which differs between platforms, so only the
  // part in front of it is compared.
  EXPECT_TRUE(missing.error().starts_with("cannot start claude: " + in.program.string() + ": "))
      << missing.error();
  std::size_t temps_after = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    temps_after += e.path().filename().string().starts_with("lanternix-agent-");
  }
  EXPECT_LE(temps_after, temps_before); // the failed launch left no folder
}

TEST_F(FakeClaude, TwoTurnsOneChildThenANewChildWithResume) {
  auto first = turn("t1", input());
  EXPECT_FALSE(first.error);
  // The script's result line has no stop reason of its own, so the subtype "success" is reported.
  EXPECT_EQ(first.stop_reason, "success");
  EXPECT_EQ(first.text, "pong");
  const pid_t pid = kept_pid("t1");
  ASSERT_GT(pid, 0);
  // The script builds its session id from its own pid, so the id tells which process opened the
  // conversation.
  EXPECT_EQ(first.session_id, "fake-" + std::to_string(pid));
  auto events = take_events();
  EXPECT_EQ(count_events<DoneEvent>(events), 1);
  EXPECT_EQ(find_event<DoneEvent>(events), static_cast<int>(events.size()) - 1);

  auto second = turn("t1", input());
  EXPECT_EQ(kept_pid("t1"), pid);
  EXPECT_EQ(launched().size(), 1u);
  const auto lines = logged(pid, "input");
  // The script logs one input line per turn. Skipping past the first newline leaves the second
  // turn's line, which must name the session that the first turn opened.
  const auto second_line = json::parse(lines.substr(lines.find('\n') + 1));
  EXPECT_EQ(second_line.at("session_id").as_string(), "fake-" + std::to_string(pid));
  EXPECT_TRUE(second_line.at("parent_tool_use_id").is_null());

  auto changed = input();
  changed.model = "opus";
  changed.resume_id = second.session_id;
  auto third = turn("t1", changed);
  EXPECT_FALSE(alive(pid));
  const pid_t next = kept_pid("t1");
  ASSERT_NE(next, pid);
  // The new child is told to resume, and the script then answers with the id it was given. The
  // session id therefore still contains the pid of the old child.
  EXPECT_TRUE(logged(next, "args").contains("--resume\nfake-" + std::to_string(pid) + "\n"));
  EXPECT_EQ(third.session_id, "fake-" + std::to_string(pid));
}

TEST_F(FakeClaude, AChildThatExitedBetweenTurnsIsNotReused) {
  turn("t1", input());
  const pid_t pid = kept_pid("t1");
  ::kill(pid, SIGKILL);
  // SIGKILL takes effect a little later, and a dead child stays visible to alive() until it is
  // waited for. try_wait does that reaping, under the table's mutex because it touches a session
  // stored there.
  for (int i = 0; i < 500 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(sessions_.mutex);
    sessions_.by_tab.at("t1")->child.try_wait();
  }
  // The table still holds the dead child's session with a matching fingerprint, so the turn has to
  // notice the exit and launch again.
  turn("t1", input());
  EXPECT_NE(kept_pid("t1"), pid);
}

// In this mode the script rejects any "--resume" with the message about an unknown conversation
// and exits. The turn then starts a second child without the argument, and the first failure does
// not reach the listener as an error event.
TEST_F(FakeClaude, UnknownResumeIdIsRetriedOnceInANewSession) {
  auto in = input("noconv");
  in.resume_id = "bogus";
  auto outcome = turn("t1", in);
  auto events = take_events();
  EXPECT_EQ(count_events<ErrorEvent>(events), 0);
  EXPECT_EQ(count_events<DoneEvent>(events), 1);
  EXPECT_FALSE(outcome.error);
  // Exactly two launches: the rejected one and a single retry. Stopping here on any other number
  // also protects the indexing below.
  ASSERT_EQ(launched().size(), 2u);
  EXPECT_TRUE(logged(launched()[0], "args").contains("--resume\nbogus\n"));
  EXPECT_FALSE(logged(launched()[1], "args").contains("--resume"));
  EXPECT_EQ(outcome.session_id, "fake-" + std::to_string(launched()[1]));

  // A stored id of spaces launches without --resume.
  auto spaces = input();
  spaces.resume_id = "   ";
  spaces.model = "haiku";
  turn("t2", spaces);
  EXPECT_FALSE(logged(kept_pid("t2"), "args").contains("--resume"));
}

TEST_F(FakeClaude, ExitWithoutResultCarriesTheStderrTail) {
  auto outcome = turn("t1", input("dies"));
  // The child ends before its first output line, so its standard error is all there is to explain
  // the failure.
  EXPECT_EQ(outcome.error, "claude exited without a result: fatal: broken");
  EXPECT_EQ(kept_pid("t1"), 0);
  // 20,000 bytes of standard error: the message carries the first 600 characters of the kept
  // tail, the last 16,384 bytes.
  auto noisy = turn("t2", input("stderr"));
  // The script writes 20,000 times "e" and then the 11 bytes of "last words" with its newline. The
  // kept tail is therefore 16,373 times "e" followed by those words. The message takes 600
  // characters from the front of that tail, 599 letters and the ellipsis, so the last words do not
  // appear in it.
  std::string expected = "claude exited without a result: ";
  expected.append(599, 'e');
  expected.append("…");
  EXPECT_EQ(noisy.error, expected);
}

TEST_F(FakeClaude, McpFailureEndsTheTurnAtThatLine) {
  auto outcome = turn("t1", input("mcpfail"));
  // The script prints a successful result right after the failed server status. The error shows
  // that the turn stopped at the status line and did not go on to that result.
  EXPECT_EQ(outcome.error, "Claude Code could not use the Lanternix MCP server (status: failed). "
                           "Check that MCP is running.");
  EXPECT_EQ(kept_pid("t1"), 0);
}

TEST_F(FakeClaude, ALineThatNeverEndsStopsTheTurnAtTheCap) {
  auto outcome = turn("t1", input("longline"));
  // The line has 70,000,000 bytes and the cap is 67,108,864, so reading stops before the newline
  // is reached. The child is dropped too, because the rest of that line would otherwise run into
  // the next turn.
  EXPECT_EQ(outcome.error, "claude stopped: a line of its output is longer than 64 MiB");
  EXPECT_EQ(kept_pid("t1"), 0);
}

TEST_F(FakeClaude, LinesAfterTheResultWaitForTheNextTurn) {
  // In this mode the script prints one more text after its result. The turn ends at the result and
  // leaves that line unread.
  turn("t1", input("after"));
  take_events();
  auto second = turn("t1", input("after"));
  // The late line of the first turn is read first in the second.
  EXPECT_EQ(second.text, "latepong");
}

TEST_F(FakeClaude, CancelDuringAToolKillsTheChild) {
  set_english(true);
  CancelToken cancel;
  auto running = start("t1", input("hang"), cancel);
  for (int i = 0; i < 1000 && launched().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(launched().size(), 1u);
  const pid_t pid = launched()[0];
  // The script logs its input before it prints the tool call, so a filled log shows only that the
  // call is about to come. The short sleep that follows gives the line time to reach the turn.
  for (int i = 0; i < 1000 && logged(pid, "input").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto outcome = running.get();
  EXPECT_TRUE(outcome.cancelled);
  auto events = take_events();
  // The script never finishes the tool it announced. The cancelled turn closes it with an end
  // event of its own, so no tool is left shown as running, and then sends Done as the last event.
  const int end = find_event<ToolEndEvent>(events);
  ASSERT_GE(end, 0);
  EXPECT_EQ(std::get<ToolEndEvent>(events[end]).summary, "Cancelled");
  EXPECT_FALSE(std::get<ToolEndEvent>(events[end]).ok);
  EXPECT_EQ(std::get<DoneEvent>(events.back()).stop_reason, "cancelled");
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(kept_pid("t1"), 0);
  set_english(false);

  // A token cancelled before the turn: Done "cancelled" and nothing started.
  CancelToken early;
  early.cancel();
  // Cancelling a second time has no further effect.
  early.cancel();
  auto none = start("t2", input(), early).get();
  EXPECT_TRUE(none.cancelled);
  // The count still includes only the child of the first half of this test.
  EXPECT_EQ(launched().size(), 1u);
}

TEST_F(FakeClaude, SweepEndsOnlySessionsIdleLongerThanTheLimit) {
  turn("old", input());
  turn("fresh", input());
  // Taken once and used for both ages and for the sweep, so the idle times are exact to the second
  // however long the test takes.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(sessions_.mutex);
    // Setting last_use back makes a session look idle without waiting: 901 seconds is over the
    // limit of 900, and 899 is under it.
    sessions_.by_tab.at("old")->last_use = now - std::chrono::seconds(901);
    sessions_.by_tab.at("fresh")->last_use = now - std::chrono::seconds(899);
  }
  const pid_t old_pid = kept_pid("old");
  auto swept = sweep_idle(sessions_, now, std::chrono::seconds(900));
  EXPECT_EQ(swept, std::vector<std::string>{"old"});
  EXPECT_FALSE(alive(old_pid));
  EXPECT_EQ(kept_pid("old"), 0);
  EXPECT_GT(kept_pid("fresh"), 0);
  {
    std::lock_guard lock(sessions_.mutex);
    sessions_.by_tab.at("fresh")->last_use = now - std::chrono::seconds(900);
  }
  // Idle for exactly 900 seconds is not longer than the limit, so the session stays.
  EXPECT_TRUE(sweep_idle(sessions_, now, std::chrono::seconds(900)).empty());
}

} // namespace
} // namespace lanternix::agent::test
