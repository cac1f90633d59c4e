#include "engines/redis/run.hpp"

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "engines/redis/classify.hpp"
#include "engines/redis/cli.hpp"
#include "engines/redis/render.hpp"
#include "engines/value.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>

namespace lanternix::engines {

namespace asio = boost::asio;

namespace {

struct PairShape {
  std::string_view first;
  std::string_view second;
};

bool any_argument(const RespArgs& args, std::string_view word) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (base::ascii_upper(args[i]) == word) {
      return true;
    }
  }
  return false;
}

std::optional<PairShape> pair_shape(const RespArgs& args) {
  if (args.empty()) {
    return std::nullopt;
  }
  const std::string name = base::ascii_upper(args[0]);
  if (name == "ZRANGE" || name == "ZDIFF" || name == "ZUNION" || name == "ZINTER" ||
      name == "ZRANGEBYSCORE" || name == "ZREVRANGE" || name == "ZREVRANGEBYSCORE" ||
      name == "ZRANDMEMBER") {
    if (any_argument(args, "WITHSCORES")) {
      return PairShape{"member", "score"};
    }
    return std::nullopt;
  }
  if (name == "ZPOPMIN" || name == "ZPOPMAX") {
    return PairShape{"member", "score"};
  }
  if (name == "HGETALL") {
    return PairShape{"field", "value"};
  }
  if (name == "HRANDFIELD" && any_argument(args, "WITHVALUES")) {
    return PairShape{"field", "value"};
  }
  if (name == "CONFIG" && args.size() > 1 && base::ascii_upper(args[1]) == "GET") {
    return PairShape{"parameter", "value"};
  }
  return std::nullopt;
}

std::string_view value_type(const RespReply& reply) {
  switch (reply.kind) {
  case RespKind::Integer:
    return "integer";
  case RespKind::Double:
    return "double";
  case RespKind::Boolean:
    return "boolean";
  default:
    return "string";
  }
}

// What the commands of one run did to the connection, and what they answered.
struct RunState {
  std::vector<StatementResult> results;
  bool in_transaction = false;
  bool quit = false;
  bool session_changed = false;
};

struct Command {
  std::string statement;
  bool write = false;
  RespArgs args;
};

// The most commands sent before their replies are read.
constexpr std::size_t max_batch = 1000;

// Whether a command goes out on its own, its reply read before the next command is sent: a
// write (a command after an error never runs, so no write may follow one in the same batch),
// a command that blocks, one that opens or ends a transaction, and one that changes the
// connection's session or database, which the commands after it must see done.
bool runs_alone(const Command& command) {
  if (command.write) {
    return true;
  }
  const std::string name = base::ascii_upper(command.args[0]);
  static constexpr std::string_view alone[] = {"MULTI", "EXEC", "DISCARD", "UNWATCH",
                                               "QUIT",  "WAIT", "WAITAOF"};
  if (std::find(std::begin(alone), std::end(alone), name) != std::end(alone)) {
    return true;
  }
  if ((name == "XREAD" || name == "XREADGROUP") && any_argument(command.args, "BLOCK")) {
    return true;
  }
  return redis_changes_session(command.args, true);
}

// The end of the batch that starts at `first`: consecutive commands that may share it.
std::size_t batch_end(const std::vector<Command>& commands, std::size_t first) {
  std::size_t end = first + 1;
  if (runs_alone(commands[first])) {
    return end;
  }
  while (end < commands.size() && end - first < max_batch && !runs_alone(commands[end])) {
    ++end;
  }
  return end;
}

// What the run keeps of one accepted reply: the command's result and the state it changed.
void take_reply(RespConn& conn, const Command& command, const RespReply& reply, bool truncated,
                std::uint64_t elapsed_ms, std::uint64_t row_cap, RunState& state) {
  const std::string name = base::ascii_upper(command.args[0]);
  if (redis_changes_session(command.args, state.in_transaction)) {
    state.session_changed = true;
  }
  if (name == "MULTI") {
    state.in_transaction = true;
  } else if (name == "EXEC" || name == "DISCARD") {
    state.in_transaction = false;
  } else if (name == "SELECT" && command.args.size() > 1 && !state.session_changed) {
    if (auto selected = parse_u32_text(command.args[1])) {
      conn.db = *selected;
    }
  }
  StatementResult result = redis_command_result(command.statement, command.write, command.args,
                                                reply, row_cap, truncated);
  result.elapsed_ms = elapsed_ms;
  state.results.push_back(std::move(result));
  state.quit = name == "QUIT";
}

// Reads and drops the replies still due for a batch whose earlier command failed, so that the
// connection stays in step; false when the stream failed.
asio::awaitable<bool> skip_replies(RespConn& conn, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ReadLimits limits{.max_elements = 0, .byte_budget = 0};
    if (!co_await resp_read(conn, limits)) {
      co_return false;
    }
  }
  co_return true;
}

