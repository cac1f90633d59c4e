// The Redis client of an engine handle: connection settings, a pool of at most four RESP
// connections behind a semaphore, and the facts connect learnt about the server.
//
// Every Redis operation follows one path: `redis_checkout` (a permit, then the idle connection
// returned last or a new one), `redis_select` of its database, its commands, then
// `return_redis_conn` after a clean exchange or an error reply, or dropping the `PooledConn`
// after a transport or protocol failure so that a connection in an unknown state never goes
// back. The permit is released whichever way a `PooledConn` ends. Locks here are held for a
// few instructions, never across network I/O.
#pragma once

#include "base/async/parked.hpp"
#include "engines/redis/resp_conn.hpp"
#include "engines/tls.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// Settings

struct RedisSettings {
  std::string host;                         // as saved; may carry brackets round an IPv6 address
  std::optional<std::string> user;          // left out of AUTH when "default"
  std::optional<std::string> password;      // never shown in any text
  std::chrono::milliseconds timeout{15000}; // permit wait, TCP connect, TLS, each handshake command
  std::optional<TlsClientConfig> tls;       // none: plain TCP
  std::uint16_t port = 0;
};

// Opens, secures and authenticates one connection: TCP, TLS when configured ("TLS: {}" on a
// failed handshake), AUTH when a password is set (Auth on an error reply), then PING (Auth for
// NOAUTH and WRONGPASS errors, else Connect). Timeout when a step's time-out passes.
boost::asio::awaitable<EngineResult<std::unique_ptr<RespConn>>>
redis_connect(const RedisSettings& settings);

// Pool

inline constexpr std::size_t redis_pool_size = 4;

class RedisPool : public base::Parked {
public:
  static std::shared_ptr<RedisPool> create(std::size_t permits = redis_pool_size);

  // One permit, or false when `deadline` passes first.
  boost::asio::awaitable<bool> acquire(SteadyTime deadline);
  void release();

  // The connection returned last, or none.
  std::unique_ptr<RespConn> take_idle();
  // Kept unless `redis_pool_size` are idle already; then it is closed.
  void put_idle(std::unique_ptr<RespConn> conn);
  std::size_t idle_count() const;

private:
  explicit RedisPool(std::size_t permits) : permits_(permits) {}

  std::size_t permits_; // under `mutex`
  mutable std::mutex idle_mutex_;
  std::vector<std::unique_ptr<RespConn>> idle_; // under `idle_mutex_`
};

// Command flags the server reported through COMMAND INFO, kept for the handle's life: Admin for
// a command the server flags "admin" or puts in the @admin or @dangerous category, Container for
// one whose subcommands carry the flags.
enum class CommandFlag : std::uint8_t { Read, Write, Unknown, Admin, Container };

struct CommandCache {
  std::mutex mutex;
  std::map<std::string, CommandFlag> flags; // "name" or "name|sub", lower case
  bool info_usable = true;                  // cleared once COMMAND INFO is refused
};

// Client

struct RedisClient {
  std::shared_ptr<const RedisSettings> settings;
  std::shared_ptr<RedisPool> pool = RedisPool::create();
  std::shared_ptr<CommandCache> commands = std::make_shared<CommandCache>();
  std::uint32_t major = 0;      // the server's major version
  std::uint32_t default_db = 0; // the saved database number
  bool memory_usage = false;    // MEMORY USAGE exists (major 4 and later)
  bool scan_type = false;       // SCAN takes TYPE (major 6 and later)
};

// A checked-out connection with its permit.
class PooledConn {
public:
  PooledConn(std::shared_ptr<RedisPool> pool, std::unique_ptr<RespConn> conn);
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&&) = delete;
  PooledConn(const PooledConn&) = delete;
  // A connection still held is closed, never returned.
  ~PooledConn();

  RespConn& conn() const { return *conn_; }

  friend void return_redis_conn(PooledConn pooled);
  friend boost::asio::awaitable<EngineResult<PooledConn>> redis_checkout(const RedisClient& client);

private:
  std::shared_ptr<RedisPool> pool_;
  std::unique_ptr<RespConn> conn_;
};

// A permit within the settings' time-out (Timeout otherwise), then the idle connection returned
// last that the server has not closed, or a new one from `redis_connect` (its error, with the
// permit released).
boost::asio::awaitable<EngineResult<PooledConn>> redis_checkout(const RedisClient& client);

// Back on the idle list (closed when four are idle already), then the permit is released.
void return_redis_conn(PooledConn pooled);

// "SELECT {db}" unless the connection has it selected already; an error reply is Query.
boost::asio::awaitable<EngineResult<void>> redis_select(RespConn& conn, std::uint32_t db);

} // namespace lanternix::engines
