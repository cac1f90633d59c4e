// The MongoDB shell statement parser: the editor's subset of the shell language as records.
//
// "use" and "show" commands, db.method(…) calls and collection calls with a chain of cursor
// methods are read into `ShellStatement` records holding BSON argument values. Nothing is
// evaluated: the text is never run as JavaScript, names are checked against fixed tables and
// every argument goes through the relaxed reader and the BSON converter. Either every statement
// of a text is returned or the first error.
#pragma once

#include "engines/error.hpp"
#include "engines/mongo/bson_value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lanternix::engines {

struct ShowDbs {
  bool operator==(const ShowDbs&) const = default;
};
struct ShowCollections {
  bool operator==(const ShowCollections&) const = default;
};
struct UseDb {
  std::string name;
  bool operator==(const UseDb&) const = default;
};
struct DbCall {
  std::string method;
  std::vector<BsonValue> args;
  bool operator==(const DbCall&) const = default;
};
struct CursorCall {
  std::string method;
  std::vector<BsonValue> args;
  bool operator==(const CursorCall&) const = default;
};
struct CollectionCall {
  std::string collection;
  std::string op;
  std::vector<BsonValue> args;
  std::vector<CursorCall> chain;
  bool operator==(const CollectionCall&) const = default;
};

using ShellKind = std::variant<ShowDbs, ShowCollections, UseDb, DbCall, CollectionCall>;

struct ShellStatement {
  std::string text;              // the statement's source, trimmed
  std::optional<std::string> db; // chosen with getSiblingDB / getSisterDB
  ShellKind kind;
};

EngineResult<std::vector<ShellStatement>> parse_shell(std::string_view text);

// "showDbs", "showCollections", "use", the db method, "explain" for a chain holding explain, else
// the collection operation.
std::string shell_op_name(const ShellStatement& statement);

// The last chain entry of that name, if any.
const CursorCall* chain_method(const CollectionCall& call, std::string_view name);

} // namespace lanternix::engines