// Steps that run under the run's deadline: SELECT, every command, the closing DISCARD. A
// transport failure or a time-out ends here with the connection left for the caller to drop;
// an error reply ends with the connection clean. Consecutive commands that may share a batch
// are written and flushed together and their replies read in order, each under its own limits.
asio::awaitable<EngineResult<void>> run_commands(RespConn& conn, std::uint32_t db,
                                                 const std::vector<Command>& commands,
                                                 std::uint64_t row_cap, RunState& state,
                                                 bool& reply_error) {
  if (auto selected = co_await redis_select(conn, db); !selected) {
    reply_error = selected.error().kind == EngineErrorKind::Query;
    co_return std::unexpected(selected.error());
  }
  for (std::size_t first = 0; first < commands.size() && !state.quit;) {
    const std::size_t end = batch_end(commands, first);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t n = first; n < end; ++n) {
      if (auto written = co_await resp_write(conn, commands[n].args); !written) {
        co_return std::unexpected(written.error());
      }
    }
    if (auto flushed = co_await resp_flush(conn); !flushed) {
      co_return std::unexpected(flushed.error());
    }
    for (std::size_t n = first; n < end; ++n) {
      ReadLimits limits{.max_elements = redis_element_cap(commands[n].args, row_cap),
                        .byte_budget = console_byte_budget};
      auto reply = co_await resp_read(conn, limits);
      if (!reply) {
        co_return std::unexpected(reply.error());
      }
      if (auto error = redis_reply_error(*reply)) {
        reply_error = co_await skip_replies(conn, end - n - 1);
        if (error->kind == EngineErrorKind::Query && commands.size() >= 2) {
          error->text = "line " + std::to_string(n + 1) + ": " + error->text;
        }
        co_return std::unexpected(*error);
      }
      take_reply(conn, commands[n], *reply, limits.truncated, base::elapsed_ms(start), row_cap,
                 state);
    }
    first = end;
  }
  if (state.in_transaction && !state.quit) {
    const RespArgs discard{"DISCARD"};
    if (auto discarded = co_await redis_roundtrip(conn, discard); !discarded) {
      co_return std::unexpected(discarded.error());
    }
    state.in_transaction = false;
  }
  co_return EngineResult<void>{};
}

// After an error reply a transaction the run opened may still be open: DISCARD, its reply
// ignored; false when the connection can no longer be trusted.
asio::awaitable<bool> discard_after_error(RespConn& conn) {
  const RespArgs discard{"DISCARD"};
  auto reply = co_await redis_roundtrip(conn, discard);
  co_return reply.has_value();
}

struct RunOutcome {
  EngineResult<void> status;
  bool timed_out = false;
  bool reusable = false; // the connection may go back to the idle list
};

asio::awaitable<RunOutcome> run_under_deadline(RespConn& conn, std::uint32_t db,
                                               const std::vector<Command>& commands,
                                               std::uint64_t row_cap, std::uint64_t timeout_ms,
                                               RunState& state) {
  const auto strand = co_await asio::this_coro::executor;
  Deadline deadline(strand,
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                    [&conn] { conn.close(); });
  bool reply_error = false;
  RunOutcome outcome;
  outcome.status = co_await run_commands(conn, db, commands, row_cap, state, reply_error);
  if (!outcome.status && reply_error && !deadline.expired()) {
    outcome.reusable = co_await discard_after_error(conn);
  } else {
    outcome.reusable = outcome.status.has_value() && !state.quit;
  }
  if (deadline.expired()) {
    outcome.timed_out = true;
    outcome.reusable = false;
  }
  if (state.session_changed) {
    outcome.reusable = false;
  }
  co_return outcome;
}

} // namespace

std::optional<EngineError> redis_refusal(const RespArgs& args) {
  if (args.empty()) {
    return std::nullopt;
  }
  const std::string name = base::ascii_upper(args[0]);
  if (name == "SYNC" || name == "PSYNC" || name == "MONITOR" || name == "SUBSCRIBE" ||
      name == "PSUBSCRIBE" || name == "SSUBSCRIBE") {
    return unsupported_error(name + " streams replies and is not supported in the command line");
  }
  if (name == "RESET") {
    return unsupported_error("RESET is not supported (it would drop authentication)");
  }
  if (name == "HELLO" && args.size() > 1 && args[1] != "2") {
    return unsupported_error("only RESP2 (HELLO 2) is supported");
  }
  if (name == "CLIENT" && args.size() > 1 && base::ascii_upper(args[1]) == "REPLY") {
    return unsupported_error("CLIENT REPLY is not supported");
  }
  return std::nullopt;
}

