/*
 * Runs one turn against a child process that is kept per tab between turns. run_cli_turn moves the
 * tab's session out of the map, replaces it if it no longer fits, lets run_attempt write the user
 * line and read events, and puts the session back only if the attempt allows it. While a turn
 * runs, the coroutine alone owns the session, so sweep_idle and close_cli_session cannot reach it.
 * The mutex guards the map and is never held across a co_await.
 */
#include "agent/driver.hpp"

#include "agent/lang.hpp"
#include "agent/runaway.hpp"
#include "agent/stream.hpp"
#include "agent/summary.hpp"
#include "base/async/lines.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace lanternix::agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The longest line of stream-json taken from the child: far above any event it writes (an
// echoed message with its attachments stays under 48 MiB), and a bound on what it can make us
// hold.
constexpr std::size_t max_stream_line = 64u << 20;

asio::awaitable<bool> write_all(CliSession& session, const std::string& bytes, std::string& error) {
  // as_tuple delivers a failed write as a value instead of an exception, so a child that is gone
  // becomes an ordinary error event.
  auto [ec, n] = co_await asio::async_write(session.stdin_pipe, asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    error = ec.message();
    co_return false;
  }
  co_return true;
}

// A child that has exited may still have standard error in the pipe: give the reader a moment
// to take it all before the tail goes into a message.
asio::awaitable<void> settle_stderr(CliSession& session) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
  auto is_set = [](bool set) { return set; };
  // Whichever finishes first cancels the other. The timer is needed because ended stays unset for
  // as long as another process, such as one the child started, keeps the pipe open.
  co_await (session.stderr_tail->ended.wait_until(is_set) || timer.async_wait(asio::use_awaitable));
}

std::string with_stderr(std::string message, CliSession& session) {
  auto tail = stderr_tail_text(*session.stderr_tail);
  if (!tail.empty()) {
    message += ": " + truncate_chars(tail, 600);
  }
  return message;
}

// One attempt: the user line, the read loop, the finish. Answers whether the child may be kept.
struct Attempt {
  CliSession& session;
  const CliTurnInput& input;
  const CancelToken& cancel;
  // Events go here; final ones are held back while `hold` is set.
  const EventSink& sink;
  // Set for the first attempt, whose failure may only mean that the resume id is unknown. Its
  // final event waits until run_cli_turn has decided whether to try again.
  bool hold;
  RunawayLimit runaway_limit;
  std::vector<AgentEvent> held;
  CliTurnOutcome outcome;

  void emit(AgentEvent event) {
    // The outcome is filled in for held events too, and before the event is moved away, because
    // resume_failed reads outcome.error while the event itself is still held back.
    if (auto* done = std::get_if<DoneEvent>(&event)) {
      outcome.stop_reason = done->stop_reason;
    } else if (auto* error = std::get_if<ErrorEvent>(&event)) {
      outcome.error = error->message;
    }
    if (hold && is_final(event)) {
      held.push_back(std::move(event));
    } else {
      sink(event);
    }
  }
};

