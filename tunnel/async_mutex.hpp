// A mutex for coroutines: a waiter suspends instead of blocking its thread, so the lock may be
// held across waits (a whole reconnect, a forward start). Waiting can be cancelled.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

namespace lanternix::tunnel {

class AsyncMutex {
  struct State : base::Parked {
    using Parked::async_park;
    using Parked::wake_all;
    bool locked = false; // under `mutex`
  };

public:
  // Unlocks when it goes away.
  class Guard {
  public:
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (state_) {
        {
          std::lock_guard lock(state_->mutex);
          state_->locked = false;
        }
        state_->wake_all();
      }
    }

  private:
    std::shared_ptr<State> state_;
  };

  boost::asio::awaitable<Guard> lock() {
    auto state = state_;
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->locked) {
          state->locked = true;
          co_return Guard(state);
        }
      }
      co_await state->async_park([&] { return !state->locked; }, boost::asio::use_awaitable);
    }
  }

private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace lanternix::tunnel
