/*
 * Checks what becomes of typed shell text, without a server: parse_shell splits it into
 * statements, classify_mongo judges a statement as a read or a write, and explain_command rebuilds
 * one as an explain command. The helpers parse_outcome, verdict and explained each turn the
 * outcome of one stage into a single string. The tests compare that string with a literal, so the
 * wording of errors and reasons is fixed here too. verdict and explained both start from
 * parse_shell, so a change in the parser can also fail the classification and explain tests.
 */
#include "base/json_text.hpp"
#include "engines/mongo/classify.hpp"
#include "engines/mongo/executors.hpp"
#include "engines/mongo/ext_json.hpp"
#include "engines/mongo/shell.hpp"

#include <gtest/gtest.h>

namespace lanternix::engines {
namespace {

// Builds the operation name, then `@` and the database if the statement carries its own, then the
// collection with its cursor methods, or the name given to `use`. For
// db.getSiblingDB('audit').events.find() this gives "find@audit on events". Arguments are left
// out, so a row proves the shape of a statement, not its values.
std::string parse_outcome(std::string_view text) {
  auto statements = parse_shell(text);
  if (!statements) {
    return engine_error_text(statements.error());
  }
  std::string out;
  for (const auto& statement : *statements) {
    // An empty `out` marks the first statement, which gets no separator. Input without statements
    // leaves it empty, which is what the row of semicolons and a comment expects.
    out += out.empty() ? "" : " | ";
    out += shell_op_name(statement);
    if (statement.db) {
      out += "@" + *statement.db;
    }
    if (const auto* call = std::get_if<CollectionCall>(&statement.kind)) {
      out += " on " + call->collection;
      for (const auto& cursor : call->chain) {
        out += " ." + cursor.method;
      }
    }
    if (const auto* use = std::get_if<UseDb>(&statement.kind)) {
      out += " " + use->name;
    }
  }
  return out;
}

// Used by the parser table and the classification tables alike; `expected` is parse_outcome text
// in the first and verdict text in the others. The views point at string literals, which last for
// the whole run.
struct Case {
  std::string_view input;
  std::string_view expected;
};

class ShellParser : public ::testing::TestWithParam<Case> {};

TEST_P(ShellParser, ReadsStatements) {
  EXPECT_EQ(parse_outcome(GetParam().input), GetParam().expected) << GetParam().input;
}

// A newline ends a statement unless the next line goes on with a dot, while two statements on one
// line need a semicolon. The last dotted part before the parenthesis is the operation, so
// db.system.profile.find() reads the collection system.profile. With chained getSiblingDB calls
// the last one counts. An error about an unsupported name is placed just behind it: in
// db.shutdownServer() the name fills columns 4 to 17, so column 18 is reported.
INSTANTIATE_TEST_SUITE_P(
    Forms, ShellParser,
    ::testing::Values(
        Case{"  ; // nothing\n;", ""},
        Case{"use shop; show collections\nshow tables",
             "use shop | showCollections | showCollections"},
        Case{"show dbs", "showDbs"},
        Case{"show users",
             "parse error: show users is not supported (dbs, collections) at line 1, column 11"},
        Case{"db.orders.find({status: 'A'}).sort({_id: -1}).limit(10)",
             "find on orders .sort .limit"},
        Case{"db.orders.find({})\n  .sort({a: 1})\n  .limit(5)", "find on orders .sort .limit"},
        Case{"db.system.profile.find()", "find on system.profile"},
        Case{"db['my orders'].count()", "count on my orders"},
        Case{"db.getCollection('my orders').count()", "count on my orders"},
        Case{"db.getSiblingDB('audit').events.find()", "find@audit on events"},
        Case{"db.getSiblingDB('a').getSiblingDB('b').stats()", "stats@b"},
        Case{"db.orders.find() db.orders.count()",
             "parse error: unexpected 'd' after the statement at line 1, column 18"},
        Case{"db.orders.find(); db.orders.count()", "find on orders | count on orders"},
        Case{
            "db.orders",
            "parse error: expected .<operation>(…) after the collection name at line 1, column 10"},
        Case{"db.orders.frobnicate()", "parse error: frobnicate() is not a supported collection "
                                       "operation at line 1, column 21"},
        Case{"db.orders.find().forEach(x)",
             "parse error: .forEach() is not a supported cursor method at line 1, column 25"},
        Case{"db.shutdownServer()",
             "parse error: db.shutdownServer() is not supported at line 1, column 18"},
        Case{"db.orders.find().pretty",
             "parse error: expected '(' but the input ended at line 1, column 24"},
        Case{"db.getCollection(5).find()",
             "parse error: expected one string argument at line 1, column 20"},
        Case{"db.getCollection('a', 'b').find()",
             "parse error: expected one string argument at line 1, column 27"},
        Case{"db.c.find({a: NumberInt('x')})", "parse error: NumberInt(): not an integer: x"},
        Case{"db.orders.find().explain()", "explain on orders .explain"},
        Case{"print('x')",
             "parse error: expected db.…, show or use; found 'print' at line 1, column 6"},
        Case{"(function(){})()",
             "parse error: statements start with db., show or use (found '(') at line 1, column 1"},
        Case{"use", "parse error: use needs a database name at line 1, column 4"},
        Case{"db[5].find()", "parse error: db[…] needs a string at line 1, column 6"}));

// The kept text drops the outer whitespace but still holds the trailing comment. TEST does not use
// the ShellParser fixture, and the parameterised tests run under the prefixed name
// Forms/ShellParser, so the two do not clash.
TEST(ShellParser, KeepsTheStatementText) {
  auto statements = parse_shell("  db.orders.find() // newest first\n");
  ASSERT_TRUE(statements.has_value());
  EXPECT_EQ(statements->front().text, "db.orders.find() // newest first");
}

// Judges exactly one statement. A parse error, an empty input or a second statement gives
// "unparsed", so a mistyped row cannot pass for a read or a write.
std::string verdict(std::string_view text) {
  auto statements = parse_shell(text);
  if (!statements || statements->size() != 1) {
    return "unparsed";
  }
  const auto result = classify_mongo(statements->front());
  return result.write ? "write: " + result.reason.value_or("") : "read";
}

// The argument names of a command are judged beside its own name: serverStatus is a read until
// lsid is added. The same command can therefore stand as a read in one table and as a write in
// another.
class Classification : public ::testing::TestWithParam<Case> {};

// Runs for every row of the four tables that follow. The input is streamed into the failure
// message because the generated test names carry only a row number.
TEST_P(Classification, JudgesReadsAndWrites) {
  EXPECT_EQ(verdict(GetParam().input), GetParam().expected) << GetParam().input;
}

// A command passes only if its name is known as a read, and the name is case-sensitive: DBSTATS is
// a write, dbStats a read. $merge is found even inside the pipeline of a $lookup. An explain
// command around a delete is a read with the verbosity 'queryPlanner'; with no verbosity it is
// judged as if execution statistics were asked for. An explained find is a read even with
// 'executionStats'.
INSTANTIATE_TEST_SUITE_P(
    Statements, Classification,
    ::testing::Values(
        Case{"use x", "read"}, Case{"show dbs", "read"}, Case{"db.orders.find({})", "read"},
        Case{"db.orders.getSearchIndexes()", "read"},
        Case{"db.orders.insertOne({a: 1})", "write: insertOne modifies data"},
        Case{"db.orders.updateMany({}, {$set: {a: 1}})", "write: updateMany modifies data"},
        Case{"db.orders.deleteMany({}).explain()", "read"},
        Case{"db.orders.aggregate([{$match: {}}])", "read"},
        Case{"db.orders.aggregate([{$match: {}}, {$out: 'copy'}])",
             "write: aggregate with $out / $merge writes"},
        Case{"db.o.aggregate([{$lookup: {from: 'x', pipeline: [{$merge: 'y'}], as: 'z'}}])",
             "write: aggregate with $out / $merge writes"},
        Case{"db.createCollection('x')", "write: db.createCollection() changes the database"},
        Case{"db.getCollectionNames()", "read"}, Case{"db.runCommand({ping: 1})", "read"},
        Case{"db.adminCommand('listDatabases')", "read"},
        Case{"db.runCommand({dropDatabase: 1})",
             "write: command dropDatabase is not a known read-only command"},
        Case{"db.runCommand({mapReduce: 'c', map: 'function(){}', reduce: 'x', out: 'y'})",
             "write: command mapReduce is not a known read-only command"},
        Case{"db.runCommand({})", "write: empty command"},
        Case{"db.runCommand(5)", "write: runCommand without a document"},
        Case{"db.runCommand({explain: {delete: 'c', deletes: []}})",
             "write: explain with execution statistics runs the write"},
        Case{"db.runCommand({explain: {delete: 'c', deletes: []}, verbosity: 'queryPlanner'})",
             "read"},
        Case{"db.runCommand({explain: {find: 'c'}, verbosity: 'executionStats'})", "read"},
        Case{"db.runCommand({aggregate: 'c', pipeline: [{$out: 'x'}]})",
             "write: aggregate with $out / $merge writes"},
        Case{"db.runCommand({DBSTATS: 1})",
             "write: command DBSTATS is not a known read-only command"},
        Case{"db.orders.find({$where: 'this.a > 1'})", "read"}));

// Commands that act on cursors, operations or sessions: what a person types names one this run
// did not open.
INSTANTIATE_TEST_SUITE_P(
    OtherSessions, Classification,
    ::testing::Values(
        Case{
            "db.runCommand({getMore: NumberLong(42), collection: 'orders'})",
            "write: command getMore acts on cursors, operations or sessions this run did not open"},
        Case{"db.runCommand({killCursors: 'orders', cursors: [NumberLong(42)]})",
             "write: command killCursors acts on cursors, operations or sessions this run did not "
             "open"},
        Case{"db.adminCommand({killOp: 1, op: 12345})",
             "write: command killOp acts on cursors, operations or sessions this run did not open"},
        Case{"db.adminCommand({killSessions: [{id: UUID('0123456789abcdef0123456789abcdef')}]})",
             "write: command killSessions acts on cursors, operations or sessions this run did not "
             "open"},
        Case{"db.adminCommand({endSessions: [{id: UUID('0123456789abcdef0123456789abcdef')}]})",
             "write: command endSessions acts on cursors, operations or sessions this run did not "
             "open"},
        Case{"db.adminCommand({abortTransaction: 1, lsid: {id: "
             "UUID('0123456789abcdef0123456789abcdef')}, txnNumber: NumberLong(1), autocommit: "
             "false})",
             "write: command abortTransaction acts on cursors, operations or sessions this run did "
             "not open"},
        Case{"db.adminCommand({commitTransaction: 1})",
             "write: command commitTransaction acts on cursors, operations or sessions this run "
             "did not open"},
        Case{"db.adminCommand('killAllSessions')",
             "write: command killAllSessions acts on cursors, operations or sessions this run did "
             "not open"},
        Case{"db.runCommand({find: 'orders', lsid: {id: UUID('0123456789abcdef0123456789abcdef')}, "
             "txnNumber: NumberLong(7), startTransaction: true, autocommit: false})",
             "write: command find with argument lsid is not a known read"},
        Case{"db.adminCommand({serverStatus: 1, lsid: {id: "
             "UUID('0123456789abcdef0123456789abcdef')}})",
             "write: command serverStatus with argument lsid is not a known read"},
        Case{"db.adminCommand({currentOp: 1, txnNumber: NumberLong(3)})",
             "write: command currentOp with argument txnNumber is not a known read"}));

// Read commands whose arguments change the server's or the connection's state.
INSTANTIATE_TEST_SUITE_P(
    ActingArguments, Classification,
    ::testing::Values(
        Case{"db.adminCommand({features: 1, oidReset: true})",
             "write: command features with argument oidReset is not a known read"},
        Case{"db.adminCommand({hello: 1, speculativeAuthenticate: {saslStart: 1, mechanism: "
             "'SCRAM-SHA-256', payload: ''}})",
             "write: command hello with argument speculativeAuthenticate is not a known read"},
        Case{"db.adminCommand({isMaster: 1, client: {application: {name: 'x'}}})",
             "write: command isMaster with argument client is not a known read"},
        Case{"db.runCommand({find: 'orders', filter: {}, writeConcern: {w: 1}})",
             "write: command find with argument writeConcern is not a known read"},
        Case{"db.runCommand({aggregate: 'orders', pipeline: [], cursor: {}, "
             "bypassDocumentValidation: true})",
             "write: command aggregate with argument bypassDocumentValidation is not a known read"},
        Case{"db.runCommand({aggregate: 'orders', pipeline: [{$match: {}}, {$merge: {into: "
             "'copy'}}], cursor: {}})",
             "write: aggregate with $out / $merge writes"},
        Case{"db.runCommand({explain: {find: 'orders'}, verbosity: 'queryPlanner', lsid: {id: "
             "UUID('0123456789abcdef0123456789abcdef')}})",
             "write: command explain with argument lsid is not a known read"},
        Case{"db.runCommand({explain: {find: 'orders', filter: {}, lsid: {id: "
             "UUID('0123456789abcdef0123456789abcdef')}}, verbosity: 'executionStats'})",
             "write: explain with execution statistics runs the write"},
        Case{"db.runCommand({dbStats: 1, scale: 1024, DBSTATS: 1})",
             "write: command dbStats with argument DBSTATS is not a known read"}));

// Admin and diagnostic commands that only report stay reads, with the arguments they take.
INSTANTIATE_TEST_SUITE_P(
    Reports, Classification,
    ::testing::Values(
        Case{"db.adminCommand({features: 1})", "read"}, Case{"db.adminCommand('hello')", "read"},
        Case{"db.adminCommand({hello: 1, saslSupportedMechs: 'admin.u', comment: 'x'})", "read"},
        Case{"db.adminCommand({serverStatus: 1, repl: 0, metrics: 0, latchAnalysis: 1})", "read"},
        Case{"db.adminCommand({getParameter: '*'})", "read"},
        Case{"db.adminCommand({getParameter: 1, logLevel: 1, featureCompatibilityVersion: 1})",
             "read"},
        Case{"db.adminCommand({currentOp: true, $ownOps: true, active: true, secs_running: {$gt: "
             "3}})",
             "read"},
        Case{"db.runCommand({find: 'orders', filter: {n: {$gt: 1}}, sort: {n: -1}, projection: "
             "{n: 1}, limit: 5, batchSize: 2, maxTimeMS: 1000, readConcern: {level: 'local'}})",
             "read"},
        Case{"db.runCommand({aggregate: 'orders', pipeline: [{$match: {}}], cursor: {}, "
             "allowDiskUse: true})",
             "read"},
        Case{"db.runCommand({count: 'orders', query: {n: 1}})", "read"},
        Case{"db.runCommand({distinct: 'orders', key: 'tag', query: {}})", "read"},
        Case{"db.runCommand({listCollections: 1, filter: {}, nameOnly: true})", "read"},
        Case{"db.runCommand({listCollections: 1, cursor: {batchSize: 10}})", "read"},
        Case{"db.adminCommand({listDatabases: 1, nameOnly: true})", "read"},
        Case{"db.runCommand({dbStats: 1, scale: 1024})", "read"},
        Case{"db.runCommand({collStats: 'orders', scale: 1024})", "read"},
        Case{"db.runCommand({connectionStatus: 1, showPrivileges: true})", "read"},
        Case{"db.adminCommand({getLog: 'global'})", "read"},
        Case{"db.adminCommand({replSetGetStatus: 1})", "read"},
        Case{"db.runCommand({usersInfo: 1, showPrivileges: true})", "read"},
        Case{"db.adminCommand({lockInfo: 1})", "read"},
        Case{"db.runCommand({explain: {count: 'orders', query: {}}, verbosity: 'executionStats', "
             "comment: 'plan'})",
             "read"},
        Case{"db.serverStatus()", "read"}, Case{"db.stats()", "read"},
        Case{"db.orders.find({}).limit(5)", "read"}, Case{"db.orders.countDocuments({})", "read"},
        Case{"db.orders.getIndexes()", "read"}));

// One write makes the whole batch a write. The find between the inserts adds no reason, so the two
// equal insert reasons become neighbours and are given once.
TEST(Classification, BatchesMergeNeighbouringReasons) {
  auto batch = classify_mongo_text("db.a.insertOne({})\ndb.a.find()\ndb.a.insertOne({})");
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->write);
  EXPECT_EQ(batch->reason, "insertOne modifies data");
  // Stops the test on a wrong count, as the next line indexes the second statement.
  ASSERT_EQ(batch->statements.size(), 3u);
  EXPECT_EQ(batch->statements[1].kind, "find");
}

// Runs parse_shell, explain_command and document_to_json in turn and returns the first error met.
// Only the first statement is used, and the text must hold at least one: parse_shell accepts blank
// input with an empty list, on which front() is undefined.
std::string explained(std::string_view text) {
  auto statements = parse_shell(text);
  if (!statements) {
    return engine_error_text(statements.error());
  }
  // classify_mongo is not asked first, so the refusal of $out and $merge tested below comes from
  // explain_command itself.
  auto command = explain_command(statements->front());
  if (!command) {
    return engine_error_text(command.error());
  }
  // The comparison is on text, so the order of the fields counts too. MongoDB takes the first
  // field of a command document as the command's name, which is why `explain` and `find` must
  // lead.
  return base::to_json_text(document_to_json(*command));
}

// The verbosity is fixed: a typed 'executionStats' is replaced by 'queryPlanner', under which the
// server plans the command without running it. This agrees with the classification, where
// deleteMany({}).explain() is a read.
TEST(Explain, RebuildsTheCommandUnderQueryPlanner) {
  // The second sort replaces the first, so only {c: 1} is left, while the limit is kept beside it.
  EXPECT_EQ(
      explained("db.c.find({a: 1}).sort({b: -1}).sort({c: 1}).limit(5).explain('executionStats')"),
      R"({"explain":{"find":"c","filter":{"a":1},"sort":{"c":1},"limit":5},"verbosity":"queryPlanner"})");
  // findOne becomes a find with limit 1, and its empty projection is dropped instead of being sent
  // as an empty document.
  EXPECT_EQ(explained("db.c.findOne({x: 1}, {})"),
            R"({"explain":{"find":"c","filter":{"x":1},"limit":1},"verbosity":"queryPlanner"})");
  // `multi` is what makes this updateMany; without it the server would change only the first
  // match.
  EXPECT_EQ(
      explained("db.c.updateMany({}, {$set: {a: 1}})"),
      R"({"explain":{"update":"c","updates":[{"q":{},"u":{"$set":{"a":1}},"multi":true}]},"verbosity":"queryPlanner"})");
  // In the delete command a limit of 1 removes one match and 0 removes them all, so this number
  // tells deleteOne from deleteMany.
  EXPECT_EQ(
      explained("db.c.deleteOne({})"),
      R"({"explain":{"delete":"c","deletes":[{"q":{},"limit":1}]},"verbosity":"queryPlanner"})");
  EXPECT_EQ(explained("db.c.aggregate([{$out: 'x'}])"),
            "unsupported: explain of an aggregate with $out / $merge");
  // insertOne is a collection call and is named in its error, while db.stats() has no collection
  // and gets the general list.
  EXPECT_EQ(explained("db.c.insertOne({})"), "unsupported: explain of insertOne()");
  EXPECT_EQ(explained("db.stats()"),
            "unsupported: explain works on find / aggregate / count / distinct / update / delete");
  EXPECT_EQ(explained("db.c.distinct(5)"), "parse error: distinct(field, filter)");
}

// The division uses powers of 1024, but a unit can be taken before a full one is reached:
// 1000000000 / 1073741824 gives 0.93 GiB rather than 953.67 MiB. 999999 / 1024 gives 976.56 and
// stays in KiB.
TEST(Sizes, UseBinaryUnits) {
  EXPECT_EQ(size_text(1048576), "1.00 MiB");
  EXPECT_EQ(size_text(999999), "976.56 KiB");
  EXPECT_EQ(size_text(1000000000), "0.93 GiB");
}

} // namespace
} // namespace lanternix::engines
