// The MongoDB engine handle's client and the blocking calls made through it.
//
// libmongoc blocks, so every driver call runs on the blocking pool: an operation is written as
// one synchronous job over a `MongoSession` (a client popped from the handle's pool of driver
// clients) and awaited with `run_mongo` (or several side by side with `run_mongo_each`), which
// answers Timeout when the deadline passes first and leaves the job to end on its own (the
// server's own time limits bound it). Failures of the driver become `EngineError` values through
// `mongo_error_text`; nothing here logs, and the driver's own log output is switched off, so no
// connection string or secret reaches a log.
#pragma once

#include "base/async/blocking.hpp"
#include "base/async/parked.hpp"
#include "engines/engine_params.hpp"
#include "engines/error.hpp"
#include "engines/foreign_error.hpp"
#include "engines/mongo/bson_value.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mongoc/mongoc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// The driver's clients of one handle; shared by every copy of the handle and destroyed with the
// last one. A popped client serves one thread until it is pushed back.
class MongoPool {
public:
  MongoPool() = default;
  virtual ~MongoPool() = default;
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  virtual mongoc_client_t* pop() = 0;
  virtual void push(mongoc_client_t* client) = 0;
};

struct MongoUriFree {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
using MongoUri = std::unique_ptr<mongoc_uri_t, MongoUriFree>;

// What the driver checks of a server's certificate when TLS is on.
struct MongoTlsChecks {
  bool check_host_name = true; // the certificate must name the server
  std::string ca_file;         // the only trust anchor (a pinned certificate); empty: the system's
  // The server's own name when the driver reaches it at another address (a local forward's
  // 127.0.0.1); empty: the host the driver reaches is the server's name.
  std::string server_name;
};

// The settings a pool is made from.
struct MongoPoolSettings {
  MongoUri uri;
  std::optional<MongoTlsChecks> tls; // absent: TLS off
  std::optional<SocksProxy> socks;   // every server connection goes through this proxy
  std::shared_ptr<const void> keep;  // what the settings name while the pool lives (a file)
};

// Blocking: an SRV name is resolved here. Connect errors carry the driver's text.
EngineResult<std::shared_ptr<MongoPool>> make_mongo_pool(MongoPoolSettings settings);

// The driver's TLS options for the checks; they point into `checks`, which must outlive them.
mongoc_ssl_opt_t mongo_ssl_options(const MongoTlsChecks& checks);

struct MongoClient {
  std::shared_ptr<MongoPool> pool;
  std::string default_database = "test";    // for an empty database name
  std::chrono::milliseconds timeout{15000}; // the connect time-out
};

// The database name an operation works on: the given one, or the default when it is empty.
const std::string& resolved_database(const MongoClient& client, const std::string& database);

// Once per process: the driver initialised and its log output switched off.
void mongo_driver_init();

// The engine error of a failed driver call; `reply` is the server's answer when there is one.
EngineError mongo_failure(const bson_error_t& error, const bson_t* reply = nullptr);

// One client of the pool, for one blocking job.
class MongoSession {
public:
  explicit MongoSession(const MongoClient& client);
  ~MongoSession();
  MongoSession(const MongoSession&) = delete;
  MongoSession& operator=(const MongoSession&) = delete;

  mongoc_client_t* client() const { return client_; } // null when no client could be opened
  const MongoClient& handle() const { return handle_; }

