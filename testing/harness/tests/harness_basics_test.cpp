#include "base/files.hpp"
#include "testing/harness/data_template.hpp"
#include "testing/harness/loopback.hpp"
#include "testing/harness/port_lease.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/server_process.hpp"
#include "testing/harness/temp_dir.hpp"
#include "testing/harness/tools.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace lanternix::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A listener on 127.0.0.1:port for as long as it lives, with the address reuse servers ask for:
// a leased port may still hold an earlier test's connections in TIME_WAIT.
lanternix::base::UniqueFd listen_on(std::uint16_t port) {
  lanternix::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    fd.reset();
  }
  return fd;
}

} // namespace

TEST(Loopback, ARefusingPortRefusesAndIsKeptFromOthers) {
  auto refusing = RefusingPort::open();
  ASSERT_TRUE(refusing) << refusing.error();
  EXPECT_FALSE(port_accepts(refusing->port()));
  EXPECT_FALSE(listen_on(refusing->port())) << "another socket took the held port";
}

// Leased ports are the suite's own, never handed out twice while held, and free for the server
// they are meant for.
TEST(PortLease, HandsOutDistinctPortsOfTheSuiteRangeThatAServerCanTake) {
  auto first = PortLease::take();
  auto second = PortLease::take();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->port(), second->port());
  for (const auto& lease : {std::cref(*first), std::cref(*second)}) {
    EXPECT_GE(lease.get().port(), first_test_port);
    EXPECT_LT(lease.get().port(), first_test_port + test_port_count);
  }
  EXPECT_FALSE(port_accepts(first->port()));
  auto listener = listen_on(first->port());
  ASSERT_TRUE(listener) << "the leased port could not be bound";
  EXPECT_TRUE(port_accepts(first->port()));
  auto silent = tcp_exchange(first->port(), "hello", 200ms);
  EXPECT_FALSE(silent) << "a peer that never answers times out";
  // More leases never hand out the two held here (a few only: parallel tests lease from the same
  // range).
  std::vector<PortLease> more;
  for (int i = 0; i < 40; ++i) {
    auto next = PortLease::take();
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->port(), first->port());
    EXPECT_NE(next->port(), second->port());
    more.push_back(std::move(*next));
  }
}

TEST(TempDir, IsPrivateAndRemovedWithEverythingInIt) {
  fs::path path;
  {
    auto dir = TempDir::create("lanternix-harness-");
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(path / "a" / "b");
    TempDir moved = std::move(*dir);
    EXPECT_TRUE(dir->path().empty());
    EXPECT_TRUE(fs::exists(path / "a" / "b")) << "moving must not remove the folder";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(RunTool, ReportsStatusOutputAndDeadline) {
  auto echoed = run_tool({.program = "printenv",
                          .args = {"LANX_PROBE", "LC_ALL"},
                          .environment = {"LANX_PROBE=one", "LANX_PROBE=two"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_TRUE(echoed->status.success());
  EXPECT_EQ(echoed->out, "two\nC.UTF-8\n") << "a later entry wins; the locale is set";

  auto failed = run_tool_ok({.program = "ls", .args = {"/nonexistent-lanternix"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("No such file")) << failed.error();

  auto slow = run_tool({.program = "sleep", .args = {"5"}, .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error(), HasSubstr("timed out")) << slow.error();

  EXPECT_FALSE(run_tool({.program = "lanternix-no-such-program"}));
}

TEST(ServerProcess, LogsOutputAndLeavesNoProcessBehind) {
  auto dir = TempDir::create("lanternix-harness-");
  ASSERT_TRUE(dir) << dir.error();
  fs::path log = dir->path() / "server.log";
  // A server whose worker lives in a session of its own, as sshd's sessions do.
  auto process = ServerProcess::launch(
      {.program = "/bin/sh",
       .args = {"-c", "echo out; echo err >&2; setsid sleep 60 & echo $! > worker; wait"},
       .environment = tool_environment(),
       .run_as = std::nullopt,
       .directory = dir->path(),
       .log_file = log});
  ASSERT_TRUE(process) << process.error();
  pid_t worker = 0;
  for (int i = 0; i < 500 && worker == 0; ++i) {
    std::string text = log_tail(log);
    auto written = lanternix::base::read_file(dir->path() / "worker");
    if (text.find("out\n") != std::string::npos && text.find("err\n") != std::string::npos &&
        written && written->ends_with("\n")) {
      worker = std::atoi(written->c_str());
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(worker, 0) << log_tail(log);
  EXPECT_TRUE(process_alive(worker));
  pid_t pid = (*process)->pid();
  (*process)->kill_descendants();
  (*process)->stop(SIGTERM, 2s);
  EXPECT_FALSE((*process)->running());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(process_alive(worker));
}

// A run that names a templates folder makes each template once for all its test processes: a
// second process copies what the first made without making it again, and a template whose maker
// died half way is made again.
TEST(DataTemplate, ProcessesOfOneRunShareATemplateAndRemakeAHalfMadeOne) {
  auto shared = TempDir::create("lanternix-templates-test-");
  ASSERT_TRUE(shared) << shared.error();
  ScopedEnv named("LANTERNIX_TEST_TEMPLATES", shared->path().c_str());
  auto write_seed = [](const fs::path& into) -> std::expected<void, std::string> {
    fs::create_directory(into);
    return lanternix::base::write_file_atomic(into / "seed", "made");
  };
  auto never = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected("made a second time");
  };

  // Made in another process, as another test of the run would.
  pid_t maker = ::fork();
  if (maker == 0) {
    auto target = shared->path() / "first";
    ::_exit(copy_data_template("shared key", write_seed, target, std::nullopt) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto copied = copy_data_template("shared key", never, shared->path() / "second", std::nullopt);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(lanternix::base::read_file(shared->path() / "second" / "seed").value_or(""), "made");

  // A maker that failed leaves no ready mark: the next process makes the template itself.
  pid_t failing = ::fork();
  if (failing == 0) {
    ::_exit(copy_data_template("half made", never, shared->path() / "x", std::nullopt) ? 1 : 0);
  }
  ASSERT_EQ(::waitpid(failing, &status, 0), failing);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto remade = copy_data_template("half made", write_seed, shared->path() / "third", std::nullopt);
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_TRUE(fs::exists(shared->path() / "third" / "seed"));
}
