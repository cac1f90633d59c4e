/*
 * Runs real shell commands through run_capture and ChildProcess and checks what comes back:
 * output, exit status, error kind and which processes are left. The commands come mostly from sh,
 * which fixes the script and environment, and soon turns a wait into the absolute deadline
 * run_capture takes. Where a test is about processes dying, process_exists looks in /proc, so
 * these tests need Linux.
 */
#include "base/process.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace lanternix::base;
using namespace std::chrono_literals;

namespace {

// The script is the second argument, so a test can swap it through args[1]. PATH is set because
// the scripts start tools such as head and sleep by bare name; ONLY is there to be read back.
Command sh(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.environment = {"PATH=/usr/bin:/bin", "ONLY=this"};
  return command;
}

// The deadline is a fixed point in time, so each run needs a fresh call.
auto soon(std::chrono::milliseconds wait = 5000ms) {
  return std::chrono::steady_clock::now() + wait;
}

// Running or stopped; a zombie waiting for its parent counts as gone.
bool process_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The command name in parentheses may itself hold spaces or parentheses, so the last ")" is the
  // one that ends it. In "42 (sh) S 1" it is at index 5 and the state letter at index 7.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

} // namespace

TEST(ProcessRun, CapturesOutputWithTheGivenEnvironmentAndArguments) {
  // HOME is not in the given environment, so "${HOME-unset}" prints "unset"; with nothing after
  // the script, "$0" is the shell's own path.
  Command command = sh(R"(printf '%s|%s|%s' "$ONLY" "${HOME-unset}" "$0"; printf oops >&2)");
  auto run = run_capture(command, soon());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out, "this|unset|/bin/sh");
  EXPECT_EQ(run->err, "") << "standard error goes to /dev/null unless piped";

  command.err = Stdio::pipe;
  command.directory = "/";
  command.args[1] = "pwd; printf oops >&2; exit 3";
  run = run_capture(command, soon());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ(run->out, "/\n");
  EXPECT_EQ(run->err, "oops");
}

TEST(ProcessRun, ArgumentsReachTheProgramWithoutAShellReadingThem) {
  Command command;
  command.program = "printf"; // looked for on this program's PATH
  command.args = {"%s", "$(touch /tmp/never); `id` \"q\" ;"};
  auto run = run_capture(command, soon());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "$(touch /tmp/never); `id` \"q\" ;");
}

TEST(ProcessRun, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Both amounts exceed the usual 64 KiB pipe buffer. A reader that drained standard output to its
  // end first would hang, since the shell would block on standard error with standard output still
  // open.
  Command command = sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
  command.err = Stdio::pipe;
  auto run = run_capture(command, soon());
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 200000u);
}

TEST(ProcessRun, OutputPastTheLimitEndsTheRun) {
  Command command = sh("head -c 600 /dev/zero; head -c 400 /dev/zero >&2");
  command.err = Stdio::pipe;
  // The limit covers both streams together and is inclusive: 600 + 400 bytes just fit into 1000.
  auto whole = run_capture(command, soon(), 1000);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->out.size() + whole->err.size(), 1000u);
  // An endless writer is stopped once it passes the limit, long before the deadline.
  auto endless = run_capture(sh("exec cat /dev/zero"), soon(), 1000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, RunFailure::Kind::too_long);
  EXPECT_EQ(endless.error().message, "the output is longer than 1000 bytes");
}

TEST(ProcessRun, KillReachesGrandchildrenAndTheDeadlineEndsTheRun) {
  // The shell starts a grandchild and reports its pid before both hang.
  Command command = sh("sleep 30 & echo $!; wait");
  // Covers both halves of the test, so the last check shows that neither waited out its 30-second
  // sleep.
  auto started = std::chrono::steady_clock::now();
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  char buffer[32] = {};
  // Blocks until the shell has echoed the pid. Reading one byte less than the zeroed buffer keeps
  // a terminator for std::stoi, which stops at the newline.
  ssize_t got = ::read(out.get(), buffer, sizeof buffer - 1);
  ASSERT_GT(got, 0);
  pid_t grandchild = std::stoi(buffer);
  EXPECT_TRUE(process_exists(grandchild));
  child->kill();
  ExitStatus status = child->wait();
  EXPECT_EQ(status.signal, SIGKILL);
  // The grandchild is reparented and reaped by init; give that a moment.
  for (int i = 0; i < 200 && process_exists(grandchild); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(process_exists(grandchild));

  auto run = run_capture(sh("sleep 30"), soon(200ms));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunFailure::Kind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ProcessRun, MissingProgramFailsToSpawn) {
  Command command;
  command.program = "/nonexistent/program";
  auto run = run_capture(command, soon());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunFailure::Kind::spawn);
  EXPECT_NE(run.error().message.find("/nonexistent/program"), std::string::npos);
}

TEST(ProcessRun, DroppedChildIsKilledAndReaped) {
  // Declared outside the block so that the pid outlives the child object, whose destruction is
  // what is being tested.
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    // Empty while the child still runs; the sleep far outlasts this check.
    EXPECT_FALSE(child->try_wait());
    EXPECT_GE(child->exit_fd(), 0);
  }
  EXPECT_FALSE(process_exists(pid)) << "neither running nor left as a zombie";
}