// Answers true only after a result has arrived, even one that reports an error, since the child is
// then ready for the next user line. Every other way out answers false, as the child is gone or
// still in the middle of a turn.
asio::awaitable<bool> run_attempt(Attempt& a) {
  using namespace asio::experimental::awaitable_operators;
  a.session.last_use = std::chrono::steady_clock::now();
  a.outcome = CliTurnOutcome{};
  auto state = new_stream_state();

  const auto line = cli_user_line(a.input, a.session.session_id);
  std::string write_error;
  const bool written = co_await write_all(a.session, line, write_error);
  if (!written) {
    auto tail = stderr_tail_text(*a.session.stderr_tail);
    a.emit(ErrorEvent{tail.empty()
                          ? "claude stopped: " + write_error
                          : "claude stopped: " + write_error + ": " + truncate_chars(tail, 600)});
    co_return false;
  }

  bool ended = false;
  bool cancelled = false;
  bool runaway = false;
  RunawayGuard guard(a.runaway_limit);
  bool too_long = false;
  while (true) {
    // Looked at before each read, so a cancel that comes while events are handled wins over lines
    // already in the buffer.
    if (a.cancel.is_cancelled()) {
      cancelled = true;
      break;
    }
    // Index 0 is the read, index 1 the cancel. A read that loses is broken off at an unknown point
    // in the output, so a cancelled attempt must not hand the child on to a later turn.
    auto next = co_await (
        base::read_pipe_line(a.session.stdout_pipe, a.session.stdout_buffer, max_stream_line) ||
        a.cancel.cancelled());
    if (next.index() == 1) {
      cancelled = true;
      break;
    }
    // Two levels of absence: no outer value means the line exceeded max_stream_line, an empty
    // inner one means the output has ended.
    auto& got = std::get<0>(next);
    if (!got) {
      too_long = true;
      break;
    }
    if (!*got) {
      ended = true;
      break;
    }
    for (auto& event : parse_stream_line(state, **got)) {
      // The id is copied before the event is moved into emit.
      if (auto* session = std::get_if<SessionEvent>(&event)) {
        a.session.session_id = session->session_id;
      }
      a.emit(std::move(event));
    }
    if (state.result || state.mcp_failure) {
      break;
    }
    // Comes after the result check, so a turn that finishes on the very line that would trip the
    // limit still counts as finished.
    if (guard.note(state.model_requests, std::chrono::steady_clock::now())) {
      runaway = true;
      break;
    }
  }

  // Tools that started but never reported an end are closed here, ahead of the final event, so the
  // receiver is not left with a tool that looks as if it were still running.
  for (const auto& [id, name] : unfinished_tools(state)) {
    a.emit(ToolEndEvent{id, name,
                        cancelled ? pick("已取消", "Cancelled") : pick("未完成", "Not finished"),
                        nullptr, 0, false});
  }
  // Set before the outcome is sorted out, so cancelled and failed turns keep the text received so
  // far.
  a.outcome.text = state.text;
  if (state.session_id) {
    a.session.session_id = state.session_id;
  }

  if (cancelled) {
    a.outcome.cancelled = true;
    a.outcome.session_id = a.session.session_id;
    a.emit(DoneEvent{Usage{}, "cancelled"});
    co_return false;
  }
  if (too_long) {
    a.outcome.session_id = a.session.session_id;
    a.emit(ErrorEvent{fmt::format("claude stopped: a line of its output is longer than {} MiB",
                                  max_stream_line >> 20)});
    co_return false;
  }
  // Tested before the result: if both are set, the turn fails and the child is dropped.
  if (state.mcp_failure) {
    a.outcome.session_id = a.session.session_id;
    a.emit(ErrorEvent{"Claude Code could not use the Lanternix MCP server (status: " +
                      *state.mcp_failure + "). Check that MCP is running."});
    co_return false;
  }
  if (runaway) {
    a.outcome.session_id = a.session.session_id;
    a.emit(ErrorEvent{runaway_error_text(a.runaway_limit)});
    co_return false;
  }
  if (state.result) {
    const auto& r = *state.result;
    if (r.session_id) {
      a.session.session_id = r.session_id;
    }
    a.outcome.session_id = a.session.session_id;
    a.outcome.usage = r.usage;
    if (r.is_error) {
      a.emit(ErrorEvent{result_error_text(r)});
    } else {
      // Falls back from stop_reason to a non-empty subtype and then to "end_turn", so a DoneEvent
      // from a result always has a reason.
      std::string stop = r.stop_reason        ? *r.stop_reason
                         : !r.subtype.empty() ? r.subtype
                                              : std::string("end_turn");
      a.emit(DoneEvent{r.usage, stop});
    }
    co_return !ended;
  }
  // Reached only when the output closed without a result. The wait comes first so that the message
  // can include the child's last words on standard error.
  a.outcome.session_id = a.session.session_id;
  co_await settle_stderr(a.session);
  a.emit(ErrorEvent{with_stderr("claude exited without a result", a.session)});
  co_return false;
}

bool resume_failed(const CliTurnOutcome& outcome, CliSession& session) {
  constexpr std::string_view marker = "No conversation found";
  if (outcome.error && outcome.error->contains(marker)) {
    return true;
  }
  // The full tail is searched as well, because the error text holds at most 600 characters of it,
  // and a result error may not quote it at all.
  return stderr_tail_text(*session.stderr_tail).contains(marker);
}

std::optional<std::string> usable_resume(const CliTurnInput& input) {
  // A blank id counts as none; any other is passed on untrimmed.
  if (input.resume_id && !base::trim(*input.resume_id).empty()) {
    return input.resume_id;
  }
  return std::nullopt;
}

void put_back(CliSessions& sessions, const std::string& tab_id,
              std::unique_ptr<CliSession> session) {
  // Declared before the lock and so destroyed after its release: a session that another turn
  // stored for this tab meanwhile is ended without holding the mutex.
  std::unique_ptr<CliSession> replaced;
  std::lock_guard lock(sessions.mutex);
  auto& slot = sessions.by_tab[tab_id];
  replaced = std::move(slot);
  slot = std::move(session);
}

} // namespace

