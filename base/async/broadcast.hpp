// A broadcast channel: every receiver gets every value sent after it subscribed, up to a capacity.
//
// The channel keeps the last `capacity` values. A receiver that falls further behind loses the
// oldest values it has not read and learns, on its next receive, how many it missed; it then goes
// on from the oldest value still kept. Sending never waits and never fails: with no receiver the
// value is dropped at once. When the last sender goes away the channel closes, and each receiver
// reads what is left, then `closed`. Values are shared between receivers, not copied per receiver.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace lanternix::base {

// The receiver fell behind and `missed` values were dropped before it read them.
struct Lagged {
  std::uint64_t missed;
};

// Every sender is gone and the receiver has read everything that was kept.
struct Closed {};

template <typename T> using Received = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

namespace broadcast_detail {

template <typename T> struct State : Parked {
  explicit State(std::size_t cap) : capacity(cap) {}
  using Parked::async_park;
  using Parked::wake_all;

  std::size_t capacity;
  std::deque<std::shared_ptr<const T>> kept; // kept[0] has sequence `first`
  std::uint64_t first = 0;
  std::size_t receivers = 0;
  std::size_t senders = 0;

  std::uint64_t end() const { return first + kept.size(); }
};

} // namespace broadcast_detail

template <typename T> class BroadcastReceiver;

template <typename T> class BroadcastSender {
public:
  using State = broadcast_detail::State<T>;

  explicit BroadcastSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender& operator=(const BroadcastSender& other) {
    BroadcastSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    BroadcastSender taken(std::move(other));
    std::swap(state_, taken.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Queues the value for every current receiver; answers how many there were. With none, the
  // value is dropped and nothing is kept.
  std::size_t send(std::shared_ptr<const T> value) const {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) {
        return 0;
      }
      state_->kept.push_back(std::move(value));
      if (state_->kept.size() > state_->capacity) {
        state_->kept.pop_front();
        ++state_->first;
      }
    }
    state_->wake_all();
    return receivers;
  }

  std::size_t send(T value) const { return send(std::make_shared<const T>(std::move(value))); }

  // A new receiver that starts with the next value sent.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

private:
  void release() {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <typename T> class BroadcastReceiver {
public:
  using State = broadcast_detail::State<T>;

  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->end();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
  }

  // What is there now, without waiting: a value, the count of values missed, `Closed`, or none.
  std::optional<Received<T>> try_receive() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Suspends until there is something to read.
  boost::asio::awaitable<Received<T>> receive() {
    auto state = state_;
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (auto taken = take_locked()) {
          co_return std::move(*taken);
        }
      }
      co_await state->async_park(
          [&] { return next_ != state->end() || state->senders == 0 || next_ < state->first; },
          boost::asio::use_awaitable);
    }
  }

private:
  std::optional<Received<T>> take_locked() {
    auto& state = *state_;
    if (next_ < state.first) {
      Lagged lagged{state.first - next_};
      next_ = state.first;
      return Received<T>(lagged);
    }
    if (next_ < state.end()) {
      return Received<T>(state.kept[next_++ - state.first]);
    }
    if (state.senders == 0) {
      return Received<T>(Closed{});
    }
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;
};

// A channel keeping `capacity` values (at least one), with one sender and no receiver yet.
template <typename T> BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(
      std::make_shared<broadcast_detail::State<T>>(capacity == 0 ? 1 : capacity));
}

} // namespace lanternix::base
