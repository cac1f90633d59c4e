/*
 * Answers questions through Claude Code child processes that are kept running between questions,
 * with one session per system prompt. A question goes as a JSON line to the child's input; a
 * reader thread parses the child's output into a Channel, from which the asking thread takes the
 * result. After each answer "/clear" is sent, and its result is left to be read before the next
 * question. A session's mutex is held for a whole exchange. Code holding the map's mutex only
 * tries session mutexes and never waits for one, so a long answer does not block the map.
 */
#include "speech-kit/claude.hpp"

#include "base/child_environment.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "speech-kit/service.hpp"
#include "speech-kit/text.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace lanternix::speech {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// What the reader thread of a child hands over: its output's JSON lines, then the end mark
// (none).
class Channel {
public:
  // False once the receiving side is gone.
  bool send(std::optional<json::value> item) {
    // The check and the push share one lock, so nothing can be queued after release() has emptied
    // the queue.
    std::lock_guard lock(mutex_);
    if (receiver_gone_) {
      return false;
    }
    items_.push_back(std::move(item));
    arrived_.notify_all();
    return true;
  }
  // The next item within `wait`; none when nothing came.
  std::optional<std::optional<json::value>> receive(Clock::duration wait) {
    // The outer optional is empty when the wait ran out; an outer value holding an empty inner one
    // is the end mark. Callers must tell the two apart.
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, wait, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // Takes what is queued without waiting, for use once the child has ended.
  std::vector<std::optional<json::value>> drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<json::value>> all(std::make_move_iterator(items_.begin()),
                                                std::make_move_iterator(items_.end()));
    items_.clear();
    return all;
  }
  // The reader thread may outlive the child object, as it shares ownership of the channel. From
  // here on its sends return false, which ends its loop at the next parsed line.
  void release() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::optional<json::value>> items_;
  bool receiver_gone_ = false;
};

// The output stream carries other messages too; the one of type "result" closes an answer.
bool is_result(const json::value& value) {
  if (!value.is_object()) {
    return false;
  }
  const auto* type = value.get_object().if_contains("type");
  return type != nullptr && type->is_string() && type->get_string() == "result";
}

// Runs on the reader thread and owns the descriptor. `pending` keeps the unfinished line between
// reads, since a read can end in the middle of a line or hold several.
void read_claude_output(base::UniqueFd out, std::shared_ptr<Channel> channel) {
  std::string pending;
  char buffer[8192];
  auto deliver = [&](std::string_view line) {
    if (trim_white_space(line).empty()) {
      return true;
    }
    boost::system::error_code error;
    // A line that is not JSON is skipped and reading goes on; false comes back only when the
    // receiver is gone.
    json::value value = json::parse(json::string_view(line.data(), line.size()), error);
    return error || channel->send(std::move(value));
  };
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool going = true;
    for (auto end = pending.find('\n'); going && end != std::string::npos;
         end = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      // Invalid UTF-8 ends the reading altogether, which the asking side sees as the end of the
      // output.
      if (!base::is_utf8(line)) {
        going = false;
        break;
      }
      going = deliver(line);
    }
    if (!going) {
      break;
    }
    // Drops the delivered lines in one step and keeps the tail: after "a\nb\nc" only "c" stays.
    pending.erase(0, start);
  }
  out.reset();
  // Sent on every way out of the loop, so the asking side learns of the end without waiting for
  // its deadline.
  channel->send(std::nullopt);
}

// A running child with both ends of the talk with it. Its owner must end the process through one
// of the two functions below before dropping it; the destructor here just releases the channel.
struct ClaudeChild {
  base::ChildProcess process;
  base::UniqueFd input;
  std::shared_ptr<Channel> messages;
  // Results the child still owes for messages already written to it. They must be read off before
  // the next question, or an old answer would pass for the new one.
  unsigned pending = 0;

  ClaudeChild(base::ChildProcess process, base::UniqueFd input, std::shared_ptr<Channel> messages)
      : process(std::move(process)), input(std::move(input)), messages(std::move(messages)) {}
  // The declared destructor suppresses the implicit move, so it is asked for here. A moved-from
  // child has a null `messages`, which is why the destructor tests it.
  ClaudeChild(ClaudeChild&&) = default;
  ~ClaudeChild() {
    if (messages) {
      messages->release();
    }
  }
};

