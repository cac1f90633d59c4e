// A watch cell: one latest value that any thread may replace and any coroutine may wait on.
//
// Readers see only the newest value, never a queue: a waiter that was slow to look sees the last
// of several changes, once. Each value carries a version number that grows with every `set`, so a
// waiter says which version it has seen and wakes for anything newer. Handles are cheap copies of
// one shared cell.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace lanternix::base {

template <typename T> class WatchCell {
public:
  // A value with the version it was set as; the initial value is version 0.
  struct Seen {
    T value;
    std::uint64_t version;
  };

  explicit WatchCell(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  Seen get() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  // Replaces the value and wakes every waiter.
  void set(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake();
  }

  // Suspends until the cell holds a version newer than `seen`, then answers it.
  boost::asio::awaitable<Seen> changed(std::uint64_t seen) const {
    auto state = state_;
    co_await state->async_park([&] { return state->version != seen; }, boost::asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return Seen{state->value, state->version};
  }

  // Suspends until `accept` (called with the value, under the cell's lock) holds, then answers
  // that value. Checks the current value first.
  template <typename Accept> boost::asio::awaitable<T> wait_until(Accept accept) const {
    auto state = state_;
    std::uint64_t seen = 0;
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (accept(std::as_const(state->value))) {
          co_return state->value;
        }
        seen = state->version;
      }
      co_await state->async_park([&] { return state->version != seen; },
                                 boost::asio::use_awaitable);
    }
  }

private:
  struct State : Parked {
    explicit State(T initial) : value(std::move(initial)) {}
    void wake() { wake_all(); }
    using Parked::async_park;

    T value;
    std::uint64_t version = 0;
  };

  std::shared_ptr<State> state_;
};

} // namespace lanternix::base
