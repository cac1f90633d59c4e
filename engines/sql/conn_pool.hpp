// A small pool of driver connections, shared by every operation of one engine handle.
//
// `ConnPool` hands out at most `max_connections` connections; further callers wait in arrival
// order up to the acquire time-out. It opens connections lazily through the opener it was built
// with, runs the new-connection hook once on each, and tests (and resets) an idle connection
// before handing it out again, so no session state of one operation reaches the next. Idle and
// over-age connections are closed when the pool is next used. A taken connection (`Pooled`)
// either goes back with `give_back` or, when dropped or `detach`ed, leaves the pool for good.
#pragma once

#include "base/async/parked.hpp"
#include "engines/sql/socket_wait.hpp"
#include "engines/sql/sql_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <spdlog/spdlog.h>
#include <utility>
#include <vector>

namespace lanternix::engines {

struct PoolSettings {
  std::size_t max_connections = 4;
  std::size_t min_connections = 0; // kept for the record: the pool never opens ahead of need
  std::chrono::milliseconds acquire_timeout{15000};
  std::chrono::seconds idle_timeout{300};
  std::chrono::seconds max_lifetime{1800};
  bool test_before_acquire = true;
  std::chrono::seconds slow_acquire_warning{2};
};

template <typename Conn> class ConnPool : public base::Parked {
public:
  using Opener = std::function<boost::asio::awaitable<SqlResult<std::unique_ptr<Conn>>>(SqlTime)>;
  using Hook = std::function<boost::asio::awaitable<SqlStatus>(Conn&)>;

  // One connection taken out of the pool.
  class Pooled {
  public:
    Pooled() = default;
    Pooled(std::shared_ptr<ConnPool> pool, std::unique_ptr<Conn> conn, SqlTime created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    Pooled(Pooled&&) noexcept = default;
    Pooled& operator=(Pooled&& other) noexcept {
      drop();
      pool_ = std::move(other.pool_);
      conn_ = std::move(other.conn_);
      created_ = other.created_;
      return *this;
    }
    ~Pooled() { drop(); }

    bool has_connection() const { return conn_ != nullptr; }
    Conn& connection() const {
      assert(conn_ && "connection present");
      return *conn_;
    }
    // Back to the idle connections of the pool.
    void give_back() {
      if (conn_) {
        pool_->put_idle(std::move(conn_), created_);
        pool_.reset();
      }
    }
    // Out of the pool for good: the pool counts it no longer; the caller closes it.
    std::unique_ptr<Conn> detach() {
      if (pool_) {
        pool_->forget();
        pool_.reset();
      }
      return std::move(conn_);
    }

  private:
    void drop() { detach().reset(); }

    std::shared_ptr<ConnPool> pool_;
    std::unique_ptr<Conn> conn_;
    SqlTime created_{};
  };

  // `hook` runs once on every new connection; `check` tests and resets an idle one before it
  // is handed out again (false: close it and take another).
  static std::shared_ptr<ConnPool> create(PoolSettings settings, Opener opener, Hook hook,
                                          Hook check) {
    return std::shared_ptr<ConnPool>(
        new ConnPool(settings, std::move(opener), std::move(hook), std::move(check)));
  }

  const PoolSettings& settings() const { return settings_; }

  // Connections open now, taken or idle.
  std::size_t size() const {
    std::lock_guard lock(mutex);
    return open_;
  }
  std::size_t idle_count() const {
    std::lock_guard lock(mutex);
    return idle_.size();
  }

  // Readies a connection for one caller: true for an idle one, false for a new one.
  using Prepare = std::function<boost::asio::awaitable<SqlStatus>(Conn&, bool reused)>;

  // Waits in arrival order; a `PoolTimeout` error when no connection came within the acquire
  // time-out, else the opener's or the hook's error. A caller that readies the session anyway
  // passes `prepare`, which then also stands in for the pool's test of an idle connection, so
  // that the test and the caller's set-up cost one exchange with the server: when it fails on an
  // idle connection that one is closed and another taken; on a new one it runs after the hook
  // and its failure is the answer.
  boost::asio::awaitable<SqlResult<Pooled>> acquire(Prepare prepare = {}) {
    auto self = std::static_pointer_cast<ConnPool>(shared_from_this());
    const SqlTime started = SqlClock::now();
    const SqlTime deadline = started + settings_.acquire_timeout;
    for (;;) {
      Ticket ticket(self);
      co_await ticket.wait_turn(deadline);
      if (!ticket.turn) {
        co_return std::unexpected(SqlDriverError{
            SqlErrorKind::PoolTimeout, "", "pool timed out while waiting for an open connection"});
      }
      if (ticket.idle) {
        Idle idle = std::move(*ticket.idle);
        ticket.leave();
        Pooled pooled(self, std::move(idle.conn), idle.created);
        if (prepare) {
          if (const SqlStatus prepared = co_await prepare(pooled.connection(), true); !prepared) {
            continue;
          }
        } else if (settings_.test_before_acquire) {
          if (const SqlStatus tested = co_await check_(pooled.connection()); !tested) {
            continue;
          }
        }
        warn_if_slow(started);
        co_return pooled;
      }
      ticket.leave();
      Opened opened(self);
      auto conn = co_await opener_(deadline);
      if (!conn) {
        co_return std::unexpected(conn.error());
      }
      Pooled pooled(opened.keep(), std::move(*conn), SqlClock::now());
      if (hook_) {
        if (auto hooked = co_await hook_(pooled.connection()); !hooked) {
          co_return std::unexpected(hooked.error());
        }
      }
      if (prepare) {
        if (auto prepared = co_await prepare(pooled.connection(), false); !prepared) {
          co_return std::unexpected(prepared.error());
        }
      }
      warn_if_slow(started);
      co_return pooled;
    }
  }

private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    SqlTime created;
    SqlTime since;
  };

  ConnPool(PoolSettings settings, Opener opener, Hook hook, Hook check)
      : settings_(settings), opener_(std::move(opener)), hook_(std::move(hook)),
        check_(std::move(check)) {}

  // A place in the queue of acquirers; at its turn it holds an idle connection or a reserved
  // slot for a new one.
  struct Ticket {
    std::shared_ptr<ConnPool> pool;
    std::uint64_t number;
    bool queued = true;
    bool turn = false;
    std::optional<Idle> idle;

    explicit Ticket(std::shared_ptr<ConnPool> owner) : pool(std::move(owner)) {
      std::lock_guard lock(pool->mutex);
      number = pool->next_ticket_++;
      pool->queue_.insert(number);
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }

    void leave() {
      if (queued) {
        queued = false;
        {
          std::lock_guard lock(pool->mutex);
          pool->queue_.erase(number);
        }
        pool->wake_front();
      }
    }

    // Under the pool's lock: the front of the queue with a connection or a free slot.
    bool take_turn_locked() {
      if (*pool->queue_.begin() != number) {
        return false;
      }
      std::vector<std::unique_ptr<Conn>> expired = pool->reap_locked();
      pool->closing_.insert(pool->closing_.end(), std::make_move_iterator(expired.begin()),
                            std::make_move_iterator(expired.end()));
      if (!pool->idle_.empty()) {
        idle = std::move(pool->idle_.back());
        pool->idle_.pop_back();
        return turn = true;
      }
      if (pool->open_ < pool->settings_.max_connections) {
        ++pool->open_;
        return turn = true;
      }
      return false;
    }

    boost::asio::awaitable<void> wait_turn(SqlTime deadline) {
      using namespace boost::asio::experimental::awaitable_operators;
      for (;;) {
        {
          std::lock_guard lock(pool->mutex);
          if (take_turn_locked()) {
            break;
          }
        }
        pool->close_reaped();
        if (SqlClock::now() >= deadline) {
          co_return;
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor, deadline);
        constexpr auto racing = boost::asio::as_tuple(boost::asio::use_awaitable);
        const auto woke =
            co_await (pool->async_park([this] { return take_turn_locked(); }, racing, number) ||
                      timer.async_wait(racing));
        // A turn taken as the task was aborted is still handed over: it holds a slot or an idle
        // connection that only the caller's `Pooled` or `Opened` gives back when the abort ends it.
        if (turn) {
          break;
        }
        co_await throw_if_aborted();
        if (woke.index() == 1) {
          break;
        }
      }
      pool->close_reaped();
    }
  };

  // A reserved slot for a connection being opened; given up unless kept.
  struct Opened {
    std::shared_ptr<ConnPool> pool;
    explicit Opened(std::shared_ptr<ConnPool> owner) : pool(std::move(owner)) {}
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() {
      if (pool) {
        pool->forget();
      }
    }
    std::shared_ptr<ConnPool> keep() { return std::move(pool); }
  };

  // Under the lock: idle connections past their idle time or lifetime, out of the pool.
  std::vector<std::unique_ptr<Conn>> reap_locked() {
    std::vector<std::unique_ptr<Conn>> expired;
    const SqlTime now = SqlClock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= settings_.idle_timeout ||
          now - it->created >= settings_.max_lifetime) {
        expired.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    return expired;
  }

  // Closes what the reaping took out, outside the lock.
  void close_reaped() {
    std::vector<std::unique_ptr<Conn>> closing;
    {
      std::lock_guard lock(mutex);
      closing.swap(closing_);
    }
  }

  void put_idle(std::unique_ptr<Conn> conn, SqlTime created) {
    std::vector<std::unique_ptr<Conn>> expired;
    {
      std::lock_guard lock(mutex);
      idle_.push_back({std::move(conn), created, SqlClock::now()});
      expired = reap_locked();
    }
    wake_front();
  }

  void forget() {
    {
      std::lock_guard lock(mutex);
      --open_;
    }
    wake_front();
  }

  // Only the first in the queue can take a connection or a free slot; when it has its turn it
  // leaves the queue and so wakes the next one.
  void wake_front() {
    std::uint64_t front = 0;
    {
      std::lock_guard lock(mutex);
      if (queue_.empty()) {
        return;
      }
      front = *queue_.begin();
    }
    wake_one(front);
  }

  void warn_if_slow(SqlTime started) const {
    const auto took = SqlClock::now() - started;
    if (took > settings_.slow_acquire_warning) {
      spdlog::warn("acquiring a pooled database connection took {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
  }

  const PoolSettings settings_;
  const Opener opener_;
  const Hook hook_;
  const Hook check_;
  // under `mutex`
  std::deque<Idle> idle_;
  std::vector<std::unique_ptr<Conn>> closing_;
  std::set<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
  std::size_t open_ = 0;
};

} // namespace lanternix::engines