// Input closed, two seconds to end on its own, then killed.
void shut_down_claude_child(ClaudeChild& child) {
  child.input.reset();
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!child.process.try_wait()) {
    if (Clock::now() >= until) {
      child.process.kill();
      // Waits after the kill too, so that the ended process is collected.
      child.process.wait();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// For a child that timed out or broke off, where a polite end is not worth waiting for.
void kill_claude_child(ClaudeChild& child) {
  child.process.kill();
  child.process.wait();
  child.input.reset();
}

// Why one exchange failed. ask() chooses by `kind`: Cancelled and AnswerError keep the child,
// TimedOut and Broken kill it, and only Broken may be tried again.
struct Exchange {
  enum class Kind { Cancelled, TimedOut, Broken, AnswerError };
  Kind kind;
  std::string message;
};

std::vector<std::string> child_environment(const EnvironmentPairs& pairs) {
  std::vector<std::string> environment;
  // The variables made for children, never the whole environment: the person's shell may hold
  // passwords and tokens that Claude Code has no business with.
  for (auto& entry : base::child_environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool set_here = std::any_of(pairs.begin(), pairs.end(),
                                      [&](const auto& pair) { return pair.first == name; });
    // Inherited CLAUDECODE and CLAUDE_CODE_ variables are left out, but the filter does not touch
    // `pairs`, so settings can still pass such a name on purpose.
    if (name != "CLAUDECODE" && !name.starts_with("CLAUDE_CODE_") && !set_here) {
      environment.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : pairs) {
    // Removes an earlier entry of the same name, so with A=1 and then A=2 in `pairs` the child
    // gets A=2 alone.
    std::erase_if(environment, [&](const std::string& entry) {
      return std::string_view(entry).substr(0, entry.find('=')) == name;
    });
    environment.push_back(name + "=" + value);
  }
  return environment;
}

std::expected<ClaudeChild, std::string> start_claude_child(const std::string& program,
                                                           const EnvironmentPairs& pairs,
                                                           const std::filesystem::path& directory,
                                                           const std::string& model,
                                                           const std::string& system) {
  static std::once_flag ignore_broken_pipes;
  // A child that dies between two lines must fail the write, not end this program.
  std::call_once(ignore_broken_pipes, [] { std::signal(SIGPIPE, SIG_IGN); });
  base::Command command;
  command.program = program;
  command.args = claude_arguments(model, system);
  command.environment = child_environment(pairs);
  command.directory = directory;
  command.in = base::Stdio::pipe;
  command.out = base::Stdio::pipe;
  // Nothing reads the error output; a pipe left unread could fill up and block the child.
  command.err = base::Stdio::null;
  auto process = base::ChildProcess::spawn(command);
  if (!process) {
    return std::unexpected(process.error());
  }
  auto input = process->take_stdin();
  auto output = process->take_stdout();
  auto channel = std::make_shared<Channel>();
  const bool reading = start_named_thread(
      "speech-claude-out", [fd = std::make_shared<base::UniqueFd>(std::move(output)), channel] {
        read_claude_output(std::move(*fd), channel);
      });
  if (!reading) {
    input.reset();
    process->detach();
    return std::unexpected("the output reader could not be started");
  }
  return ClaudeChild(std::move(*process), std::move(input), std::move(channel));
}

// Writes one message as one line. Serializing escapes line breaks inside `text`, so the only raw
// newline is the one that ends the message.
std::expected<void, Exchange> send_claude_message(ClaudeChild& child, const std::string& text) {
  const json::object message{
      {"type", "user"},
      {"message",
       json::object{{"role", "user"},
                    {"content", json::array{json::object{{"type", "text"}, {"text", text}}}}}}};
  const std::string line = json::serialize(message) + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(child.input.get(), line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(Exchange{Exchange::Kind::Broken, std::strerror(errno)});
    }
    // A pipe may take just part of the line, so the loop goes on from the first unwritten byte.
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::string exit_text(const base::ExitStatus& status) {
  return status.signal != 0 ? fmt::format("it exited (signal: {})", status.signal)
                            : fmt::format("it exited (exit status: {})", status.code);
}

// Waits for the next result and skips all other messages. Cancel and deadline are checked before
// each wait; a null `cancel` means that the deadline alone can stop it.
std::expected<json::value, Exchange>
read_claude_result(ClaudeChild& child, const CancelFlag* cancel, Clock::time_point deadline) {
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) {
      return std::unexpected(Exchange{Exchange::Kind::Cancelled, {}});
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return std::unexpected(Exchange{Exchange::Kind::TimedOut, {}});
    }
    // Waits in slices of at most 25 ms so that a cancel is noticed soon; with 10 ms left it waits
    // 10.
    auto item = child.messages->receive(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(25)));
    if (item) {
      if (!*item) {
        return std::unexpected(Exchange{Exchange::Kind::Broken, "its output ended"});
      }
      if (is_result(**item)) {
        return std::move(**item);
      }
      continue;
    }
    // Reached only when nothing arrived in the slice. A result may have been queued between that
    // wait and the child's end, so the queue is searched before the exchange counts as broken.
    if (auto ended = child.process.try_wait()) {
      for (auto& queued : child.messages->drain()) {
        if (queued && is_result(*queued)) {
          return std::move(*queued);
        }
      }
      return std::unexpected(Exchange{Exchange::Kind::Broken, exit_text(*ended)});
    }
  }
}

// Expects a value that passed is_result, hence an object. A missing or non-text "result" reads as
// empty, which is a valid answer unless "is_error" is true.
std::expected<std::string, Exchange> claude_result_text(const json::value& result) {
  const auto& object = result.get_object();
  const auto* text_member = object.if_contains("result");
  const std::string text = text_member != nullptr && text_member->is_string()
                               ? std::string(trim_white_space(text_member->get_string()))
                               : std::string();
  const auto* failed = object.if_contains("is_error");
  if (failed != nullptr && failed->is_bool() && failed->get_bool()) {
    return std::unexpected(
        Exchange{Exchange::Kind::AnswerError, text.empty() ? "Claude Code answered with an error"
                                                           : std::string(first_chars(text, 200))});
  }
  return text;
}

} // namespace

