#include "engines/sql/mysql_conn.hpp"

#include "base/text.hpp"
#include "engines/json_read.hpp"
#include "engines/literal.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <errmsg.h>
#include <mutex>
#include <mysql.h>
#include <openssl/ssl.h>
#include <ranges>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace lanternix::engines {
namespace {

using Descriptor = boost::asio::posix::stream_descriptor;

// A descriptor over the connector's socket that never closes it: the connector owns it.
struct BorrowedSocket {
  Descriptor descriptor;
  BorrowedSocket(const boost::asio::any_io_executor& executor, int fd) : descriptor(executor, fd) {}
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;
  ~BorrowedSocket() { descriptor.release(); }
};

struct HandleCloser {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};

SqlDriverError failure_of(MYSQL* mysql) {
  const unsigned int number = mysql_errno(mysql);
  std::string message(base::trim(mysql_error(mysql)));
  if (number == CR_SSL_CONNECTION_ERROR) {
    return {SqlErrorKind::Tls, "", std::move(message)};
  }
  if ((number >= CR_SOCKET_CREATE_ERROR && number <= CR_SERVER_LOST) ||
      number == CR_SERVER_LOST_EXTENDED) {
    return {SqlErrorKind::Io, "", std::move(message)};
  }
  if (number >= CR_MIN_ERROR) {
    return {SqlErrorKind::Other, "", std::move(message)};
  }
  return {SqlErrorKind::Database, std::to_string(number), std::move(message)};
}

// Runs a started non-blocking call to its end: false when the deadline passed first (the handle
// is then in the middle of the call and good only for closing).
template <typename Cont>
boost::asio::awaitable<bool> finish_call(MYSQL* mysql, Descriptor& socket, int status, Cont cont,
                                         SqlTime deadline) {
  while (status != 0) {
    SqlTime until = deadline;
    if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
      until = std::min(until, SqlClock::now() +
                                  std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql)));
    }
    const bool read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
    const bool write = (status & MYSQL_WAIT_WRITE) != 0;
    SocketReady ready = SocketReady::TimedOut;
    if (read || write) {
      ready = co_await wait_socket(socket, read, write, until);
    } else {
      boost::asio::steady_timer timer(socket.get_executor(), until);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    int event = MYSQL_WAIT_TIMEOUT;
    if (ready == SocketReady::TimedOut) {
      if (SqlClock::now() >= deadline) {
        co_return false;
      }
    } else {
      event = ready == SocketReady::Readable ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
    }
    status = cont(event);
  }
  co_return true;
}

SqlDriverError deadline_passed() {
  return {SqlErrorKind::Deadline, "", "timed out"};
}

// The threads the connections live on, each with an executor of its own; a new connection takes
// the next one in turn. They are stopped and joined by `stop_mysql_driver_threads`, or at exit
// while OpenSSL is still there (it was set up first, so it is torn down after them); work still
// parked on them is left undone, and their contexts are left to the end of the process so
// nothing of it runs.
class DriverThreads {
public:
  DriverThreads() {
    OPENSSL_init_ssl(0, nullptr);
    for (std::size_t i = 0; i < thread_count; ++i) {
      auto* context = new boost::asio::io_context(1);
      contexts_.push_back(context);
      guards_.emplace_back(context->get_executor());
      threads_.emplace_back([context] { context->run(); });
    }
  }
  DriverThreads(const DriverThreads&) = delete;
  DriverThreads& operator=(const DriverThreads&) = delete;
  ~DriverThreads() { stop(); }

  void stop() {
    std::lock_guard lock(stop_mutex_);
    if (threads_.empty()) {
      return;
    }
    for (auto* context : contexts_) {
      context->stop();
    }
    for (auto& thread : threads_) {
      thread.join();
    }
    threads_.clear();
    // Still reachable from here, so a leak checker does not take them for lost.
    static auto* parked = new std::vector<boost::asio::io_context*>();
    parked->insert(parked->end(), contexts_.begin(), contexts_.end());
  }

  boost::asio::io_context::executor_type next() {
    return contexts_[turn_++ % contexts_.size()]->get_executor();
  }

private:
  static constexpr std::size_t thread_count = 2;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<boost::asio::io_context*> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
  std::atomic<std::size_t> turn_ = 0;
};

std::atomic<DriverThreads*> started_threads{nullptr};

boost::asio::io_context::executor_type driver_executor() {
  static DriverThreads threads;
  started_threads = &threads;
  return threads.next();
}

