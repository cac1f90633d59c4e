// Completions parked until their owner wakes them: the waiting room shared by the watch cell, the
// broadcast channel and the task handles.
//
// An owner derives its shared state from `Parked`, guards its own condition with `mutex` and,
// under that lock, either completes at once or parks the completion. Waking takes the parked
// completions out under the lock and completes them after it is released, each on its own
// executor. A parked completion whose operation is cancelled (its cancellation slot is emitted)
// leaves the room and completes with `operation_aborted`; a coroutine awaiting it then throws,
// which is how an aborted task stops at its suspension point.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lanternix::base {

// A parked completion, already bound to post itself onto its own executor when called.
using WakeHandler = std::move_only_function<void(boost::system::error_code)>;

class Parked : public std::enable_shared_from_this<Parked> {
public:
  virtual ~Parked() = default;

  // Guards the owner's condition and the parked completions.
  mutable std::mutex mutex;

  static void complete(WakeHandler handler, boost::system::error_code error = {}) {
    handler(error);
  }

protected:
  // A parked completion's key when its parker gave none.
  static constexpr std::uint64_t no_key = UINT64_MAX;

  // Under `mutex`: keeps the handler until `take_parked` (or `wake_one` of its key), or until its
  // operation is cancelled.
  void park(WakeHandler handler, boost::asio::cancellation_slot slot, std::uint64_t key = no_key) {
    const std::uint64_t id = next_id_++;
    if (slot.is_connected()) {
      slot.template emplace<Leave>(weak_from_this(), id);
    }
    parked_.push_back({id, key, std::move(handler)});
  }

  // Under `mutex`: every parked completion, to be completed once the lock is released.
  std::vector<WakeHandler> take_parked() {
    std::vector<WakeHandler> taken;
    taken.reserve(parked_.size());
    for (auto& entry : parked_) {
      taken.push_back(std::move(entry.handler));
    }
    parked_.clear();
    return taken;
  }

  // Completes every parked completion; takes the lock itself.
  void wake_all(boost::system::error_code error = {}) {
    std::vector<WakeHandler> taken;
    {
      std::lock_guard lock(mutex);
      taken = take_parked();
    }
    for (auto& handler : taken) {
      complete(std::move(handler), error);
    }
  }

  // Completes the completion parked under the key, if one is; takes the lock itself. For owners
  // whose waiters queue and only one can go on: waking the others would only park them again.
  void wake_one(std::uint64_t key) {
    WakeHandler handler = take_first([key](const Entry& entry) { return entry.key == key; });
    if (handler) {
      complete(std::move(handler));
    }
  }

  // An operation that parks under `mutex` unless `ready` (called under the lock) says the
  // condition already holds. Completes with no error once woken, `operation_aborted` when
  // cancelled. A key lets `wake_one` find it.
  template <typename Ready, typename Token>
  auto async_park(Ready ready, Token&& token, std::uint64_t key = no_key) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, key, ready = std::move(ready)](auto handler) mutable {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          WakeHandler erased = bind_to_executor(std::move(handler));
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            complete(std::move(erased));
            return;
          }
          park(std::move(erased), slot, key);
        },
        token);
  }

private:
  // Completion never runs inside the waker's frame: it is posted to the executor the handler
  // belongs to (a coroutine's own), which is also where its cancellation is emitted.
  template <typename Handler> static WakeHandler bind_to_executor(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    return [handler = std::move(handler),
            executor = std::move(executor)](boost::system::error_code error) mutable {
      boost::asio::post(executor, boost::asio::append(std::move(handler), error));
    };
  }

  struct Entry {
    std::uint64_t id;
    std::uint64_t key;
    WakeHandler handler;
  };

  // Takes the lock itself: the first parked completion `matches` picks, out of the room.
  template <typename Matches> WakeHandler take_first(Matches matches) {
    std::lock_guard lock(mutex);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (matches(*it)) {
        WakeHandler handler = std::move(it->handler);
        parked_.erase(it);
        return handler;
      }
    }
    return {};
  }

  // Lives in a parked completion's cancellation slot. Weak, because the room owns the parked
  // completion, which owns the slot; a room that is gone took its completions with it.
  struct Leave {
    std::weak_ptr<Parked> weak_room;
    std::uint64_t id;

    Leave(std::weak_ptr<Parked> parked_room, std::uint64_t entry_id)
        : weak_room(std::move(parked_room)), id(entry_id) {}

    void operator()(boost::asio::cancellation_type_t) {
      auto room = weak_room.lock();
      if (!room) {
        return;
      }
      WakeHandler handler = room->take_first([this](const Entry& entry) { return entry.id == id; });
      if (handler) {
        complete(std::move(handler), boost::asio::error::operation_aborted);
      }
    }
  };

  std::uint64_t next_id_ = 0;
  std::vector<Entry> parked_;
};

} // namespace lanternix::base
