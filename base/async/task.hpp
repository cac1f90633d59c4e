// Spawned tasks that can be aborted from anywhere, and waited for with their outcome.
//
// `spawn_task` starts a coroutine on a strand of its own (`spawn_task_on_strand` on a given one)
// and answers a `Task`: `join` waits for the end and tells whether the body finished (with its
// value), was aborted, or failed with an exception. `AbortHandle` is the small copyable part that
// aborts: the body stops at its next suspension point, where the operation it waits on completes
// with `operation_aborted`. Dropping a handle or a task neither stops nor waits for the body.
// `shielded` runs a stretch of a task's body that must not be cut short; an abort that arrives
// meanwhile takes effect after it.
#pragma once

#include "base/async/parked.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lanternix::base {

struct TaskCancelled {};

// The body threw; `text` is "task {id} panicked with message {what}", or "task {id} panicked"
// when the exception carried no text.
struct TaskFailed {
  std::string text;
};

template <typename T> using TaskOutcome = std::variant<T, TaskCancelled, TaskFailed>;

namespace task_detail {

// What the abort side and the join side of one task share.
class Control : public Parked {
public:
  explicit Control(boost::asio::any_io_executor executor);

  std::uint64_t id() const { return id_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  void abort();
  // True once the body has ended and its outcome is set.
  bool ended() const;
  // Under `mutex`: whether an abort was asked for before the body ended.
  bool aborted_locked() const { return aborted_; }
  // Under `mutex`: records the end; the caller wakes the joiners afterwards.
  void end_locked() { ended_ = true; }
  TaskFailed failure(const std::exception_ptr& error) const;

  using Parked::async_park;
  using Parked::wake_all;

private:
  static std::atomic<std::uint64_t> next_id_;
  const std::uint64_t id_;
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_; // emitted on the strand only
  bool aborted_ = false;
  bool ended_ = false;
};

template <typename T> struct State : Control {
  using Control::Control;
  std::optional<TaskOutcome<T>> outcome; // under `mutex`
};

} // namespace task_detail

class AbortHandle {
public:
  explicit AbortHandle(std::shared_ptr<task_detail::Control> control)
      : control_(std::move(control)) {}

  // Safe from any thread at any time; does nothing once the task has ended.
  void abort() const { control_->abort(); }
  bool finished() const { return control_->ended(); }
  std::uint64_t task_id() const { return control_->id(); }

  // The same task.
  bool operator==(const AbortHandle& other) const { return control_ == other.control_; }

private:
  std::shared_ptr<task_detail::Control> control_;
};

template <typename T> class Task {
public:
  explicit Task(std::shared_ptr<task_detail::State<T>> state) : state_(std::move(state)) {}

  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Suspends until the body has ended; answers how it ended (a copy, so several may join).
  boost::asio::awaitable<TaskOutcome<T>> join() const {
    auto state = state_;
    co_await ended(*state);
    std::lock_guard lock(state->mutex);
    co_return *state->outcome;
  }

  // As `join`, but moves the outcome out instead of copying it: for the task's only joiner,
  // where the answer may be a large result.
  boost::asio::awaitable<TaskOutcome<T>> take() const {
    auto state = state_;
    co_await ended(*state);
    std::lock_guard lock(state->mutex);
    co_return std::move(*state->outcome);
  }

private:
  static boost::asio::awaitable<void> ended(task_detail::State<T>& state) {
    co_await state.async_park([&] { return state.outcome.has_value(); },
                              boost::asio::use_awaitable);
  }

  std::shared_ptr<task_detail::State<T>> state_;
};

// Starts `body` on `strand`, an executor that already runs its handlers one at a time and that
// nothing else uses while the body runs (a connection's own strand, whose coroutine waits for
// the task). A strand made on top of it would pass every resumption of the body through two
// queues.
template <typename T>
Task<T> spawn_task_on_strand(const boost::asio::any_io_executor& strand,
                             boost::asio::awaitable<T> body) {
  auto state = std::make_shared<task_detail::State<T>>(strand);
  boost::asio::co_spawn(state->strand(), std::move(body),
                        boost::asio::bind_cancellation_slot(
                            state->slot(), [state](std::exception_ptr error, T value) {
                              {
                                std::lock_guard lock(state->mutex);
                                if (!error) {
                                  state->outcome.emplace(std::in_place_index<0>, std::move(value));
                                } else if (state->aborted_locked()) {
                                  state->outcome.emplace(TaskCancelled{});
                                } else {
                                  state->outcome.emplace(state->failure(error));
                                }
                                state->end_locked();
                              }
                              state->wake_all();
                            }));
  return Task<T>(std::move(state));
}

// Starts `body` on a new strand of `executor`.
template <typename T>
Task<T> spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  return spawn_task_on_strand(boost::asio::make_strand(executor), std::move(body));
}

// Starts `body` on a new strand of `executor` and lets it run to its end, watched by nobody. The
// runtime runs on many threads, and a race of a wait against its deadline or a close (`||`) needs
// its branches to take turns: work started on the runtime itself starts here or in `spawn_task`.
inline void spawn_detached(const boost::asio::any_io_executor& executor,
                           boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(body),
                        boost::asio::detached);
}

// Runs `stretch` to its end even when the calling task is aborted while it runs; the abort then
// stops the caller at its next suspension point after the stretch. An abort that came before the
// stretch began stops the caller before it starts.
template <typename T> boost::asio::awaitable<T> shielded(boost::asio::awaitable<T> stretch) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      executor, std::move(stretch),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

} // namespace lanternix::base
