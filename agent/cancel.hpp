// The stop signal of one running turn: set once from any thread, awaited next to the turn's reads.
#pragma once

#include "base/async/watch.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace lanternix::agent {

// Copies share one state. `cancel` never blocks; a wait that starts after it completes at once.
class CancelToken {
public:
  CancelToken() : state_(std::make_shared<State>()) {}

  void cancel() {
    if (!state_->flag.exchange(true, std::memory_order_seq_cst)) {
      state_->cell.set(true);
    }
  }
  bool is_cancelled() const { return state_->flag.load(std::memory_order_seq_cst); }

  // Completes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const {
    auto state = state_;
    // The cell's version 0 is "not cancelled": a cancel between the look and the wait has
    // already moved it on, so the wait returns at once.
    auto is_set = [](bool set) { return set; };
    co_await state->cell.wait_until(is_set);
  }

private:
  struct State {
    std::atomic<bool> flag{false};
    base::WatchCell<bool> cell{false};
  };
  std::shared_ptr<State> state_;
};

} // namespace lanternix::agent