  // A command on a database; its reply, or the failure (a reply with ok 0 included).
  EngineResult<BsonDoc> command(const std::string& database, const BsonDoc& command);
  // A command whose reply opens a cursor (listCollections, listIndexes, aggregate …); every
  // document up to `limit` (0 for all), with `truncated` set when one more arrived.
  struct Drained {
    std::vector<BsonDoc> docs;
    bool truncated = false;
  };
  EngineResult<Drained> cursor_command(const std::string& database, const BsonDoc& command,
                                       std::uint64_t limit = 0);

private:
  const MongoClient& handle_;
  mongoc_client_t* client_;
};

// The documents of one result may take this many bytes of BSON at most; more answers Query
// "result too large: ...".
inline constexpr std::uint64_t mongo_result_byte_budget = 67108864; // 64 MiB

// Steps a driver cursor one document at a time, up to `limit` documents (0 for all).

EngineResult<MongoSession::Drained> drain_cursor(mongoc_cursor_t* cursor, std::uint64_t limit);

// One blocking job over a session. Name it before awaiting `run_mongo`: g++ 12 destroys a
// capturing lambda written inside a co_await expression twice.
template <typename T> using MongoJob = std::function<EngineResult<T>(MongoSession&)>;

namespace mongo_detail {

// A job's outcome on a session of its own; what it throws becomes a Query error.
template <typename T> EngineResult<T> run_job(const MongoClient& client, const MongoJob<T>& job) {
  try {
    MongoSession session(client);
    if (session.client() == nullptr) {
      return std::unexpected(connect_error("no MongoDB client could be opened"));
    }
    return job(session);
  } catch (const std::exception& thrown) {
    return std::unexpected(query_error(thrown.what()));
  }
}

template <typename T> class JobBatch : public base::Parked {
public:
  using Parked::async_park;
  using Parked::wake_all;

  JobBatch(MongoClient handle, std::vector<MongoJob<T>> batch_jobs)
      : client(std::move(handle)), jobs(std::move(batch_jobs)), results(jobs.size()) {}

  const MongoClient client;
  const std::vector<MongoJob<T>> jobs;
  std::vector<std::optional<EngineResult<T>>> results; // under `mutex`
  std::size_t next = 0;                                // under `mutex`: the first job not started
  std::size_t finished = 0;                            // under `mutex`
  bool expired = false;                                // under `mutex`
};

// Starts the batch's next job, if one is left and the deadline has not passed; every job that
// finishes starts the next, so at most as many run as were started first.
template <typename T> void start_next(std::shared_ptr<JobBatch<T>> batch) {
  std::size_t index = 0;
  {
    std::lock_guard lock(batch->mutex);
    if (batch->expired || batch->next == batch->jobs.size()) {
      return;
    }
    index = batch->next++;
  }
  base::post_blocking([batch, index] {
    auto outcome = run_job(batch->client, batch->jobs[index]);
    {
      std::lock_guard lock(batch->mutex);
      batch->results[index] = std::move(outcome);
      ++batch->finished;
    }
    batch->wake_all();
    start_next(batch);
  });
}

} // namespace mongo_detail

// Runs the jobs on the blocking pool, at most `width` at once, each on a session of `client`;
// their outcomes in the jobs' order, or Timeout when `deadline` passes before all have ended.
// Jobs still running then end on their own (the server's time limits bound them), so each job
// owns its inputs.
template <typename T>
boost::asio::awaitable<EngineResult<std::vector<EngineResult<T>>>>
run_mongo_each(MongoClient client, std::chrono::steady_clock::time_point deadline,
               std::vector<MongoJob<T>> jobs, std::size_t width) {
  using Batch = mongo_detail::JobBatch<T>;
  auto batch = std::make_shared<Batch>(std::move(client), std::move(jobs));
  for (std::size_t i = 0; i < std::max<std::size_t>(width, 1); ++i) {
    mongo_detail::start_next(batch);
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  timer.async_wait([weak = std::weak_ptr<Batch>(batch)](boost::system::error_code error) {
    auto owner = weak.lock();
    if (error || !owner) {
      return;
    }
    {
      std::lock_guard lock(owner->mutex);
      owner->expired = true;
    }
    owner->wake_all();
  });
  // Every finished job wakes the waiter, so it parks again until all have ended.
  const auto over = [&] { return batch->finished == batch->jobs.size() || batch->expired; };
  bool ended = false;
  while (!ended) {
    co_await batch->async_park(over, boost::asio::use_awaitable);
    std::lock_guard lock(batch->mutex);
    ended = over();
  }
  timer.cancel();
  std::lock_guard lock(batch->mutex);
  if (batch->finished < batch->jobs.size()) {
    co_return std::unexpected(timeout_error());
  }
  std::vector<EngineResult<T>> outcomes;
  outcomes.reserve(batch->results.size());
  for (auto& result : batch->results) {
    outcomes.push_back(std::move(*result));
  }
  co_return outcomes;
}

// One job as `run_mongo_each` runs it.
template <typename T>
boost::asio::awaitable<EngineResult<T>>
run_mongo(MongoClient client, std::chrono::steady_clock::time_point deadline, MongoJob<T> job) {
  std::vector<MongoJob<T>> jobs;
  jobs.push_back(std::move(job));
  auto outcomes = co_await run_mongo_each<T>(std::move(client), deadline, std::move(jobs), 1);
  if (!outcomes) {
    co_return std::unexpected(outcomes.error());
  }
  co_return std::move(outcomes->front());
}

} // namespace lanternix::engines
