/*
 * Builds the PATH text used to look for programs. LoginShellPath takes its settings from the
 * constructor or the environment, lets probe_with_wait ask the shell on a separate thread, and
 * passes the answer to merge_paths. A failed or late probe yields no value, and the merge goes on
 * with the fixed directories and the program's own PATH. value() and refresh() share path_ under
 * mutex_.
 */
#include "core/login_shell.hpp"

#include "base/child_environment.hpp"
#include "base/process.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace lanternix::core {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      extra = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      extra = 2;
      // Some lead bytes narrow the range of the second byte: E0 80 would start an overlong form
      // and ED A0 a surrogate, so both are refused.
      min_second = byte == 0xE0 ? 0xA0 : 0x80;
      max_second = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      extra = 3;
      min_second = byte == 0xF0 ? 0x90 : 0x80;
      max_second = byte == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap. A lone E4 at the end needs 2 more
    // bytes with 0 left, and is refused before anything past the text is read.
    if (extra > text.size() - i - 1) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      unsigned low = k == 1 ? min_second : 0x80;
      unsigned high = k == 1 ? max_second : 0xBF;
      if (next < low || next > high) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// Runs the probe on a detached thread and waits for its answer until `wait` after the start.
std::optional<std::string> probe_with_wait(const ShellProbeSettings& settings) {
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + settings.wait;
  // The detached thread may outlive this call, so it holds a share of the promise and its own copy
  // of the shell path; a late answer then lands in memory that still exists.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = answer->get_future();
  try {
    std::thread([answer, shell = settings.shell, deadline] {
      answer->set_value(shell_path_probe(shell, deadline));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (result.wait_until(deadline) != std::future_status::ready) {
    return std::nullopt;
  }
  return result.get();
}

} // namespace

ShellProbeSettings shell_probe_settings_from_environment() {
  ShellProbeSettings settings;
  settings.shell = environment_text("SHELL").value_or("/bin/zsh");
  settings.own_path = environment_text("PATH");
  return settings;
}

std::optional<std::string> shell_path_probe(const std::string& shell,
                                            std::chrono::steady_clock::time_point deadline) {
  base::Command command;
  command.program = shell;
  command.args = {"-ilc", R"(printf %s "$PATH")"};
  command.environment = base::child_environment();
  auto run = base::run_capture(command, deadline);
  if (!run || !run->status.success() || !valid_utf8(run->out)) {
    return std::nullopt;
  }
  return std::move(run->out);
}

std::string merge_paths(const std::optional<std::string>& probed,
                        const std::optional<std::string>& own_path) {
  std::vector<std::string_view> entries;
  auto split_into = [&](std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(':', start);
      if (end == std::string_view::npos) {
        end = text.size();
      }
      entries.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  };
  if (probed) {
    split_into(*probed);
  }
  entries.insert(entries.end(), fixed_program_dirs.begin(), fixed_program_dirs.end());
  if (own_path) {
    split_into(*own_path);
  }
  std::set<std::string_view> seen;
  std::string out;
  // The views point into the arguments and the fixed table, which outlast this loop. Probed
  // "/a:/bin" and own "/bin:/b" give /a, /bin, the other fixed directories, then /b.
  for (std::string_view entry : entries) {
    if (entry.empty() || !seen.insert(entry).second) {
      continue;
    }
    if (!out.empty()) {
      out += ':';
    }
    out += entry;
  }
  return out;
}

std::string LoginShellPath::probe() const {
  ShellProbeSettings settings = settings_ ? *settings_ : shell_probe_settings_from_environment();
  return merge_paths(probe_with_wait(settings), settings.own_path);
}

std::string LoginShellPath::value() {
  // The lock is held through the first probe, which is what makes callers arriving meanwhile wait
  // instead of starting a probe of their own.
  std::lock_guard lock(mutex_);
  if (!path_) {
    path_ = probe();
  }
  return *path_;
}

void LoginShellPath::refresh() {
  // Probing before the lock is taken lets value() go on handing out the old path in the meantime.
  std::string fresh = probe();
  std::lock_guard lock(mutex_);
  path_ = std::move(fresh);
}

} // namespace lanternix::core