// The mutex guards both other members. Sessions are held by shared_ptr, so a caller can go on
// using one after it has left the map. `last_use` is empty until the first question or prewarm.
struct ClaudeSession {
  std::mutex mutex;
  std::optional<ClaudeChild> child;
  std::optional<Clock::time_point> last_use;
};

SpeechClaudeSettings speech_claude_settings(std::string program, EnvironmentPairs environment,
                                            std::optional<std::string> model) {
  // Sorting makes the same variables in a different order give the same key in runner_for.
  std::stable_sort(environment.begin(), environment.end());
  return {std::move(program), std::move(environment),
          model && !model->empty() ? std::move(*model) : std::string("haiku")};
}

// The empty strings are the values of "--tools" and "--setting-sources"; without them the argument
// that follows would stand in their place.
std::vector<std::string> claude_arguments(const std::string& model, const std::string& system) {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--model",
          model,
          "--no-session-persistence",
          "--tools",
          "",
          "--strict-mcp-config",
          "--setting-sources",
          "",
          "--system-prompt",
          system};
}

ClaudeCodeRunner::ClaudeCodeRunner(std::string program, EnvironmentPairs environment,
                                   std::filesystem::path directory, std::string model,
                                   ClaudeRunnerLimits limits)
    : program_(std::move(program)), environment_(std::move(environment)),
      directory_(std::move(directory)), model_(std::move(model)), limits_(limits) {
  // A failure to create the directory is not reported here.
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);
}

ClaudeCodeRunner::~ClaudeCodeRunner() {
  std::map<std::string, std::shared_ptr<ClaudeSession>> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    // Takes the map's content out under the lock, so the slow shutdowns below run without it.
    sessions.swap(sessions_);
  }
  for (auto& [system, session] : sessions) {
    std::lock_guard lock(session->mutex);
    if (session->child) {
      shut_down_claude_child(*session->child);
      session->child.reset();
    }
  }
}

