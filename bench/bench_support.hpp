// What the benchmark programs share: ending the program when its set-up fails, running a
// coroutine to its end on an io_context or a pool of workers, the table the SQL benchmarks read,
// the seconds per iteration each benchmark kept, for the ratios printed at the end, and this
// process's resident memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <map>
#include <string>
#include <string_view>

namespace lanternix::bench {

// Set-up

// Ends the program with "{who}: {what}": a benchmark without its set-up has nothing to measure.
[[noreturn]] inline void exit_with(std::string_view who, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(who.size()), who.data(),
               static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// Starts a harness server or ends the program with its message.
template <typename Server> void start_or_exit(Server& server, std::string_view name) {
  if (auto started = server.start(); !started) {
    exit_with(name, started.error().message);
  }
}

// Running coroutines

// Runs the coroutine on `io`, with everything it left running there, and answers its value.
template <typename T> T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
  auto future = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Runs the coroutine on the workers and waits for its value.
template <typename T> T run_on(boost::asio::thread_pool& workers, boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(workers, std::move(body), boost::asio::use_future).get();
}

// The SQL table

// The table the SQL benchmarks read: 100,000 rows of ten mixed columns, made in PostgreSQL by
// `pg_table` (or with another name and row count by `pg_table_sql`) and in MariaDB by
// `mysql_table_sql`, the same columns as far as the two servers' types allow.
inline constexpr std::uint64_t row_count = 100000;
inline constexpr auto select_all = "SELECT * FROM bench_rows";

inline std::string pg_table_sql(std::string_view name, std::uint64_t rows) {
  const std::string table(name);
  return "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
         " AS SELECT g AS id, g::bigint * 1000003 AS big, 'name ' || g AS name, "
         "(g * 1.25)::numeric(12,2) AS amount, g / 7.0::float8 AS ratio, g % 2 = 0 AS flag, "
         "date '2024-01-01' + (g % 365) AS day, timestamp '2024-01-01' + g * interval '1 second' "
         "AS at, md5(g::text) AS hash, CASE WHEN g % 5 = 0 THEN NULL ELSE g END AS maybe FROM "
         "generate_series(1, " +
         std::to_string(rows) + ") g";
}
inline const std::string pg_table = pg_table_sql("bench_rows", row_count);

inline std::string mysql_table_sql(std::string_view name, std::uint64_t rows) {
  const std::string table(name);
  return "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
         " AS SELECT seq AS id, seq * 1000003 AS big, CONCAT('name ', seq) AS name, "
         "CAST(seq * 1.25 AS DECIMAL(12,2)) AS amount, seq / 7.0e0 AS ratio, seq % 2 = 0 AS flag, "
         "DATE '2024-01-01' + INTERVAL (seq % 365) DAY AS day, TIMESTAMP '2024-01-01 00:00:00' + "
         "INTERVAL seq SECOND AS at, MD5(seq) AS hash, IF(seq % 5 = 0, NULL, seq) AS maybe FROM "
         "seq_1_to_" +
         std::to_string(rows);
}

// The client binaries themselves, not the wrapper scripts in /usr/bin, which add tens of
// milliseconds to every start.
inline constexpr auto psql_program = "/usr/lib/postgresql/15/bin/psql";
inline constexpr auto mariadb_program = "/usr/bin/mariadb";
inline constexpr auto redis_cli_program = "/usr/bin/redis-cli";
inline constexpr auto redis_benchmark_program = "/usr/bin/redis-benchmark";

// A figure in KiB of the status of a process ("self" or its id): "VmHWM" its resident
// high-water mark, "VmRSS" its resident size now; 0 when it cannot be read (it has ended).
inline long status_kib(const std::string& process, std::string_view field) {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Starts a new high-water mark of a process ("self" or its id) at its present size (Linux 4.0
// and later).
inline void restart_peak_of(const std::string& process) {
  std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

// The same for this process, after the allocator has handed its free pages back: what the last
// run freed would otherwise still count as resident and hide the next run's own peak. Answers the
// size the mark starts from.
inline long reset_own_peak() {
  malloc_trim(0);
  restart_peak_of("self");
  return status_kib("self", "VmRSS");
}

inline std::map<std::string, double>& timings() {
  static std::map<std::string, double> kept;
  return kept;
}

// "{ours} / {other}: N.NNx {whose} time" when both were timed.
inline void print_ratio(const std::string& ours, const std::string& other, const char* whose) {
  const auto& kept = timings();
  if (kept.contains(ours) && kept.contains(other)) {
    std::printf("%s / %s: %.2fx %s time\n", ours.c_str(), other.c_str(),
                kept.at(ours) / kept.at(other), whose);
  }
}

} // namespace lanternix::bench
