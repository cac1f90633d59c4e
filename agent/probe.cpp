/*
 * Locates the Claude Code executable, runs it for its version and sign-in state, and gathers the
 * answers in one ClaudeProbe. probe_claude_cli drives the flow: find_claude_program picks the
 * path, run_claude_command runs the two queries, each under its own deadline, and a failure
 * becomes text in the result. claude_probe_json renders that result as JSON. Apart from this,
 * claude_settings_warnings reads the user's settings file and hands its env object to
 * claude_env_override_keys. Nothing is kept between calls, so a new probe searches afresh.
 */
#include "agent/probe.hpp"

#include "agent/child_env.hpp"
#include "agent/summary.hpp"
#include "base/child_environment.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <future>

namespace lanternix::agent {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Paths and program output are raw bytes that need not be UTF-8, so they pass through here before
// they land in a probe's text fields.
std::string valid_text(std::string_view bytes) {
  return valid_utf8(bytes);
}

// A missing key and a value of another type, null included, both give nullopt, so callers need no
// type check of their own.
std::optional<std::string> text_member(const json::object& object, std::string_view key) {
  auto* v = object.if_contains(key);
  if (v && v->is_string()) {
    return std::string(v->get_string());
  }
  return std::nullopt;
}

// Without a separator find_first_of gives npos and substr keeps the whole text; blank input gives
// an empty string, which callers test for.
std::string first_word(std::string_view text) {
  const auto trimmed = base::trim(text);
  const auto end = trimmed.find_first_of(" \t\r\n\v\f");
  return std::string(trimmed.substr(0, end));
}

std::optional<fs::path> search_shells(const ProbeLimits& limits) {
  // The plain login shell goes first; -i makes the later ones interactive too, so they also read
  // the startup files where aliases are usually defined.
  std::vector<std::pair<std::string, std::string>> shells = {{"/bin/bash", "-lc"},
                                                             {"/bin/bash", "-lic"}};
  // $SHELL joins the list only when it is set, not empty and not the bash already listed, so no
  // shell is asked the same thing twice.
  if (const char* shell = std::getenv("SHELL");
      shell && *shell && std::string_view(shell) != "/bin/bash") {
    shells.emplace_back(shell, "-lic");
  }
  for (const auto& [program, flag] : shells) {
    base::Command command;
    command.program = program;
    command.args = {flag, "command -v claude"};
    command.environment = base::child_environment();
    // With no input an interactive shell cannot sit waiting for the user, and only its standard
    // output is kept for parsing.
    command.in = base::Stdio::null;
    command.out = base::Stdio::pipe;
    command.err = base::Stdio::null;
    // The deadline is computed anew for each shell, so with the default 8 s three hanging shells
    // can take about 24 s.
    auto ran = base::run_capture(command, std::chrono::steady_clock::now() + limits.shell);
    if (!ran) {
      continue;
    }
    if (auto found = claude_from_shell_output(ran->out)) {
      return found;
    }
  }
  return std::nullopt;
}

} // namespace

// An absent optional is written as null rather than left out, so all eight keys are present in
// every result.
json::object claude_probe_json(const ClaudeProbe& p) {
  auto text = [](const std::optional<std::string>& t) {
    return t ? json::value(*t) : json::value(nullptr);
  };
  json::object out;
  out["installed"] = p.installed;
  out["path"] = text(p.path);
  out["version"] = text(p.version);
  out["loggedIn"] = p.logged_in;
  out["account"] = text(p.account);
  out["subscription"] = text(p.subscription);
  out["authMethod"] = text(p.auth_method);
  out["error"] = text(p.error);
  return out;
}

