#include "engines/mongo/read_commands.hpp"

#include <algorithm>
#include <iterator>

namespace lanternix::engines {

namespace {

// How a read command's arguments are judged.
enum class Arguments {
  Named,     // only the names listed, and the generic ones
  Selectors, // open-ended report selectors (sections, parameter names, operation filters)
};

struct ReadCommand {
  std::string_view name;
  Arguments arguments;
  std::string_view names; // the command's own argument names, separated by spaces
};

using enum Arguments;

constexpr ReadCommand read_commands[] = {
    {"find", Named,
     "filter sort projection hint skip limit batchSize singleBatch max min returnKey showRecordId "
     "tailable awaitData oplogReplay noCursorTimeout allowPartialResults collation allowDiskUse "
     "let"},
    {"aggregate", Named, "pipeline explain allowDiskUse cursor collation hint let"},
    {"count", Named, "query limit skip hint collation"},
    {"distinct", Named, "key query hint collation"},
    {"listCollections", Named, "filter nameOnly authorizedCollections cursor"},
    {"listIndexes", Named, "cursor"},
    {"listDatabases", Named, "filter nameOnly authorizedDatabases"},
    {"dbStats", Named, "scale freeStorage"},
    {"dbstats", Named, "scale freeStorage"},
    {"collStats", Named, "scale"},
    {"collstats", Named, "scale"},
    {"serverStatus", Selectors, ""},
    {"buildInfo", Named, ""},
    {"buildinfo", Named, ""},
    // Not client, compression, loadBalanced, internalClient or speculativeAuthenticate: they
    // describe, set up or sign in the connection itself.
    {"hello", Named, "helloOk saslSupportedMechs topologyVersion maxAwaitTimeMS"},
    {"isMaster", Named, "helloOk saslSupportedMechs topologyVersion maxAwaitTimeMS"},
    {"ismaster", Named, "helloOk saslSupportedMechs topologyVersion maxAwaitTimeMS"},
    {"ping", Named, ""},
    {"connectionStatus", Named, "showPrivileges"},
    {"getParameter", Selectors, ""},
    {"hostInfo", Named, ""},
    {"explain", Named, "verbosity"},
    {"getLog", Named, ""},
    {"currentOp", Selectors, ""},
    {"top", Named, ""},
    {"dataSize", Named, "keyPattern min max estimate"},
    {"listCommands", Named, ""},
    {"getCmdLineOpts", Named, ""},
    {"replSetGetStatus", Named, "initialSync"},
    {"replSetGetConfig", Named, "commitmentStatus includeNewlyAdded"},
    {"usersInfo", Named,
     "showCredentials showCustomData showPrivileges showAuthenticationRestrictions filter"},
    {"rolesInfo", Named, "showPrivileges showBuiltinRoles showAuthenticationRestrictions"},
    {"atlasVersion", Named, ""},
    {"connPoolStats", Named, ""},
    // Not oidReset: it resets the server's ObjectId generator.
    {"features", Named, ""},
    {"whatsmyuri", Named, ""},
    {"lockInfo", Named, "includeStorageEngineDiagnostics"},
    {"getDefaultRWConcern", Named, "inMemory"},
    {"listSearchIndexes", Named, "id name"},
    {"validateDBMetadata", Named, "db collection apiParameters"},
    {"getShardMap", Named, ""},
    {"shardConnPoolStats", Named, ""},
    {"isdbgrid", Named, ""},
    {"netstat", Named, ""},
    {"profile_status", Named, ""},
};

constexpr std::string_view generic_arguments =
    "comment maxTimeMS readConcern $readPreference apiVersion apiStrict apiDeprecationErrors";

// What binds a command to a session or a transaction. A read path's commands run in sessions
// of their own, so a typed one names another client's.
constexpr std::string_view session_arguments =
    "lsid txnNumber startTransaction autocommit stmtId stmtIds";

constexpr std::string_view foreign_state_commands[] = {
    "getMore",      "killCursors",      "killOp",
    "killSessions", "killAllSessions",  "killAllSessionsByPattern",
    "endSessions",  "abortTransaction", "commitTransaction"};

bool names_hold(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const auto space = names.find(' ');
    if (names.substr(0, space) == name) {
      return true;
    }
    names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
  }
  return false;
}

bool argument_reads(const ReadCommand& command, std::string_view argument) {
  if (names_hold(generic_arguments, argument)) {
    return true;
  }
  if (command.arguments == Selectors) {
    return !names_hold(session_arguments, argument);
  }
  return names_hold(command.names, argument);
}

} // namespace

std::optional<std::string> command_write_reason(std::string_view name, const BsonDoc& command) {
  const std::string named(name);
  if (std::ranges::find(foreign_state_commands, name) != std::end(foreign_state_commands)) {
    return "command " + named + " acts on cursors, operations or sessions this run did not open";
  }
  const auto* listed = std::ranges::find(read_commands, name, &ReadCommand::name);
  if (listed == std::end(read_commands)) {
    return "command " + named + " is not a known read-only command";
  }
  const auto& entries = command.entries();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!argument_reads(*listed, entries[i].first)) {
      return "command " + named + " with argument " + entries[i].first + " is not a known read";
    }
  }
  return std::nullopt;
}

} // namespace lanternix::engines
