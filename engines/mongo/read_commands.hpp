// Which database commands a read path may send, as the server will run them.
//
// One table names every command that only reports, and with it the arguments the server reads
// without changing anything: its own, and the generic ones every command takes (comment,
// maxTimeMS, readConcern, read preference, API version). A command off the table is a write;
// so is a listed command with any other argument, because read commands take arguments that act
// (hello's speculative sign-in, features' reset of the ObjectId generator, a session id or a
// transaction number that binds the command to another client's session). Commands that act on
// cursors, operations or sessions (getMore, killCursors, killOp, the session and transaction
// commands) are never reads: what a person types names a cursor or session this run did not
// open. The $out / $merge check of pipelines and the explain rules stay with the classifier.
#pragma once

#include "engines/mongo/bson_value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

// Why `command` (whose first entry names the command `name`) is no read, or nothing when the
// table lets a read path send it as written. The entry that names the command is not an
// argument; a command given by its name alone has no arguments.
std::optional<std::string> command_write_reason(std::string_view name, const BsonDoc& command);

} // namespace lanternix::engines
