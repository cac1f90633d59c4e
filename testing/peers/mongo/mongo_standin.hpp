// A MongoDB stand-in on loopback that speaks the real wire protocol, for the engine tests:
// no MongoDB server can be installed here.
//
// It answers the legacy OP_QUERY handshake and OP_MSG commands with BSON, holds its data in
// memory and gives the commands the engine and libmongoc send real semantics: the hello
// handshake, SCRAM-SHA-256 sign-in (saslStart / saslContinue) when a user is configured,
// buildInfo, database and collection listings, find / getMore / killCursors with cursors,
// aggregate ($match, $skip, $limit, $sample, $count, $group for counts), count, distinct,
// insert / update / delete, findAndModify, the index commands, renameCollection, explain, dbStats,
// collStats and features (whose oidReset renews the ObjectId machine part). Filters know equality,
// $eq, $ne, $gt, $gte, $lt, $lte, $in, $nin, $exists, $and and $or on dotted paths. Every command
// is logged, so tests can assert what was sent. It has no TLS and, as such a server does, closes a
// connection whose first bytes are a TLS client hello.
#pragma once

#include "engines/mongo/bson_value.hpp"
#include "testing/peers/thread_listener.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::testing {

// A command the stand-in answers with a server error instead.
struct MongoStandInFailure {
  std::string command;
  std::int32_t code = 0;
  std::string code_name;
  std::string message;
};

struct MongoStandInOptions {
  std::string version = "7.0.4"; // buildInfo's version; empty leaves the field out
  std::string set_name;          // answered by hello as a replica set's name when set
  bool refuse_hello = false;     // hello fails, isMaster answers
  std::string user;              // when set, commands need a SCRAM-SHA-256 sign-in as this user
  std::string password;
  std::vector<MongoStandInFailure> failures;
};

class MongoStandIn {
public:
  // Listens on 127.0.0.1 at a free port at once.
  explicit MongoStandIn(MongoStandInOptions options = {});
  MongoStandIn(const MongoStandIn&) = delete;
  MongoStandIn& operator=(const MongoStandIn&) = delete;
  ~MongoStandIn();

  std::uint16_t port() const;

  // Documents given as relaxed Extended JSON texts, appended to a collection (created if new).
  void add_documents(const std::string& db, const std::string& collection,
                     const std::vector<std::string>& json_docs);
  std::vector<engines::BsonDoc> documents(const std::string& db,
                                          const std::string& collection) const;

  // Every command received so far, in order, as relaxed Extended JSON with its "$db" (OP_MSG
  // document sequences are added under their identifier). Handshakes and monitoring ("hello",
  // "isMaster") are kept apart in `handshakes`.
  std::vector<boost::json::object> commands() const;
  std::vector<boost::json::object> commands_named(std::string_view name) const;
  std::vector<boost::json::object> handshakes() const;
  void clear_log();
  // The machine part of the ObjectIds it makes, as "features" reports it.
  std::int32_t oid_machine() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<ThreadListener> listener_; // last: stops serving before the state goes
};

} // namespace lanternix::testing
