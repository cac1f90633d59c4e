/*
 * Gathers the state of the helper tools into one JSON answer and turns the same findings into a
 * folder of wrappers. `tools_status` and `write_tool_wrappers` both go through `jq_status` and
 * `python_status`, so the folder follows the same order of preference as the status. Python is
 * started and questioned, while jq only has to be found. The shared state of `Core` is copied out
 * under one mutex at a time, and no lock is held while a Python child runs.
 */
#include "core/cli/tools_status.hpp"

#include "base/async/blocking.hpp"
#include "base/child_environment.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "core/app_handlers.hpp"
#include "core/background.hpp"
#include "core/cli/cli_paths.hpp"
#include "core/core.hpp"
#include "core/workspaces/spaces.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <system_error>

namespace lanternix::core {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// `find_spec` locates a package without importing it, so the probe stays quick, and a package that
// is installed but fails on import still counts as present. The adjacent literals join into a
// single line of Python. `sys.version` starts with the number, so "3.11.4 (main, ...)" is reported
// as "3.11.4".
constexpr std::string_view probe_script =
    "import importlib.util as u,json,sys;print(json.dumps({'missing':[m for m in sys.argv[1:] if "
    "u.find_spec(m) is None],'prefix':sys.prefix,'base':sys.base_prefix,'version':sys.version."
    "split()[0]}))";

// A Python that does not answer within this time is skipped rather than holding the status.
constexpr auto probe_deadline = std::chrono::seconds(30);

// The `error_code` overload turns a missing or unreadable path into false instead of an exception.
// Links are followed, so a venv's `python3` that links to a real interpreter counts.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

json::value path_value(const std::optional<fs::path>& path) {
  return path ? json::value(path->string()) : json::value(nullptr);
}

json::value member_or_null(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member ? *member : json::value(nullptr);
}

// Nothing comes back if the child cannot run, exits with a failure or prints no JSON object. A
// Python that merely lacks packages does give an answer, with "ok" false, and `python_status`
// relies on that difference to choose its fallback.
std::optional<json::object> probe_python(const fs::path& python, std::string_view source) {
  base::Command command;
  command.program = python.string();
  command.args = {"-c", std::string(probe_script)};
  // After `-c`, `sys.argv[0]` is "-c" itself, so `sys.argv[1:]` holds exactly these names.
  for (auto name : python_packages) {
    command.args.emplace_back(name);
  }
  command.environment = base::child_environment();
  command.in = base::Stdio::null;
  command.out = base::Stdio::pipe;
  command.err = base::Stdio::null;
  auto ran = base::run_capture(command, std::chrono::steady_clock::now() + probe_deadline);
  if (!ran || !ran->status.success()) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const json::value answer = json::parse(ran->out, error);
  if (error || !answer.is_object()) {
    return std::nullopt;
  }
  const auto& probe = answer.get_object();
  const auto* missing = probe.if_contains("missing");
  // An answer without a "missing" array is not ok: only an array that is present and empty proves
  // that every package was found.
  const bool ok = missing && missing->is_array() && missing->get_array().empty();
  return json::object{{"ok", ok},
                      {"path", python.string()},
                      {"source", source},
                      {"version", member_or_null(probe, "version")},
                      {"missing", member_or_null(probe, "missing")},
                      {"prefix", member_or_null(probe, "prefix")},
                      {"base", member_or_null(probe, "base")}};
}

// "'" inside single quotes of a shell script.
std::string shell_quoted_path(const std::string& path) {
  // The caller supplies the outer quotes. Each inner quote closes the string, adds an escaped
  // quote and opens the string again: `it's` becomes `it'\''s`. Every other character is literal
  // between single quotes and needs no escape.
  std::string out;
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

json::object jq_status(Core& core) {
  if (auto found = find_on_search_path("jq")) {
    return json::object{{"ok", true}, {"path", found->string()}, {"source", "system"}};
  }
  const fs::path downloaded = downloaded_jq_path(core.data_dir);
  // The file's presence is enough here; jq is not run.
  if (is_regular(downloaded)) {
    return json::object{{"ok", true}, {"path", downloaded.string()}, {"source", "lanternix"}};
  }
  return json::object{{"ok", false}, {"path", nullptr}, {"source", nullptr}};
}

json::object python_status(Core& core) {
  // The order is the preference. If the private Python lacks a package and the system one has them
  // all, the system one is answered; if both lack some, the private one is. Two silent candidates
  // can cost two deadlines in turn, about 60 seconds.
  std::vector<std::pair<fs::path, std::string_view>> candidates;
  const fs::path venv = venv_python_path(core.data_dir);
  if (is_regular(venv)) {
    candidates.emplace_back(venv, "lanternix");
  }
  if (auto system = find_on_search_path("python3")) {
    candidates.emplace_back(*system, "system");
  }
  std::optional<json::object> fallback;
  for (const auto& [path, source] : candidates) {
    auto probed = probe_python(path, source);
    if (!probed) {
      continue;
    }
    if (probed->at("ok") == json::value(true)) {
      return std::move(*probed);
    }
    if (!fallback) {
      fallback = std::move(probed);
    }
  }
  if (fallback) {
    return std::move(*fallback);
  }
  // This answer has no "version", "prefix" or "base" member, so a reader must not assume those
  // keys exist.
  json::array missing;
  for (auto name : python_packages) {
    missing.emplace_back(name);
  }
  return json::object{
      {"ok", false}, {"path", nullptr}, {"source", nullptr}, {"missing", std::move(missing)}};
}

json::array profile_summaries(const json::object& profiles) {
  json::array summaries;
  for (const auto& member : profiles) {
    const std::string_view key = member.key();
    const auto* object = member.value().if_object();
    // Members are picked by name, so whatever else a profile holds stays out of the answer. A
    // profile that is not an object is still listed, with null for all three.
    auto copied = [&](std::string_view name) {
      return object ? member_or_null(*object, name) : json::value(nullptr);
    };
    summaries.push_back(json::object{{"space", key},
                                     {"name", copied("name")},
                                     {"workspaceId", copied("workspaceId")},
                                     {"url", copied("url")}});
  }
  return summaries;
}

json::object tools_status(Core& core, const RequestScope& scope) {
  const auto companion = companion_cli_path();
  const auto linked = cli_on_path();
  const auto config = cli_config_path();
  // A config that is absent, unreadable or not valid JSON leaves this empty and the status goes
  // on. `top` and `profiles` below point into it, so it must not change while they are in use.
  std::optional<json::value> file;
  if (config) {
    if (auto text = base::read_file(*config)) {
      boost::system::error_code error;
      json::value parsed = json::parse(*text, error);
      if (!error) {
        file = std::move(parsed);
      }
    }
  }
  const std::string workspace_id = current_workspace_id(core, scope);
  const json::object* top = file && file->is_object() ? &file->get_object() : nullptr;
  const json::value* profiles = top ? top->if_contains("profiles") : nullptr;
  json::array summaries;
  if (profiles && profiles->is_object()) {
    summaries = profile_summaries(profiles->get_object());
  }
  json::value space = nullptr;
  // The first profile of the current workspace wins. `space` takes a copy, which stays valid when
  // `summaries` is moved into the answer.
  for (const auto& summary : summaries) {
    const auto& id = summary.at("workspaceId");
    if (id.is_string() && id.get_string() == workspace_id) {
      space = summary.at("space");
      break;
    }
  }
  // The config file must exist. If it lists profiles, one has to belong to the current workspace:
  // a single profile for "w1" does not count while "w2" is open. A file without a "profiles"
  // member, or with null there, counts as configured.
  const bool configured =
      config && is_regular(*config) &&
      (!space.is_null() || top == nullptr || profiles == nullptr || profiles->is_null());
  json::object lanx{{"path", path_value(companion)},
                    {"onPath", linked.has_value()},
                    {"linkedAt", path_value(linked)},
                    {"configured", configured},
                    {"configPath", path_value(config)},
                    {"version", program_version()},
                    {"space", space},
                    {"profiles", std::move(summaries)},
                    {"default", top ? member_or_null(*top, "space") : json::value(nullptr)}};
  json::array packages;
  for (auto name : python_packages) {
    packages.emplace_back(name);
  }
  bool agent_shell = false;
  {
    std::shared_lock lock(core.prefs_mutex);
    agent_shell = core.prefs.agent_shell;
  }
  bool installing = false;
  {
    std::lock_guard lock(core.tools.setup_mutex);
    installing = core.tools.installing;
  }
  json::array log;
  {
    std::lock_guard lock(core.tools.log_mutex);
    // Only the newest 40 lines are sent: 400 lines skip 360, 12 skip none. The comparison comes
    // first because the sizes are unsigned and 12 - 40 would wrap to a huge number.
    const std::size_t skip = core.tools.log.size() > 40 ? core.tools.log.size() - 40 : 0;
    for (std::size_t i = skip; i < core.tools.log.size(); ++i) {
      log.emplace_back(core.tools.log[i]);
    }
  }
  return json::object{{"lanx", std::move(lanx)},
                      {"jq", jq_status(core)},
                      {"python", python_status(core)},
                      {"packages", std::move(packages)},
                      {"shell", json::object{{"supported", false}, {"enabled", agent_shell}}},
                      {"bin", tools_bin_dir(core.data_dir).string()},
                      {"installing", installing},
                      {"log", std::move(log)}};
}

void write_tool_wrappers(Core& core) {
  const fs::path bin = tools_bin_dir(core.data_dir);
  std::error_code error;
  fs::create_directories(bin, error);
  const auto jq = jq_status(core);
  std::optional<fs::path> jq_path;
  if (jq.at("path").is_string()) {
    jq_path = fs::path(std::string(jq.at("path").get_string()));
  }
  const std::pair<std::string_view, std::optional<fs::path>> links[] = {
      {"lanx", companion_cli_path()}, {"jq", jq_path}};
  for (const auto& [name, target] : links) {
    // `create_symlink` fails on a name that exists, so the old entry goes first. It goes even
    // without a target, so a tool that has vanished leaves no stale link behind.
    fs::remove(bin / name, error);
    if (target) {
      fs::create_symlink(*target, bin / name, error);
    }
  }
  const auto python = python_status(core);
  // These are scripts rather than links because Python looks for `pyvenv.cfg` near the path it was
  // started by; started through a link in this folder, it could miss the private environment and
  // its packages.
  for (std::string_view name : {"python3", "python"}) {
    const fs::path script = bin / name;
    // Opening a file for writing follows links, so a link left under this name would have its
    // target overwritten.
    fs::remove(script, error);
    if (!python.at("path").is_string()) {
      continue;
    }
    // `exec` replaces the shell, so signals and the exit status belong to Python itself, and
    // `"$@"` passes arguments with spaces unchanged.
    const std::string text =
        "#!/bin/sh\nexec '" + shell_quoted_path(std::string(python.at("path").get_string())) +
        "' \"$@\"\n";
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check after it also sees a failed last write; a script
    // that was not fully written is not made executable.
    out.close();
    if (out) {
      ::chmod(script.c_str(), 0755);
    }
  }
}

// The spawned coroutine is detached, so the boot does not wait for it, and the captured
// `shared_ptr` keeps `Core` alive until the job ends. `body` is passed uncalled so that `co_spawn`
// keeps the closure: the coroutine reads `core` from it after this function has returned.
BootTask tool_wrappers_boot_task() {
  return {"helper-tool wrappers",
          [](std::shared_ptr<Core> core, const boost::asio::any_io_executor& executor) {
            auto body = [core]() -> boost::asio::awaitable<void> {
              auto job = [core] {
                write_tool_wrappers(*core);
                return true;
              };
              (void)co_await base::run_blocking(std::move(job));
            };
            boost::asio::co_spawn(executor, std::move(body), boost::asio::detached);
          }};
}

} // namespace lanternix::core
