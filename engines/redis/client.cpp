/*
 * Opens Redis connections and lends them out through a pool that limits how many are in use at
 * once. redis_checkout waits for a permit, takes an idle connection or opens a new one, and
 * returns both in a PooledConn. The holder selects its database with redis_select, since an idle
 * connection keeps the last one, and ends with return_redis_conn. A PooledConn that simply goes
 * out of scope destroys its connection and gives back only the permit, which is the right end
 * after a transport failure.
 */
#include "engines/redis/client.hpp"

#include "base/ascii.hpp"
#include "engines/sql/socket_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

namespace lanternix::engines {

namespace asio = boost::asio;

// Opening connections

namespace {

asio::awaitable<EngineResult<std::unique_ptr<RespConn>>>
secure(Tcp::socket socket, const TlsClientConfig& tls, std::chrono::milliseconds timeout) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), *tls.context);
  // The server name extension of TLS carries host names only, so an IP address is not sent in it.
  if (!tls.name.is_ip) {
    SSL_set_tlsext_host_name(stream->native_handle(), tls.name.text.c_str());
  }
  const auto strand = co_await asio::this_coro::executor;
  // Closing the socket is what ends a handshake that hangs. It surfaces there as an ordinary
  // error, so expired() has to be asked before `error`, or a timeout would be reported as a TLS
  // failure.
  Deadline deadline(strand, std::chrono::steady_clock::now() + timeout, [&stream] {
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  auto [error] = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
  if (deadline.expired()) {
    co_return std::unexpected(timeout_error());
  }
  if (error) {
    co_return std::unexpected(connect_error("TLS: " + error.message()));
  }
  co_return std::make_unique<RespConn>(std::move(stream));
}

// TCP, TLS, AUTH and PING are each given the full timeout, so it bounds a step and not their sum.
asio::awaitable<EngineResult<std::unique_ptr<RespConn>>>
connect_on_strand(const RedisSettings& settings) {
  auto socket = co_await tcp_connect(settings.host, settings.port, settings.timeout);
  if (!socket) {
    co_return std::unexpected(socket.error());
  }
  std::unique_ptr<RespConn> conn;
  if (settings.tls) {
    auto secured = co_await secure(std::move(*socket), *settings.tls, settings.timeout);
    if (!secured) {
      co_return std::unexpected(secured.error());
    }
    conn = std::move(*secured);
  } else {
    conn = std::make_unique<RespConn>(std::move(*socket));
  }

  if (settings.password && !settings.password->empty()) {
    RespArgs auth{"AUTH"};
    // Servers before Redis 6 accept AUTH with a password alone, so the user is sent only when it
    // is set and is not "default".
    if (settings.user && !settings.user->empty() &&
        base::ascii_lower(*settings.user) != "default") {
      auth.push_back(*settings.user);
    }
    auth.push_back(*settings.password);
    auto reply = co_await redis_timed_roundtrip(*conn, auth, settings.timeout);
    if (!reply) {
      co_return std::unexpected(reply.error());
    }
    if (reply->kind == RespKind::Error) {
      co_return std::unexpected(auth_error(reply->text));
    }
  }

  // Proves the connection usable before it is handed out. It also finds the server that wants a
  // password when none was set: the NOAUTH reply becomes an authentication error, while other
  // error replies, such as one sent while loading, become connection errors.
  const RespArgs ping{"PING"};
  auto pong = co_await redis_timed_roundtrip(*conn, ping, settings.timeout);
  if (!pong) {
    co_return std::unexpected(pong.error());
  }
  if (pong->kind == RespKind::Error) {
    const std::string& text = pong->text;
    if (text.starts_with("NOAUTH") || text.find("WRONGPASS") != std::string::npos) {
      co_return std::unexpected(auth_error(text));
    }
    co_return std::unexpected(connect_error(text));
  }
  co_return conn;
}

} // namespace

asio::awaitable<EngineResult<std::unique_ptr<RespConn>>>
redis_connect(const RedisSettings& settings) {
  co_return co_await on_own_strand(connect_on_strand(settings));
}

// Pool

std::shared_ptr<RedisPool> RedisPool::create(std::size_t permits) {
  return std::shared_ptr<RedisPool>(new RedisPool(permits));
}