// Finds or creates the session while holding the map's mutex throughout, so two callers with the
// same prompt get the same session.
std::shared_ptr<ClaudeSession> ClaudeCodeRunner::session_for(const std::string& system) {
  std::lock_guard lock(sessions_mutex_);
  if (auto found = sessions_.find(system); found != sessions_.end()) {
    return found->second;
  }
  // The limit is soft: when every session is busy there is no victim, and the new one is added
  // above it.
  if (sessions_.size() >= limits_.most_sessions) {
    // The idle session used longest ago goes; one never used goes first.
    auto victim = sessions_.end();
    std::unique_lock<std::mutex> victim_lock;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // A busy session is passed over, not waited for, since its mutex may be held for a whole
      // answer.
      std::unique_lock candidate(it->second->mutex, std::try_to_lock);
      if (!candidate.owns_lock()) {
        continue;
      }
      const auto& used = it->second->last_use;
      const bool better =
          victim == sessions_.end() ||
          (victim->second->last_use && (!used || *used < *victim->second->last_use));
      if (better) {
        victim = it;
        // Moving the new lock in releases the previous victim's, so just the best candidate stays
        // locked.
        victim_lock = std::move(candidate);
      }
      // Nothing can beat a session that was never used. With last uses of 10:05, never and 10:01,
      // the second is taken and the third is not looked at.
      if (!used) {
        break;
      }
    }
    if (victim != sessions_.end()) {
      auto session = victim->second;
      if (session->child) {
        shut_down_claude_child(*session->child);
        session->child.reset();
      }
      // Must come before `session` goes out of scope: `victim_lock` lives longer, and would
      // otherwise unlock a mutex that may already be destroyed.
      victim_lock.unlock();
      sessions_.erase(victim);
    }
  }
  auto session = std::make_shared<ClaudeSession>();
  sessions_.emplace(system, session);
  return session;
}

// Gets the session for the prompt, waits for its turn, then runs the exchange, a second time with
// a new child if the first one broke.
std::expected<std::string, FastModelError> ClaudeCodeRunner::ask(const std::string& system,
                                                                 const std::string& user,
                                                                 const CancelFlag& cancel) {
  if (cancel.is_cancelled()) {
    return std::unexpected(FastModelError::cancelled());
  }
  auto session = session_for(system);
  std::unique_lock held(session->mutex, std::try_to_lock);
  while (!held.owns_lock()) {
    // Polls every 15 ms in place of a plain lock, so that a caller waiting behind another question
    // can still be cancelled.
    if (cancel.wait(std::chrono::milliseconds(15))) {
      return std::unexpected(FastModelError::cancelled());
    }
    held.try_lock();
  }
  // Counted from the moment the session is held, not from the call, and shared by both attempts.
  const auto deadline = Clock::now() + limits_.time_limit;
  for (int attempt = 1;; ++attempt) {
    if (!session->child) {
      auto started = start_claude_child(program_, environment_, directory_, model_, system);
      if (!started) {
        return std::unexpected(FastModelError::failed(
            fmt::format("Claude Code could not be started: {}", started.error())));
      }
      // Built in place because ClaudeChild has a move constructor but no move assignment.
      session->child.emplace(std::move(*started));
    }
    session->last_use = Clock::now();
    ClaudeChild& child = *session->child;
    auto exchange = [&]() -> std::expected<std::string, Exchange> {
      // Reads and discards what earlier calls left owing. Cancel is not heeded here, but the
      // deadline is.
      for (; child.pending > 0; --child.pending) {
        if (auto thrown = read_claude_result(child, nullptr, deadline); !thrown) {
          return std::unexpected(thrown.error());
        }
      }
      if (auto sent = send_claude_message(child, user); !sent) {
        return std::unexpected(sent.error());
      }
      child.pending = 1;
      auto result = read_claude_result(child, &cancel, deadline);
      // After a cancel the code goes on, because the child is kept and must still be cleared.
      // Other failures return at once, as the child will be killed.
      if (!result && result.error().kind != Exchange::Kind::Cancelled) {
        return std::unexpected(result.error());
      }
      const unsigned owed = result ? 1 : 2; // a cancelled answer still comes, before "/clear"'s
      // The count must be right at each return. After an answer it goes 1, 0, then 1 for "/clear";
      // after a cancel it stays 1 and becomes 2.
      child.pending = result ? 0 : 1;
      if (auto cleared = send_claude_message(child, "/clear"); !cleared) {
        return std::unexpected(cleared.error());
      }
      child.pending = owed;
      if (!result) {
        return std::unexpected(result.error());
      }
      return claude_result_text(*result);
    }();
    // Set again after the exchange, so that a long answer does not count as idle time.
    session->last_use = Clock::now();
    if (exchange) {
      return std::move(*exchange);
    }
    switch (exchange.error().kind) {
    case Exchange::Kind::Cancelled:
      return std::unexpected(FastModelError::cancelled());
    case Exchange::Kind::AnswerError:
      return std::unexpected(FastModelError::failed(exchange.error().message));
    // Not tried again, since the deadline covers both attempts and has passed.
    case Exchange::Kind::TimedOut:
      kill_claude_child(child);
      session->child.reset();
      return std::unexpected(FastModelError::timed_out());
    case Exchange::Kind::Broken:
      kill_claude_child(child);
      // `child` refers into this optional and must not be used after the reset; the next attempt
      // binds it anew.
      session->child.reset();
      if (attempt >= 2 || Clock::now() >= deadline) {
        return std::unexpected(FastModelError::failed(
            fmt::format("Claude Code stopped: {}", exchange.error().message)));
      }
      break;
    }
  }
}

