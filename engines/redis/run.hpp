// The command-line run of a Redis tab: the commands of one console text, in order on one pooled
// connection, each reply turned into a result with a table and a text. Consecutive reads go out
// together and their replies are read in order, each under its own limits; a write, a command
// that blocks, a transaction's and a session's commands go out alone, once every reply before
// them is in, so that nothing after an error reply ever writes.
//
// Everything is checked before anything is sent: quoting, the commands a request-and-reply
// console cannot serve (subscriptions, MONITOR, replication streams, RESET, RESP3, CLIENT
// REPLY) and, on a read-only run, every write. The run keeps the connection's database and
// transaction state in step: an open MULTI is discarded at the end, and a connection whose
// session a command changed in a way the pool cannot undo (AUTH, HELLO, CLIENT SETNAME and the
// like, WATCH, READONLY, a SELECT inside a transaction) is closed instead of going back, so the
// next request never inherits another user, name or watch list.
#pragma once

#include "engines/redis/client.hpp"
#include "engines/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lanternix::engines {

// One result per command, or the first error with the results so far discarded. An empty
// database text means the client's default database.
boost::asio::awaitable<EngineResult<std::vector<StatementResult>>>
redis_run(const RedisClient& client, std::string database, std::string text, RunOptions options);

// Pieces of the run, apart for their tests

// The refusal of one command before anything is sent, or none.
std::optional<EngineError> redis_refusal(const RespArgs& args);

// Whether a command the server accepted leaves session state behind that the pool cannot reset.
bool redis_changes_session(const RespArgs& args, bool in_transaction);

// The result of one command from its reply.
StatementResult redis_command_result(const std::string& statement, bool write, const RespArgs& args,
                                     const RespReply& reply, std::uint64_t row_cap, bool cut);

// The elements a reply may keep for a command: twice the row cap for the commands that answer
// with pairs, else the row cap.
std::uint64_t redis_element_cap(const RespArgs& args, std::uint64_t row_cap);

} // namespace lanternix::engines