// The splitter and the classifier read MySQL texts by the server's default quoting rules: a
// double-quoted text is a string, and inside either quote a backslash escapes the next
// character. ANSI_QUOTES (double quotes name identifiers) and NO_BACKSLASH_ESCAPES (a backslash
// is ordinary) move where the server ends a quoted text, and with it what the server runs as
// code, so a statement judged a read could run as something else; the combination modes below
// switch ANSI_QUOTES on. Every session runs under the server's own sql_mode without those flags.
// The rest of the owner's choice (strictness, date and grouping rules) is kept, so values are
// still checked as the server is configured to check them; a fixed mode would loosen or tighten
// those checks depending on the server.
constexpr std::string_view literal_rule_flags[] = {
    "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL",
};

// The sql_mode without the flags that change how quoted texts are read.
std::string literal_safe_sql_mode(std::string_view mode) {
  std::string kept;
  for (const auto piece : std::views::split(mode, ',')) {
    const std::string_view flag(piece.begin(), piece.end());
    if (flag.empty() ||
        std::ranges::find(literal_rule_flags, flag) != std::end(literal_rule_flags)) {
      continue;
    }
    if (!kept.empty()) {
      kept += ',';
    }
    kept += flag;
  }
  return kept;
}

// The splitter and the classifier read a text as UTF-8, so the server must too: a multi-byte
// character set (gbk, big5, sjis) can end a character in the byte of a backslash or a quote, and
// then closes a string where the program reads one. A server that ignores the client's choice
// (skip-character-set-client-handshake) or an init_connect that sets another gives the session
// its own, so the session's is checked and set.
constexpr std::string_view reading_charset = "utf8mb4";

// Runs on the connection's own thread, right after it opened or its session was reset (which
// brings back the server's mode and, on some servers, its character set).
boost::asio::awaitable<SqlStatus> pin_literal_rules(MysqlConn& conn, SqlTime deadline) {
  auto rows =
      co_await conn.fetch("SELECT @@SESSION.sql_mode, @@SESSION.character_set_client", deadline);
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  std::string mode;
  std::string charset;
  if (!rows->empty() && !rows->front().rows.empty() && rows->front().rows.front().size() >= 2) {
    mode = json_text(rows->front().rows.front()[0]).value_or("");
    charset = json_text(rows->front().rows.front()[1]).value_or("");
  }
  if (charset != reading_charset) {
    if (auto set = co_await conn.execute("SET NAMES " + std::string(reading_charset), deadline);
        !set) {
      co_return set;
    }
  }
  const std::string safe = literal_safe_sql_mode(mode);
  if (safe == mode) {
    co_return SqlStatus();
  }
  co_return co_await conn.execute("SET SESSION sql_mode = " + sql_string_literal(safe), deadline);
}

} // namespace

struct MysqlConn::Socket : BorrowedSocket {
  using BorrowedSocket::BorrowedSocket;
};

MysqlConn::MysqlConn(MYSQL* mysql, DriverExecutor executor)
    : mysql_(mysql), executor_(executor),
      socket_(std::make_unique<Socket>(executor, mysql_get_socket(mysql))) {}

MysqlConn::~MysqlConn() {
  if (abandoned_) {
    // Whatever the server still sends is never read: cut the socket so that freeing the result
    // and closing do not wait for it.
    ::shutdown(mysql_get_socket(mysql_), SHUT_RDWR);
  }
  if (result_ != nullptr) {
    mysql_free_result(result_);
  }
  socket_.reset();
  mysql_close(mysql_);
}

boost::asio::awaitable<SqlResult<std::unique_ptr<MysqlConn>>>
MysqlConn::open(const MysqlConnectOptions& options, SqlTime deadline) {
  const DriverExecutor executor = driver_executor();
  co_return co_await on_executor(executor, open_here(options, deadline, executor));
}