std::optional<fs::path> claude_from_shell_output(std::string_view output) {
  std::string_view rest = output;
  // Startup files may print lines of their own around the answer, so each line is tried until one
  // names an executable.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = base::trim(line);
    if (line.empty()) {
      continue;
    }
    std::string candidate;
    // An alias is printed as a definition, not a path: alias claude='/opt/c/claude --x' loses its
    // quotes, then its arguments, and leaves /opt/c/claude.
    if (line.starts_with("alias claude=") || line.starts_with("claude=")) {
      std::string_view value = line.substr(line.find('=') + 1);
      while (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\'' || value.back() == '"')) {
        value.remove_suffix(1);
      }
      candidate = first_word(value);
      if (candidate.empty()) {
        continue;
      }
    } else {
      // A plain answer is taken whole, so a path with spaces in it survives.
      candidate = std::string(line);
    }
    const auto path = cli_path_helper(candidate);
    // A shell function or builtin is answered with the bare name, which the leading slash test
    // turns away.
    if (path.string().starts_with('/') && is_executable_file(path)) {
      return path;
    }
  }
  return std::nullopt;
}

std::expected<fs::path, AgentError>
find_claude_program(const std::optional<std::string>& configured, const ProbeLimits& limits) {
  if (configured && !base::trim(*configured).empty()) {
    const auto expanded = cli_path_helper(base::trim(*configured));
    // With the error_code overload a path that doesn't exist counts as no directory instead of
    // throwing.
    std::error_code ec;
    // A configured folder stands for the program inside it: /opt/tools becomes /opt/tools/claude.
    const auto candidate = fs::is_directory(expanded, ec) ? expanded / "claude" : expanded;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    return std::unexpected(PlainMessage{"claude not found at " + expanded.string()});
  }
  const auto home = home_dir();
  // The order is the precedence: the first executable found wins, so a copy in ~/.local/bin hides
  // one in /usr/local/bin. Without a home directory the places below it are skipped.
  std::vector<fs::path> places;
  if (home) {
    places.push_back(*home / ".local/bin/claude");
  }
  places.emplace_back("/opt/homebrew/bin/claude");
  places.emplace_back("/usr/local/bin/claude");
  if (home) {
    places.push_back(*home / ".claude/local/claude");
    places.push_back(*home / ".npm-global/bin/claude");
    places.push_back(*home / ".bun/bin/claude");
    places.push_back(*home / ".volta/bin/claude");
  }
  places.emplace_back("/usr/bin/claude");
  places.emplace_back("/snap/bin/claude");
  for (const auto& place : places) {
    if (is_executable_file(place)) {
      return place;
    }
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    // Splits PATH at its colons: /a:/b tries /a/claude, then /b/claude. The last entry has no
    // colon after it, so the loop ends only after trying that entry.
    while (true) {
      const auto colon = rest.find(':');
      const auto candidate = fs::path(std::string(rest.substr(0, colon))) / "claude";
      if (is_executable_file(candidate)) {
        return candidate;
      }
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  // The shells come last because they start processes and can use up their time limits, while the
  // steps before only look at files.
  if (auto found = search_shells(limits)) {
    return *found;
  }
  return std::unexpected(CliNotFound{});
}

std::expected<base::Captured, AgentError>
run_claude_command(const fs::path& program, const std::optional<fs::path>& config_dir,
                   const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto command = claude_child_env(program, config_dir);
  command.args = args;
  // Without a home directory the command keeps the working directory that claude_child_env left in
  // it.
  if (auto home = home_dir()) {
    command.directory = *home;
  }
  auto ran = base::run_capture(command, std::chrono::steady_clock::now() + timeout);
  if (!ran) {
    // Maps the runner's failures to agent errors; only a spawn failure gets the program's path put
    // in front. None of these kinds stands for a non-zero exit, so callers must judge by the
    // output.
    switch (ran.error().kind) {
    case base::RunFailure::Kind::timed_out:
      return std::unexpected(TimedOut{});
    case base::RunFailure::Kind::spawn:
      return std::unexpected(
          SpawnFailed{fmt::format("{}: {}", program.string(), ran.error().message)});
    case base::RunFailure::Kind::io:
    case base::RunFailure::Kind::too_long:
      return std::unexpected(SpawnFailed{ran.error().message});
    }
  }
  return std::move(*ran);
}

ClaudeProbe probe_claude_cli(const std::optional<std::string>& configured,
                             const std::optional<fs::path>& config_dir, const ProbeLimits& limits) {
  ClaudeProbe probe;
  auto program = find_claude_program(configured, limits);
  if (!program) {
    // Finding no program at all is a normal answer: installed stays false and error stays empty.
    // Other failures, such as a wrong configured path, are reported.
    if (!std::holds_alternative<CliNotFound>(program.error())) {
      probe.error = agent_error_text(program.error());
    }
    return probe;
  }
  // Means only that an executable was found; the queries below may still fail and leave version
  // empty.
  probe.installed = true;
  probe.path = valid_text(program->string());
  std::optional<fs::path> folder = config_dir;
  // An empty folder counts as none given, so it isn't passed on as a configuration folder.
  if (folder && folder->empty()) {
    folder.reset();
  }
  // The version query runs on its own thread while this one asks for the sign-in state, so the
  // wait is bounded by the longer limit, not the sum. The lambda borrows program and folder, which
  // stay alive because get() below waits for it.
  auto version_run = std::async(std::launch::async, [&] {
    return run_claude_command(*program, folder, {"--version"}, limits.version);
  });
  auto auth = run_claude_command(*program, folder, {"auth", "status", "--json"}, limits.auth);
  auto version = version_run.get();

  std::optional<std::string> version_error;
  if (version) {
    // An output such as "1.2.3 (Claude Code)" gives the version 1.2.3; only blank output is an
    // error.
    auto word = first_word(valid_text(version->out));
    if (word.empty()) {
      version_error = "unexpected `claude --version` output: " +
                      std::string(base::trim(valid_text(version->out)));
    } else {
      probe.version = word;
    }
  } else {
    version_error = agent_error_text(version.error());
  }

  std::optional<std::string> auth_error;
  if (auth) {
    const auto out = valid_text(auth->out);
    // Text printed before the JSON is skipped by starting at the first brace. With no brace the
    // body is empty, parsing fails, and the error branch below reports it.
    const auto brace = out.find('{');
    const auto body = base::trim(brace == std::string::npos ? std::string_view()
                                                            : std::string_view(out).substr(brace));
    boost::system::error_code ec;
    auto parsed = json::parse(body, ec);
    if (ec) {
      const std::string err_text = valid_text(auth->err);
      const auto err = base::trim(err_text);
      // Standard error explains the failure better when it has text; otherwise the output itself
      // is quoted, cut to 300 characters.
      auth_error = "cannot read `claude auth status --json`: " +
                   truncate_chars(err.empty() ? base::trim(out) : err, 300);
    } else if (auto* object = parsed.if_object()) {
      auto* logged = object->if_contains("loggedIn");
      // Only a JSON true counts as signed in; a missing key or the string "true" gives false.
      probe.logged_in = logged && logged->is_bool() && logged->get_bool();
      probe.account = text_member(*object, "email");
      probe.auth_method = text_member(*object, "authMethod");
      probe.subscription = text_member(*object, "subscriptionType");
    }
  } else {
    auth_error = agent_error_text(auth.error());
  }
  // There is room for one error, and the version's wins over the sign-in's.
  probe.error = version_error ? version_error : auth_error;
  return probe;
}

// Matches ANTHROPIC_ as a prefix, ten characters long, and the OAuth token name exactly. Returns
// names only, never values, and an empty list when env is not an object.
std::vector<std::string> claude_env_override_keys(const json::value& env) {
  std::vector<std::string> keys;
  if (auto* object = env.if_object()) {
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      if ((key.size() >= 10 && key.substr(0, 10) == "ANTHROPIC_") ||
          key == "CLAUDE_CODE_OAUTH_TOKEN") {
        keys.emplace_back(key);
      }
    }
  }
  std::ranges::sort(keys);
  return keys;
}

// No home directory, an unreadable file, broken JSON and a missing env all give an empty list, so
// a caller can't tell them from settings that override nothing.
std::vector<std::string> claude_settings_warnings() {
  const auto home = home_dir();
  if (!home) {
    return {};
  }
  auto text = base::read_file(*home / ".claude" / "settings.json");
  if (!text) {
    return {};
  }
  boost::system::error_code ec;
  auto parsed = json::parse(*text, ec);
  if (ec || !parsed.is_object()) {
    return {};
  }
  auto* env = parsed.get_object().if_contains("env");
  return env ? claude_env_override_keys(*env) : std::vector<std::string>{};
}

} // namespace lanternix::agent
