/*
 * Finds system programs and runs them to their end with a fixed environment and a deadline.
 * run_tool looks the program up, has switched_command wrap it in setpriv where an account switch
 * or death with the parent is wanted, and captures both output streams; run_tool_ok adds the check
 * of the exit status. Lookup and environment share one folder list, so what the caller finds is
 * also what the child finds, unless the caller passes its own PATH.
 */
#include "testing/harness/tools.hpp"

#include <unistd.h>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view system_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An entry without '=' is taken whole as the name, because substr accepts npos as "to the end".
std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Prefers standard error and falls back to standard output when that is empty. Of long output the
// last 2000 bytes are kept, since a failing program tends to give its reason last.
std::string describe(const base::Captured& captured) {
  std::string text = captured.status.signal != 0
                         ? "killed by signal " + std::to_string(captured.status.signal)
                         : "exit " + std::to_string(captured.status.code);
  std::string output = captured.err.empty() ? captured.out : captured.err;
  constexpr std::size_t shown = 2000;
  if (output.size() > shown) {
    output = "..." + output.substr(output.size() - shown);
  }
  return text + ": " + output;
}

} // namespace

std::vector<std::string> tool_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env{"PATH=" + std::string(system_path), "LC_ALL=C.UTF-8",
                               "HOME=/nonexistent"};
  for (const auto& entry : extra) {
    // Removing the older entry first keeps each name from appearing twice, where the child's
    // choice between them would be unclear.
    std::erase_if(env, [&](const std::string& old) { return name_of(old) == name_of(entry); });
    env.push_back(entry);
  }
  return env;
}

std::optional<fs::path> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::optional<fs::path>(name)
                                                          : std::nullopt;
  }
  std::string_view dirs = system_path;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    // Drops the folder and its colon. The last folder has no colon after it, so the count is
    // capped at what is left, which empties the list and ends the loop.
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

base::Command switched_command(const fs::path& program, std::vector<std::string> args,
                               const std::optional<Account>& account, bool die_with_parent) {
  base::Command command;
  auto setpriv = find_program("setpriv");
  // With neither a switch nor death with the parent asked for, setpriv would add nothing, so the
  // program runs directly.
  if (!setpriv || (!account && !die_with_parent)) {
    command.program = program.string();
    command.args = std::move(args);
    return command;
  }
  command.program = setpriv->string();
  if (account) {
    // --init-groups gives the process the account's own supplementary groups in place of those of
    // the caller.
    command.args = {"--reuid=" + std::to_string(account->uid),
                    "--regid=" + std::to_string(account->gid), "--init-groups"};
  }
  if (die_with_parent) {
    command.args.insert(command.args.end(), {"--pdeathsig", "KILL"});
  }
  // Ends setpriv's own options, so that arguments of the program that begin with a dash are left
  // to the program.
  command.args.push_back("--");
  command.args.push_back(program.string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::expected<base::Captured, std::string> run_tool(const ToolRun& run) {
  auto program = find_program(run.program);
  if (!program) {
    return std::unexpected(run.program + " is not installed");
  }
  base::Command command = switched_command(*program, run.args, run.run_as, true);
  command.environment = tool_environment(run.environment);
  command.directory = run.directory;
  command.out = base::Stdio::pipe;
  command.err = base::Stdio::pipe;
  auto captured = base::run_capture(command, std::chrono::steady_clock::now() + run.timeout);
  if (!captured) {
    return std::unexpected(run.program + ": " + captured.error().message);
  }
  return std::move(*captured);
}

std::expected<base::Captured, std::string> run_tool_ok(const ToolRun& run) {
  auto captured = run_tool(run);
  // An error from run_tool itself is passed on unchanged; only a program that ran and failed gets
  // the description.
  if (captured && !captured->status.success()) {
    return std::unexpected(run.program + " failed (" + describe(*captured) + ")");
  }
  return captured;
}

} // namespace lanternix::testing