bool redis_changes_session(const RespArgs& args, bool in_transaction) {
  if (args.empty()) {
    return false;
  }
  const std::string name = base::ascii_upper(args[0]);
  if (name == "AUTH" || name == "HELLO" || name == "WATCH" || name == "READONLY" ||
      name == "READWRITE" || name == "ASKING") {
    return true;
  }
  if (name == "SELECT") {
    // Queued in a transaction it may or may not take effect; an index the run cannot read
    // leaves the selected database unknown.
    return in_transaction || args.size() < 2 || !parse_u32_text(args[1]);
  }
  if (name == "CLIENT") {
    static constexpr std::string_view harmless[] = {
        "LIST", "INFO", "GETNAME", "ID", "HELP", "GETREDIR", "TRACKINGINFO", "PAUSE", "UNPAUSE"};
    if (args.size() < 2) {
      return false;
    }
    const std::string sub = base::ascii_upper(args[1]);
    for (const auto word : harmless) {
      if (sub == word) {
        return false;
      }
    }
    return true;
  }
  return false;
}

std::uint64_t redis_element_cap(const RespArgs& args, std::uint64_t row_cap) {
  if (pair_shape(args)) {
    return row_cap > std::numeric_limits<std::uint64_t>::max() / 2 ? row_cap : row_cap * 2;
  }
  return row_cap;
}

StatementResult redis_command_result(const std::string& statement, bool write, const RespArgs& args,
                                     const RespReply& reply, std::uint64_t row_cap, bool cut) {
  StatementResult result;
  result.statement = statement;
  result.write = write;
  result.text = resp_render(reply);
  if (write) {
    if (auto value = resp_int(reply); value && *value >= 0) {
      result.affected = static_cast<std::uint64_t>(*value);
    }
  }
  bool rows_cut = false;
  if (reply.kind != RespKind::Array || reply.nil) {
    result.columns.push_back(column("value", value_type(reply)));
    result.rows.push_back({resp_cell(reply)});
  } else if (auto shape = pair_shape(args); shape && reply.elements.size() % 2 == 0) {
    const bool score = shape->second == "score";
    result.columns.push_back(column(shape->first, "string"));
    result.columns.push_back(column(shape->second, score ? "double" : "string"));
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
      if (result.rows.size() >= row_cap) {
        rows_cut = true;
        break;
      }
      boost::json::value second;
      if (score) {
        auto text = resp_text(reply.elements[i + 1]);
        second = text ? number_or_text_cell(*text) : boost::json::value(nullptr);
      } else {
        second = resp_cell(reply.elements[i + 1]);
      }
      result.rows.push_back({resp_cell(reply.elements[i]), std::move(second)});
    }
  } else {
    result.columns.push_back(column("#", "integer"));
    result.columns.push_back(column("value", "string"));
    for (std::size_t i = 0; i < reply.elements.size(); ++i) {
      if (result.rows.size() >= row_cap) {
        rows_cut = true;
        break;
      }
      result.rows.push_back({u64_cell(i + 1), resp_cell(reply.elements[i])});
    }
  }
  result.truncated = rows_cut || cut;
  return result;
}

asio::awaitable<EngineResult<std::vector<StatementResult>>>
redis_run(const RedisClient& client, std::string database, std::string text, RunOptions options) {
  auto db = parse_db_index(database, client.default_db);
  if (!db) {
    co_return std::unexpected(db.error());
  }
  std::vector<Command> commands;
  for (auto& line : command_lines(text)) {
    auto args = split_redis_args(line);
    if (!args) {
      co_return std::unexpected(args.error());
    }
    commands.push_back(Command{std::move(line), false, std::move(*args)});
  }
  if (commands.empty()) {
    co_return std::unexpected(parse_error("empty command"));
  }
  // Refusals come before the classification, which may ask the server about the commands:
  // a refused text sends nothing at all.
  for (const Command& command : commands) {
    if (auto refusal = redis_refusal(command.args)) {
      co_return std::unexpected(*refusal);
    }
  }
  auto batch = co_await classify_redis(client, text);
  if (!batch) {
    co_return std::unexpected(batch.error());
  }
  for (std::size_t i = 0; i < commands.size() && i < batch->statements.size(); ++i) {
    const ClassifiedStatement& statement = batch->statements[i];
    if (options.read_only && statement.write) {
      co_return std::unexpected(
          read_only_error(base::ascii_upper(statement.kind) + " is a write command"));
    }
    commands[i].write = statement.write;
  }
  const std::uint64_t cap = row_cap(options);

  auto pooled = co_await redis_checkout(client);
  if (!pooled) {
    co_return std::unexpected(pooled.error());
  }
  RunState state;
  RunOutcome outcome = co_await on_own_strand(
      run_under_deadline(pooled->conn(), *db, commands, cap, run_timeout_ms(options), state));
  if (outcome.reusable) {
    return_redis_conn(std::move(*pooled));
  }
  if (outcome.timed_out) {
    co_return std::unexpected(timeout_error());
  }
  if (!outcome.status) {
    co_return std::unexpected(outcome.status.error());
  }
  co_return std::move(state.results);
}

} // namespace lanternix::engines
