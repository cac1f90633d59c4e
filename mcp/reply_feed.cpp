/*
 * Hands the texts of one reply from the thread that writes them to the coroutine that sends them,
 * through a shared state. Adding and closing change it under its mutex, then wake the parked
 * waiters. Refusal and the first text exclude each other, both being decided under that lock.
 */
#include "mcp/reply_feed.hpp"

#include "base/async/parked.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace lanternix::mcp {

struct ReplyFeed::State : base::Parked {
  std::vector<std::string> pending; // kept as they came: a large reply is never copied whole
  bool came = false;
  bool closed = false;
  bool refused = false;

  using Parked::async_park;
  using Parked::wake_all;
};

ReplyFeed::ReplyFeed() : state_(std::make_shared<State>()) {}

bool ReplyFeed::add(std::string text) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->refused) {
      return false;
    }
    state_->pending.push_back(std::move(text));
    state_->came = true;
  }
  state_->wake_all();
  return true;
}

void ReplyFeed::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake_all();
}

bool ReplyFeed::refuse() {
  std::lock_guard lock(state_->mutex);
  // `came` outlasts the texts, so this stays false even after `take` has emptied `pending`.
  state_->refused = !state_->came;
  return state_->refused;
}

boost::asio::awaitable<bool> ReplyFeed::started() {
  // The coroutine's own reference keeps the state alive while it is parked.
  auto state = state_;
  co_await state->async_park([&] { return state->came || state->closed; },
                             boost::asio::use_awaitable);
  std::lock_guard lock(state->mutex);
  co_return state->came;
}

boost::asio::awaitable<ReplyFeed::Taken> ReplyFeed::take() {
  auto state = state_;
  co_await state->async_park([&] { return !state->pending.empty() || state->closed; },
                             boost::asio::use_awaitable);
  std::lock_guard lock(state->mutex);
  Taken taken;
  taken.texts = std::move(state->pending);
  // A moved-from vector's contents are unspecified; clearing keeps sent texts from reappearing.
  state->pending.clear();
  taken.closed = state->closed;
  co_return taken;
}

} // namespace lanternix::mcp