boost::asio::awaitable<SqlResult<std::unique_ptr<MysqlConn>>>
MysqlConn::open_here(const MysqlConnectOptions& options, SqlTime deadline,
                     DriverExecutor executor) {
  std::unique_ptr<MYSQL, HandleCloser> mysql(mysql_init(nullptr));
  if (!mysql) {
    co_return std::unexpected(SqlDriverError{SqlErrorKind::Other, "", "out of memory"});
  }
  mysql_options(mysql.get(), MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(mysql.get(), MYSQL_SET_CHARSET_NAME, options.charset.c_str());
  // The library offers LOAD DATA LOCAL by default, which lets the server ask for any file of
  // this machine in answer to any statement.
  const unsigned int no_local_files = 0;
  mysql_optionsv(mysql.get(), MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  if (options.configure) {
    if (auto refusal = options.configure(mysql.get())) {
      co_return std::unexpected(SqlDriverError{SqlErrorKind::Other, "", std::move(*refusal)});
    }
  }
  MYSQL* connected = nullptr;
  const int status =
      mysql_real_connect_start(&connected, mysql.get(), options.host.c_str(), options.user.c_str(),
                               options.password ? options.password->c_str() : nullptr,
                               options.database ? options.database->c_str() : nullptr, options.port,
                               nullptr, CLIENT_MULTI_RESULTS);
  if (status != 0) {
    BorrowedSocket socket(executor, mysql_get_socket(mysql.get()));
    const bool done = co_await finish_call(
        mysql.get(), socket.descriptor, status,
        [&](int event) { return mysql_real_connect_cont(&connected, mysql.get(), event); },
        deadline);
    if (!done) {
      ::shutdown(mysql_get_socket(mysql.get()), SHUT_RDWR);
      co_return std::unexpected(SqlDriverError{SqlErrorKind::Deadline, "", "connect timed out"});
    }
  }
  if (connected == nullptr) {
    co_return std::unexpected(failure_of(mysql.get()));
  }
  if (options.accept) {
    if (auto refusal = options.accept(mysql.get())) {
      co_return std::unexpected(SqlDriverError{SqlErrorKind::Other, "", std::move(*refusal)});
    }
  }
  std::unique_ptr<MysqlConn> conn(new MysqlConn(mysql.release(), executor));
  if (auto pinned = co_await pin_literal_rules(*conn, deadline); !pinned) {
    co_return std::unexpected(pinned.error());
  }
  co_return conn;
}

bool MysqlConn::in_transaction() const {
  unsigned int status = 0;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

SqlDriverError MysqlConn::failure() const {
  return failure_of(mysql_);
}

boost::asio::awaitable<SqlStatus> MysqlConn::start(std::string_view text, SqlTime deadline) {
  co_return co_await confined(start_here(text, deadline));
}

boost::asio::awaitable<SqlStatus> MysqlConn::start_here(std::string_view text, SqlTime deadline) {
  assert(executor_.running_in_this_thread() && "on the connection's own thread");
  columns_.clear();
  between_results_ = false;
  fetch_waiting_ = 0;
  fetch_found_none_ = false;
  int error = 0;
  const bool done = co_await finish_call(
      mysql_, socket_->descriptor,
      mysql_real_query_start(&error, mysql_, text.data(), static_cast<unsigned long>(text.size())),
      [&](int event) { return mysql_real_query_cont(&error, mysql_, event); }, deadline);
  if (!done) {
    abandon();
    co_return std::unexpected(deadline_passed());
  }
  if (error != 0) {
    co_return std::unexpected(failure());
  }
  co_return SqlStatus();
}

SqlResult<SqlStep> MysqlConn::begin_result() {
  if (mysql_field_count(mysql_) == 0) {
    columns_.clear();
    const my_ulonglong count = mysql_affected_rows(mysql_);
    affected_ = count == static_cast<my_ulonglong>(-1) ? 0 : count;
    between_results_ = true;
    return SqlStep::Affected;
  }
  result_ = mysql_use_result(mysql_);
  if (result_ == nullptr) {
    return std::unexpected(failure());
  }
  const unsigned int count = mysql_num_fields(result_);
  const MYSQL_FIELD* found = mysql_fetch_fields(result_);
  std::vector<MysqlField> fields;
  fields.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    fields.push_back({found[i].name, static_cast<MysqlFieldType>(found[i].type), found[i].flags,
                      found[i].charsetnr, found[i].length});
  }
  columns_ = mysql_columns(fields);
  cell_kinds_ = mysql_cell_kinds(columns_);
  return SqlStep::Row;
}

boost::asio::awaitable<SqlResult<SqlStep>> MysqlConn::next(SqlTime deadline) {
  // Called once a row: a statement loop already on the connection's thread gets the step itself,
  // without a frame and a crossing around it.
  if (executor_.running_in_this_thread()) {
    return next_here(deadline);
  }
  return confined(next_here(deadline));
}

boost::asio::awaitable<SqlResult<SqlStep>> MysqlConn::next_here(SqlTime deadline) {
  assert(executor_.running_in_this_thread() && "on the connection's own thread");
  for (;;) {
    if (between_results_) {
      if (mysql_more_results(mysql_) == 0) {
        co_return SqlStep::End;
      }
      int more = 0;
      const bool done = co_await finish_call(
          mysql_, socket_->descriptor, mysql_next_result_start(&more, mysql_),
          [&](int event) { return mysql_next_result_cont(&more, mysql_, event); }, deadline);
      if (!done) {
        abandon();
        co_return std::unexpected(deadline_passed());
      }
      if (more > 0) {
        co_return std::unexpected(failure());
      }
      if (more < 0) {
        co_return SqlStep::End;
      }
      between_results_ = false;
    }
    if (result_ == nullptr) {
      auto begun = begin_result();
      if (!begun || *begun == SqlStep::Affected) {
        co_return begun;
      }
    }
    MYSQL_ROW row = nullptr;
    // Most rows are already in the library's buffer: the call then ends at once, with no wait.
    int status = std::exchange(fetch_waiting_, 0);
    if (status == 0 && !std::exchange(fetch_found_none_, false)) {
      status = mysql_fetch_row_start(&row, result_);
    }
    bool done = true;
    if (status != 0) {
      done = co_await finish_call(
          mysql_, socket_->descriptor, status,
          [&](int event) { return mysql_fetch_row_cont(&row, result_, event); }, deadline);
    }
    if (!done) {
      abandon();
      co_return std::unexpected(deadline_passed());
    }
    if (row != nullptr) {
      row_ = row;
      co_return SqlStep::Row;
    }
    if (mysql_errno(mysql_) != 0) {
      abandon();
      co_return std::unexpected(failure());
    }
    affected_ = mysql_num_rows(result_);
    mysql_free_result(result_);
    result_ = nullptr;
    row_ = nullptr;
    between_results_ = true;
    co_return SqlStep::Affected;
  }
}

bool MysqlConn::next_row_at_hand() {
  assert(executor_.running_in_this_thread() && "on the connection's own thread");
  if (result_ == nullptr || row_ == nullptr) {
    return false;
  }
  MYSQL_ROW row = nullptr;
  fetch_waiting_ = mysql_fetch_row_start(&row, result_);
  if (fetch_waiting_ != 0) {
    return false;
  }
  if (row == nullptr) {
    fetch_found_none_ = true;
    return false;
  }
  row_ = row;
  return true;
}

// The current row's bytes, per column; the vector is kept so that a row costs no allocation.
void MysqlConn::read_values(std::vector<std::optional<std::string_view>>& values) const {
  const unsigned long* lengths = mysql_fetch_lengths(result_);
  values.clear();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (row_[i] == nullptr) {
      values.emplace_back(std::nullopt);
    } else {
      values.emplace_back(std::string_view(row_[i], lengths[i]));
    }
  }
}

void MysqlConn::pack_row(PackedRow& out) {
  read_values(values_);
  pack_mysql_cells(cell_kinds_, values_, out);
}

Row MysqlConn::row_cells() const {
  std::vector<std::optional<std::string_view>> values;
  read_values(values);
  return mysql_cells(columns_, values);
}

boost::asio::awaitable<SqlStatus> MysqlConn::execute(std::string_view text, SqlTime deadline) {
  co_return co_await confined(execute_here(text, deadline));
}

boost::asio::awaitable<SqlStatus> MysqlConn::execute_here(std::string_view text, SqlTime deadline) {
  if (auto started = co_await start_here(text, deadline); !started) {
    co_return started;
  }
  for (;;) {
    auto step = co_await next_here(deadline);
    if (!step) {
      co_return std::unexpected(step.error());
    }
    if (*step == SqlStep::End) {
      co_return SqlStatus();
    }
  }
}

boost::asio::awaitable<SqlResult<std::vector<MysqlRowSet>>> MysqlConn::fetch(std::string_view text,
                                                                             SqlTime deadline) {
  co_return co_await confined(fetch_here(text, deadline));
}

boost::asio::awaitable<SqlResult<std::vector<MysqlRowSet>>>
MysqlConn::fetch_here(std::string_view text, SqlTime deadline) {
  if (auto started = co_await start_here(text, deadline); !started) {
    co_return std::unexpected(started.error());
  }
  std::vector<MysqlRowSet> sets;
  MysqlRowSet current;
  for (;;) {
    auto step = co_await next_here(deadline);
    if (!step) {
      co_return std::unexpected(step.error());
    }
    if (*step == SqlStep::End) {
      co_return sets;
    }
    if (*step == SqlStep::Row) {
      current.rows.push_back(row_cells());
    } else if (!columns_.empty()) {
      current.columns = columns_;
      sets.push_back(std::move(current));
      current = {};
    }
  }
}

boost::asio::awaitable<SqlStatus> MysqlConn::reset(SqlTime deadline) {
  co_return co_await confined(reset_here(deadline));
}

boost::asio::awaitable<SqlStatus> MysqlConn::reset_here(SqlTime deadline) {
  assert(executor_.running_in_this_thread() && "on the connection's own thread");
  int error = 0;
  const bool done = co_await finish_call(
      mysql_, socket_->descriptor, mysql_reset_connection_start(&error, mysql_),
      [&](int event) { return mysql_reset_connection_cont(&error, mysql_, event); }, deadline);
  if (!done) {
    abandon();
    co_return std::unexpected(deadline_passed());
  }
  if (error != 0) {
    co_return std::unexpected(failure());
  }
  co_return co_await pin_literal_rules(*this, deadline);
}

void stop_mysql_driver_threads() {
  if (auto* threads = started_threads.load()) {
    threads->stop();
  }
}

} // namespace lanternix::engines