// Takes a permit, or returns false once the deadline has passed. A free permit is tried for before
// the clock is read, so even an expired deadline gets one that is available.
asio::awaitable<bool> RedisPool::acquire(SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Keeps the pool alive while this waiter is parked in it.
  auto self = shared_from_this();
  bool taken = false;
  const auto take_locked = [this, &taken] {
    if (permits_ > 0) {
      --permits_;
      taken = true;
    }
    return taken;
  };
  for (;;) {
    {
      std::lock_guard lock(mutex);
      take_locked();
    }
    if (taken) {
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return false;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    // Whichever of the two loses ends cancelled: taken as values, that costs no exception a wait.
    constexpr auto racing = asio::as_tuple(asio::use_awaitable);
    const auto woke = co_await (async_park(take_locked, racing) || timer.async_wait(racing));
    // A permit taken as the task was aborted is still handed over: the caller's `PooledConn`
    // gives it back when the abort ends the caller at its next suspension.
    if (taken) {
      co_return true;
    }
    // Cancellation arrives as a value here, so an abort has to be checked before the timer's
    // result, or it would pass for a timeout.
    co_await throw_if_aborted();
    if (woke.index() == 1) {
      co_return false;
    }
  }
}

void RedisPool::release() {
  {
    std::lock_guard lock(mutex);
    ++permits_;
  }
  // Called with the mutex released, so a woken waiter that needs it is not held up by this call.
  wake_all();
}

std::unique_ptr<RespConn> RedisPool::take_idle() {
  std::lock_guard lock(idle_mutex_);
  if (idle_.empty()) {
    return nullptr;
  }
  // The connection returned last is taken first, as it is the least likely to have been closed for
  // idleness.
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void RedisPool::put_idle(std::unique_ptr<RespConn> conn) {
  // Declared outside the locked block, so a connection beyond the limit is destroyed after the
  // mutex is free.
  std::unique_ptr<RespConn> surplus;
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() >= redis_pool_size) {
      surplus = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
}

std::size_t RedisPool::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

PooledConn::PooledConn(std::shared_ptr<RedisPool> pool, std::unique_ptr<RespConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Leaves the source without pool and connection, so its destructor releases nothing and each
// permit is given back once.
PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

PooledConn::~PooledConn() {
  // The connection goes before the permit, so a waiter does not open its own while this one still
  // exists.
  conn_.reset();
  if (pool_) {
    pool_->release();
  }
}

void return_redis_conn(PooledConn pooled) {
  if (pooled.conn_) {
    pooled.pool_->put_idle(std::move(pooled.conn_));
  }
  // The permit goes when `pooled` ends, after the connection is idle again.
}

asio::awaitable<EngineResult<PooledConn>> redis_checkout(const RedisClient& client) {
  // Bounds the wait for a permit only; opening a connection afterwards runs on its own timeouts.
  const SteadyTime deadline = std::chrono::steady_clock::now() + client.settings->timeout;
  if (!co_await client.pool->acquire(deadline)) {
    co_return std::unexpected(timeout_error());
  }
  // From here the permit belongs to `pooled`, which releases it on every path. An idle
  // connection the server closed meanwhile (it restarted, or timed the client out) is dropped
  // here, before a command is sent on it, so that the command goes once, on a live connection.
  PooledConn pooled(client.pool, client.pool->take_idle());
  while (pooled.conn_ && pooled.conn_->found_closed()) {
    pooled.conn_ = client.pool->take_idle();
  }
  if (!pooled.conn_) {
    auto opened = co_await redis_connect(*client.settings);
    if (!opened) {
      co_return std::unexpected(opened.error());
    }
    pooled.conn_ = std::move(*opened);
  }
  co_return pooled;
}

asio::awaitable<EngineResult<void>> redis_select(RespConn& conn, std::uint32_t db) {
  // Saves a round trip when the connection is already on that database. conn.db therefore changes
  // only after the server has accepted SELECT; a refused one leaves the old database in force on
  // both sides.
  if (conn.db == db) {
    co_return EngineResult<void>{};
  }
  const RespArgs select{"SELECT", std::to_string(db)};
  auto reply = co_await redis_roundtrip(conn, select);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  if (reply->kind == RespKind::Error) {
    co_return std::unexpected(query_error(reply->text));
  }
  conn.db = db;
  co_return EngineResult<void>{};
}

} // namespace lanternix::engines