// Starts the child ahead of the first question. A failed start is not reported; the next ask()
// tries again and returns the error.
void ClaudeCodeRunner::prewarm(const std::string& system) {
  auto session = session_for(system);
  std::lock_guard lock(session->mutex);
  if (session->child) {
    return;
  }
  if (auto started = start_claude_child(program_, environment_, directory_, model_, system)) {
    session->child.emplace(std::move(*started));
  }
  session->last_use = Clock::now();
}

// Ends children unused for at least `idle_limit`. Their sessions stay in the map, and the next
// question starts a new child.
void ClaudeCodeRunner::sweep_idle() {
  std::vector<std::shared_ptr<ClaudeSession>> all;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [system, session] : sessions_) {
      all.push_back(session);
    }
  }
  const auto now = Clock::now();
  for (const auto& session : all) {
    // A session whose mutex is taken is in use, so it is not idle and is skipped.
    std::unique_lock lock(session->mutex, std::try_to_lock);
    if (lock.owns_lock() && session->child && session->last_use &&
        now - *session->last_use >= limits_.idle_limit) {
      shut_down_claude_child(*session->child);
      session->child.reset();
    }
  }
}

// Takes each session's mutex in turn, so it can wait for a running answer to finish.
std::size_t ClaudeCodeRunner::children() const {
  std::vector<std::shared_ptr<ClaudeSession>> all;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [system, session] : sessions_) {
      all.push_back(session);
    }
  }
  std::size_t count = 0;
  for (const auto& session : all) {
    std::lock_guard lock(session->mutex);
    count += session->child ? 1 : 0;
  }
  return count;
}

void start_idle_sweeps(const std::shared_ptr<ClaudeCodeRunner>& runner) {
  const auto period = runner->limits().idle_period;
  start_named_thread("speech-claude-idle",
                     [weak = std::weak_ptr<ClaudeCodeRunner>(runner), period] {
                       for (;;) {
                         std::this_thread::sleep_for(period);
                         auto alive = weak.lock();
                         if (!alive) {
                           return;
                         }
                         alive->sweep_idle();
                       }
                     });
}

std::shared_ptr<ClaudeCodeRunner> ClaudeRunnerCache::runner_for(
    const SpeechClaudeSettings& settings, const std::filesystem::path& data_dir,
    const std::optional<std::string>& override_program, ClaudeRunnerLimits limits) {
  // The zero character separates the parts because it cannot occur in a program argument or an
  // environment variable. The directory, the override and the limits are not in the key, so a
  // runner that is found keeps those it was made with.
  std::string key = settings.program + '\0' + settings.model;
  for (const auto& [name, value] : settings.environment) {
    key += '\0' + name + "=" + value;
  }
  std::lock_guard lock(mutex_);
  if (auto found = runners_.find(key); found != runners_.end()) {
    return found->second;
  }
  auto runner = std::make_shared<ClaudeCodeRunner>(override_program.value_or(settings.program),
                                                   settings.environment, data_dir / "speech-claude",
                                                   settings.model, limits);
  // Still under the lock and only for a new runner, so each runner gets one sweeping thread.
  start_idle_sweeps(runner);
  runners_.emplace(std::move(key), runner);
  return runner;
}

} // namespace lanternix::speech
