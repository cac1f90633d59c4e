// The stand-in's state shared by its wire loop and its command answers.
#pragma once

#include "testing/peers/mongo/mongo_standin.hpp"

#include <map>
#include <mutex>

namespace lanternix::testing {

using engines::BsonArray;
using engines::BsonDoc;
using engines::BsonValue;

struct StandInCollection {
  std::vector<BsonDoc> docs;
  std::vector<BsonDoc> indexes; // specs beyond _id_
};

struct StandInCursor {
  std::string ns;
  std::vector<BsonDoc> rest;
};

// One client connection: its SCRAM-SHA-256 conversation and whether it has signed in.
struct StandInSession {
  bool authenticated = false;
  std::string client_first_bare; // "n=…,r=…" of saslStart
  std::string server_first;      // "r=…,s=…,i=…" answered to it
  std::string nonce;             // the client's and the server's nonce together
  bool proved = false;           // the client's proof was checked, the last step is due
};

struct MongoStandIn::State {
  MongoStandInOptions options;
  std::uint16_t port = 0;   // the one the replies name as this server's address
  mutable std::mutex mutex; // everything below
  std::map<std::string, std::map<std::string, StandInCollection>> data; // db -> name -> coll
  std::map<std::int64_t, StandInCursor> cursors;
  std::int64_t next_cursor = 1000;
  std::int32_t oid_machine = 7001; // the machine part of the ObjectIds it makes
  std::vector<boost::json::object> log;
  std::vector<boost::json::object> handshake_log;

  // The reply to one command (already holding its "$db") on a connection.
  BsonDoc answer(const BsonDoc& command, StandInSession& session);
};

// Filters and values
bool standin_matches(const BsonDoc& doc, const BsonDoc& filter);
const BsonValue* standin_path(const BsonDoc& doc, std::string_view path);

// Replies
BsonDoc standin_ok(BsonDoc doc = {});
BsonDoc standin_failure(std::int32_t code, std::string code_name, std::string message);

// SCRAM-SHA-256 sign-in of the user and password of the options: the replies to saslStart and
// saslContinue.
BsonDoc standin_sasl_start(const MongoStandInOptions& options, const BsonDoc& command,
                           StandInSession& session);
BsonDoc standin_sasl_continue(const MongoStandInOptions& options, const BsonDoc& command,
                              StandInSession& session);

} // namespace lanternix::testing
