#include "bench/child_run.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lanternix::bench {
namespace {

// Where GNU time writes the child's peak, one file for the whole program.
const std::string& peak_file() {
  static const std::string path = [] {
    std::string pattern = "/tmp/lanternix-bench-peak-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
    }
    return pattern;
  }();
  return path;
}

} // namespace

ChildRun run_child(const ChildCommand& command) {
  // The program runs under GNU time, which starts it from its own small process and reports its
  // peak from wait4: a child spawned from this large process would count this process's pages
  // as its own, since Linux carries the peak of the memory it left over an exec.
  std::vector<std::string> words{"/usr/bin/time", "-f", "%M", "-o", peak_file(), command.program};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : command.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   command.input ? command.input->c_str() : "/dev/null", O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return run;
  }
  int status = 0;
  const bool reaped = waitpid(pid, &status, 0) == pid;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.ok = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream(peak_file()) >> run.peak_kib;
  return run;
}

Side child_side(std::string name, ChildCommand command) {
  return {std::move(name), [command = std::move(command)] {
            const ChildRun run = run_child(command);
            return Sample{run.seconds, static_cast<double>(run.peak_kib), 0, run.ok};
          }};
}

} // namespace lanternix::bench