std::string cli_user_line(const CliTurnInput& input, const std::optional<std::string>& session_id) {
  json::object message;
  message["role"] = "user";
  message["content"] = cli_user_content(input.prompt, input.attachments);
  json::object line;
  line["type"] = "user";
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = session_id.value_or("");
  // The child reads one JSON object per line. Serializing escapes line breaks inside the prompt,
  // so the newline added here is the only real one.
  return json::serialize(line) + "\n";
}

asio::awaitable<CliTurnOutcome> run_cli_turn(CliSessions& sessions, std::string tab_id,
                                             CliTurnInput input, CancelToken cancel, EventSink sink,
                                             RunawayLimit limit) {
  // Returns before the map is touched, so an idle child of this tab stays available.
  if (cancel.is_cancelled()) {
    sink(DoneEvent{Usage{}, "cancelled"});
    CliTurnOutcome outcome;
    outcome.cancelled = true;
    co_return outcome;
  }
  auto executor = co_await asio::this_coro::executor;
  const auto fingerprint = launch_fingerprint(input);
  std::unique_ptr<CliSession> session;
  {
    std::lock_guard lock(sessions.mutex);
    if (auto found = sessions.by_tab.find(tab_id); found != sessions.by_tab.end()) {
      session = std::move(found->second);
      sessions.by_tab.erase(found);
    }
  }
  bool launched = false;
  // The null test must come first, as the others dereference the session. A differing fingerprint
  // means the child was started with other settings.
  if (!session || session->fingerprint != fingerprint || !session_alive(*session)) {
    session.reset(); // ends the old child and removes its folder
    // The resume id matters only at launch; a reused child already carries its conversation.
    auto started = launch_cli_session(executor, input, usable_resume(input));
    if (!started) {
      sink(ErrorEvent{started.error()});
      co_return CliTurnOutcome{};
    }
    session = std::move(*started);
    launched = true;
  }

  // Attempt keeps references to this coroutine's locals, which stay in place across the co_await.
  Attempt first{*session, input, cancel, sink, true, limit, {}, {}};
  bool keep = co_await run_attempt(first);
  CliTurnOutcome outcome = std::move(first.outcome);

  // Only a child launched for this turn was given the resume id, so only then does the marker call
  // for a retry. The usable_resume test also guarantees that resume_id has a value for the log
  // line.
  if (launched && usable_resume(input) && resume_failed(outcome, *session)) {
    spdlog::warn("claude session {} not found; starting a new session", *input.resume_id);
    // first.session dangles from here on. The events held in first are dropped as well, so the
    // caller sees only the retry's ending.
    session.reset();
    auto started = launch_cli_session(executor, input, std::nullopt);
    if (!started) {
      sink(ErrorEvent{started.error()});
      co_return CliTurnOutcome{};
    }
    session = std::move(*started);
    Attempt retry{*session, input, cancel, sink, false, limit, {}, {}};
    keep = co_await run_attempt(retry);
    outcome = std::move(retry.outcome);
  } else {
    // No retry follows, so the final events held back go out now, after everything already sent.
    for (const auto& event : first.held) {
      sink(event);
    }
  }

  if (keep) {
    put_back(sessions, tab_id, std::move(session));
  } else {
    session.reset();
  }
  co_return outcome;
}

std::vector<std::string> sweep_idle(CliSessions& sessions,
                                    std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::duration limit) {
  std::vector<std::string> swept;
  std::lock_guard lock(sessions.mutex);
  for (auto it = sessions.by_tab.begin(); it != sessions.by_tab.end();) {
    // Strictly greater, so a session idle for exactly the limit stays. The pointer is never null,
    // because put_back fills the slot under the same lock that creates it.
    if (now - it->second->last_use > limit) {
      swept.push_back(it->first);
      it = sessions.by_tab.erase(it); // the session's drop kills and reaps the child
    } else {
      ++it;
    }
  }
  return swept;
}

void close_cli_session(CliSessions& sessions, const std::string& tab_id) {
  std::unique_ptr<CliSession> session;
  {
    std::lock_guard lock(sessions.mutex);
    // Finds nothing while a turn is running, since that turn has taken the session out; ending a
    // running turn is the job of its CancelToken.
    if (auto found = sessions.by_tab.find(tab_id); found != sessions.by_tab.end()) {
      session = std::move(found->second);
      sessions.by_tab.erase(found);
    }
  }
  // Dropped here, outside the lock: killed and reaped.
}

} // namespace lanternix::agent
