// The stop signal of a forward or SOCKS5 front end: one sender and any number of receivers
// sharing one flag that goes from false to true once. A listener and each of its connections
// hold a receiver, so the sender can tell whether anything of the forward still runs; stopping
// (or the sender going away) ends every receiver's wait.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

namespace lanternix::tunnel {

namespace stop_detail {

struct State : base::Parked {
  using Parked::async_park;
  using Parked::wake_all;
  // all under `mutex`
  bool stopped = false;
  bool sender_alive = true;
  std::size_t receivers = 0;
};

} // namespace stop_detail

class StopReceiver {
public:
  explicit StopReceiver(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  StopReceiver(const StopReceiver& other) : StopReceiver(other.state_) {}
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver() {
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  // Completes once the signal is set or its sender is gone (at once when that already holds).
  boost::asio::awaitable<void> changed() const {
    auto state = state_;
    co_await state->async_park([&] { return state->stopped || !state->sender_alive; },
                               boost::asio::use_awaitable);
  }

private:
  std::shared_ptr<stop_detail::State> state_;
};

class StopSender {
public:
  StopSender() : state_(std::make_shared<stop_detail::State>()) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) = delete;
  ~StopSender() {
    if (state_) {
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
      }
      state_->wake_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
    }
    state_->wake_all();
  }

  // How many receivers are alive: the listener and the connections still running.
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  StopReceiver subscribe() const { return StopReceiver(state_); }

private:
  std::shared_ptr<stop_detail::State> state_;
};

} // namespace lanternix::tunnel
