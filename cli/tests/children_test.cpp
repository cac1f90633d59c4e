// What lanx starts (Lanternix when nothing answers, jq for --jq) is given none of lanx's open
// descriptors: a listener lanx holds, opened without close-on-exec, is not open in the child.
#include "cli/jq.hpp"
#include "cli/launch.hpp"
#include "testing/harness/scoped_env.hpp"
#include "testing/harness/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lanternix::cli {
namespace {

namespace fs = std::filesystem;

// A loopback listener opened the way a library may open one: without close-on-exec.
class OpenListener {
public:
  OpenListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 1) == 0;
  }
  ~OpenListener() { ::close(fd_); }
  OpenListener(const OpenListener&) = delete;
  OpenListener& operator=(const OpenListener&) = delete;

  int fd() const { return fd_; }
  bool listening() const { return listening_; }

private:
  int fd_;
  bool listening_ = false;
};

// A shell script that reads its input, then prints whether descriptor `fd` is open in it; `then`
// follows the check on its line (a redirection of what it printed, say).
std::string script_checking(int fd, const std::string& then = "") {
  return "#!/bin/sh\n/bin/cat >/dev/null\nif [ -e /proc/$$/fd/" + std::to_string(fd) +
         " ]; then echo inherited; else echo closed; fi" + then + "\n";
}

void write_program(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program opened in place of Lanternix writes its answer into `mark` once it has run.
std::string answer_of_opened_program(const fs::path& dir, int fd) {
  const fs::path mark = dir / "mark";
  const fs::path part = dir / "mark.part";
  write_program(dir / "lanternix",
                script_checking(fd, " > '" + part.string() + "' && mv '" + part.string() + "' '" +
                                        mark.string() + "'"));
  if (!start_detached((dir / "lanternix").string())) {
    return "not started";
  }
  // A guard against a program that never runs, never a timing expectation.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_text(mark);
}

// jq found on the search path is a stand-in that answers instead of filtering.
std::string answer_of_jq(const fs::path& dir, int fd) {
  write_program(dir / "bin" / "jq", script_checking(fd));
  lanternix::testing::ScopedEnv path("PATH", (dir / "bin").c_str());
  const auto ran = run_jq(".", "{}");
  return ran ? *ran : "error: " + ran.error();
}

TEST(LanxChildren, NoChildInheritsAnOpenListener) {
  const OpenListener listener;
  ASSERT_TRUE(listener.listening());
  struct Case {
    std::string child;
    std::function<std::string(const fs::path&, int)> answer;
  };
  const Case cases[] = {
      {"the program opened when nothing answers", answer_of_opened_program},
      {"jq", answer_of_jq},
  };
  for (const Case& each : cases) {
    auto dir = lanternix::testing::TempDir::create("lanx-children");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(each.answer(dir->path(), listener.fd()), "closed\n") << each.child;
  }
}

} // namespace
} // namespace lanternix::cli
