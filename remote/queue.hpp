// An unbounded first-in-first-out queue with any number of senders and one receiver, for the
// messages between the relay socket and the tasks of the host.
//
// A send never waits. It fails only when the receiver is gone, and then hands the value back.
// The receiver yields the values in order, then reports the end once every sender is gone.
// Dropping the receiver drops whatever is still queued, so later sends fail.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lanternix::remote {

namespace queue_detail {

template <typename T> struct State : base::Parked {
  using Parked::async_park;
  using Parked::wake_all;

  std::deque<T> items;
  std::size_t senders = 0;
  bool receiving = true;
};

} // namespace queue_detail

template <typename T> class QueueSender {
public:
  using State = queue_detail::State<T>;

  explicit QueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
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
  }

  // None when queued; the value itself when the receiver is gone.
  std::optional<T> send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiving) {
        return std::optional<T>(std::move(value));
      }
      state_->items.push_back(std::move(value));
    }
    state_->wake_all();
    return std::nullopt;
  }

private:
  std::shared_ptr<State> state_;
};

template <typename T> class QueueReceiver {
public:
  using State = queue_detail::State<T>;

  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (state_) {
      std::deque<T> dropped;
      std::lock_guard lock(state_->mutex);
      state_->receiving = false;
      dropped.swap(state_->items);
    }
  }

  // The next value, or none once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> next() {
    auto state = state_;
    while (true) {
      co_await state->async_park([&] { return !state->items.empty() || state->senders == 0; },
                                 boost::asio::use_awaitable);
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        T value = std::move(state->items.front());
        state->items.pop_front();
        co_return std::optional<T>(std::move(value));
      }
      if (state->senders == 0) {
        co_return std::nullopt;
      }
      // A sender wakes after it let go of the lock, so its wake may come after an earlier call
      // already took its value: that is no end, only a wait to go on with.
    }
  }

private:
  std::shared_ptr<State> state_;
};

template <typename T> std::pair<QueueSender<T>, QueueReceiver<T>> unbounded_queue() {
  auto state = std::make_shared<queue_detail::State<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

} // namespace lanternix::remote
