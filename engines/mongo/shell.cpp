/*
 * Turns shell text into ShellStatement records by recursive descent, without running anything.
 * parse_shell checks the size and starts a Parser, whose statements() loop calls statement() for
 * each one; that reads "use" and "show" itself and hands "db" to database_forms. From there
 * control goes to a database call or to operation_call, which gathers the arguments and the cursor
 * chain. All methods advance the same reader, so each relies on the position the last one left,
 * and the first error ends the whole parse. Line feeds count only at the end of a statement;
 * inside one they are skipped like other blanks.
 */
#include "engines/mongo/shell.hpp"

#include "engines/mongo/relaxed.hpp"
#include "engines/mongo/shell_values.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <array>

namespace lanternix::engines {

namespace {

// Methods accepted directly after db. getSiblingDB, getSisterDB and getCollection are missing
// because database_forms handles them itself: they choose a target and do not end the statement.
constexpr std::array<std::string_view, 13> db_methods = {"getCollectionNames",
                                                         "getCollectionInfos",
                                                         "runCommand",
                                                         "adminCommand",
                                                         "stats",
                                                         "getName",
                                                         "version",
                                                         "createCollection",
                                                         "dropDatabase",
                                                         "serverStatus",
                                                         "hostInfo",
                                                         "listCommands",
                                                         "createView"};

// Operations accepted on a collection. A name may also stand in another table, as "stats" and
// "count" do; its place in the statement decides which table is asked.
constexpr std::array<std::string_view, 34> collection_ops = {"find",
                                                             "findOne",
                                                             "countDocuments",
                                                             "count",
                                                             "estimatedDocumentCount",
                                                             "distinct",
                                                             "aggregate",
                                                             "insertOne",
                                                             "insertMany",
                                                             "insert",
                                                             "replaceOne",
                                                             "updateOne",
                                                             "updateMany",
                                                             "update",
                                                             "deleteOne",
                                                             "deleteMany",
                                                             "remove",
                                                             "createIndex",
                                                             "createIndexes",
                                                             "dropIndex",
                                                             "dropIndexes",
                                                             "getIndexes",
                                                             "drop",
                                                             "findOneAndUpdate",
                                                             "findOneAndDelete",
                                                             "findOneAndReplace",
                                                             "stats",
                                                             "renameCollection",
                                                             "bulkWrite",
                                                             "createSearchIndex",
                                                             "createSearchIndexes",
                                                             "updateSearchIndex",
                                                             "dropSearchIndex",
                                                             "getSearchIndexes"};

// Methods accepted after an operation's closing parenthesis. Only the name is checked during
// parsing, so insertOne({}).limit(1) is read without complaint.
constexpr std::array<std::string_view, 19> cursor_methods = {
    "sort",         "skip",     "limit",  "project", "projection", "hint",      "maxTimeMS",
    "batchSize",    "toArray",  "pretty", "count",   "explain",    "collation", "comment",
    "allowDiskUse", "readPref", "size",   "itcount", "map"};

// An exact, case-sensitive match: "findone" is not "findOne".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

using Args = std::vector<BsonValue>;

// Reads one text once, from start to end. error() reports the reader's current position, so it has
// to be called before the position moves on.
class Parser {
public:
  explicit Parser(std::string_view text) : r_(text) {}

  EngineResult<std::vector<ShellStatement>> statements();

private:
  EngineError error(std::string_view message) const { return r_.error(message); }
  void skip_line_blanks();
  std::string word();
  std::string source(std::size_t from, std::size_t to) const;
  EngineResult<ShellStatement> statement();
  EngineResult<ShellKind> database_forms(std::optional<std::string>& db);
  EngineResult<ShellKind> collection_form(std::string collection);
  EngineResult<ShellKind> operation_call(std::string collection, std::string op);
  EngineResult<Args> arguments();
  EngineResult<std::string> one_string();

  // Holds the text as code points, so saved positions such as `start` and `mark` index code
  // points, not bytes.
  RelaxedReader r_;
};

// Unlike skip_blanks this stops at a line feed, which lets statement() see the end of the line. A
// line feed inside a block comment is passed over with the comment and ends nothing.
void Parser::skip_line_blanks() {
  while (!r_.at_end()) {
    const char32_t c = r_.peek();
    if (c == U' ' || c == U'\t' || c == U'\r') {
      ++r_.pos;
    } else if (c == U'/' && (r_.peek(1) == U'*' || r_.peek(1) == U'/')) {
      // A comment that starts here; the full skip stops at the line feed after a line comment.
      const std::size_t before = r_.pos;
      if (r_.peek(1) == U'/') {
        while (!r_.at_end() && r_.peek() != U'\n') {
          ++r_.pos;
        }
      } else {
        r_.pos += 2;
        while (!r_.at_end() && !(r_.peek() == U'*' && r_.peek(1) == U'/')) {
          ++r_.pos;
        }
        // An unclosed comment runs to the end of the text, where adding 2 would overshoot; the
        // minimum keeps the position within the text.
        r_.pos = std::min(r_.pos + 2, r_.text.size());
      }
      if (r_.pos == before) {
        return;
      }
    } else {
      return;
    }
  }
}

// Takes everything up to white space or a semicolon, so names that are no identifiers work: "use
// my-db; show dbs" gives "my-db" and leaves the semicolon for statement().
std::string Parser::word() {
  skip_line_blanks();
  std::string out;
  while (!r_.at_end() && !is_white_space(r_.peek()) && r_.peek() != U';') {
    out += utf8_of(r_.peek());
    ++r_.pos;
  }
  return out;
}

// Encodes the code points in [from, to) as UTF-8 again. Trimming is needed because the position
// has already moved past the blanks behind the statement; a comment on the same line stays in the
// text.
std::string Parser::source(std::size_t from, std::size_t to) const {
  std::string out;
  for (std::size_t i = from; i < to && i < r_.text.size(); ++i) {
    out += utf8_of(r_.text[i]);
  }
  return std::string(trim_white_space(out));
}

EngineResult<std::vector<ShellStatement>> Parser::statements() {
  std::vector<ShellStatement> out;
  while (true) {
    skip_blanks(r_);
    if (r_.at_end()) {
      return out;
    }
    // Stray semicolons are dropped here, so ";;" or an empty text gives an empty list and no
    // error.
    if (r_.peek() == U';') {
      ++r_.pos;
      continue;
    }
    auto next = statement();
    if (!next) {
      // Statements already read are discarded with `out`, so a caller never gets part of a text.
      return std::unexpected(next.error());
    }
    out.push_back(std::move(*next));
  }
}

EngineResult<ShellStatement> Parser::statement() {
  // statements() has skipped the blanks, so this is the statement's first character.
  const std::size_t start = r_.pos;
  auto name = read_identifier(r_);
  if (!name) {
    return std::unexpected(
        error("statements start with db., show or use (found '" + utf8_of(r_.peek()) + "')"));
  }
  ShellStatement statement;
  if (*name == "use") {
    auto db = word();
    if (db.empty()) {
      return std::unexpected(error("use needs a database name"));
    }
    statement.kind = UseDb{std::move(db)};
  } else if (*name == "show") {
    auto what = word();
    if (what == "dbs" || what == "databases") {
      statement.kind = ShowDbs{};
    } else if (what == "collections" || what == "tables") {
      statement.kind = ShowCollections{};
    } else {
      return std::unexpected(error("show " + what + " is not supported (dbs, collections)"));
    }
  } else if (*name == "db") {
    // database_forms fills `statement.db` only when the text names a sibling database; otherwise
    // it stays empty.
    auto kind = database_forms(statement.db);
    if (!kind) {
      return std::unexpected(kind.error());
    }
    statement.kind = std::move(*kind);
  } else {
    return std::unexpected(error("expected db.…, show or use; found '" + *name + "'"));
  }
  // A statement must end at a semicolon, a line feed or the end of the text. "use a show dbs"
  // fails here at the 's' of "show" instead of being read as two statements.
  skip_line_blanks();
  if (!r_.at_end() && r_.peek() != U';' && r_.peek() != U'\n') {
    return std::unexpected(error("unexpected '" + utf8_of(r_.peek()) + "' after the statement"));
  }
  statement.text = source(start, r_.pos);
  return statement;
}

// Reads what follows "db". Each turn of the loop either returns or consumes one getSiblingDB call,
// so in db.getSiblingDB("x").stats() the first turn sets `db` to "x" and the second returns the
// stats call.
EngineResult<ShellKind> Parser::database_forms(std::optional<std::string>& db) {
  while (true) {
    skip_blanks(r_);
    if (r_.peek() == U'[' && !r_.at_end()) {
      ++r_.pos;
      auto value = parse_relaxed_value(r_);
      if (!value) {
        return std::unexpected(value.error());
      }
      if (auto closed = expect_char(r_, U']'); !closed) {
        return std::unexpected(closed.error());
      }
      // db["my coll"] reaches collections whose names are no identifiers. The brackets take any
      // relaxed value, so the type is checked afterwards.
      const auto* name = value->get<std::string>();
      if (name == nullptr) {
        return std::unexpected(error("db[…] needs a string"));
      }
      return collection_form(*name);
    }
    if (r_.peek() != U'.' || r_.at_end()) {
      return std::unexpected(error("expected '.' after db"));
    }
    ++r_.pos;
    auto name = read_identifier(r_);
    if (!name) {
      return std::unexpected(error("expected a collection or method name after db."));
    }
    skip_blanks(r_);
    if (r_.peek() != U'(' || r_.at_end()) {
      // No parenthesis follows, so the name starts a collection path, even if it is also a method
      // name: db.stats.find() reads the collection "stats". Names are gathered until one is
      // followed by '(', and that one is the operation. For db.a.b.find({}) the path grows to "a",
      // "b", which gives collection "a.b" and operation "find".
      std::vector<std::string> path{*name};
      while (true) {
        skip_blanks(r_);
        if (r_.peek() != U'.' || r_.at_end()) {
          break;
        }
        ++r_.pos;
        auto part = read_identifier(r_);
        if (!part) {
          return std::unexpected(error("expected a name after '.'"));
        }
        skip_blanks(r_);
        if (r_.peek() == U'(' && !r_.at_end()) {
          if (!listed(collection_ops, *part)) {
            return std::unexpected(error(*part + "() is not a supported collection operation"));
          }
          std::string collection = path[0];
          for (std::size_t i = 1; i < path.size(); ++i) {
            collection += "." + path[i];
          }
          return operation_call(std::move(collection), std::move(*part));
        }
        path.push_back(std::move(*part));
      }
      // Reached when the path ends without a call, as in "db.users" alone.
      return std::unexpected(error("expected .<operation>(…) after the collection name"));
    }
    if (*name == "getSiblingDB" || *name == "getSisterDB") {
      auto chosen = one_string();
      if (!chosen) {
        return std::unexpected(chosen.error());
      }
      // A later sibling call overwrites an earlier one, so the last one named counts.
      db = std::move(*chosen);
      continue;
    }
    if (*name == "getCollection") {
      auto collection = one_string();
      if (!collection) {
        return std::unexpected(collection.error());
      }
      return collection_form(std::move(*collection));
    }
    if (listed(db_methods, *name)) {
      auto args = arguments();
      if (!args) {
        return std::unexpected(args.error());
      }
      return DbCall{std::move(*name), std::move(*args)};
    }
    return std::unexpected(error("db." + *name + "() is not supported"));
  }
}

// Used once the collection is named by a string. Exactly one name may follow, and it must be an
// operation: db.getCollection("a").b.find() is refused at "b", since the string is already the
// full collection name.
EngineResult<ShellKind> Parser::collection_form(std::string collection) {
  skip_blanks(r_);
  if (r_.peek() != U'.' || r_.at_end()) {
    return std::unexpected(error("expected .<operation>(…) after the collection"));
  }
  ++r_.pos;
  auto op = read_identifier(r_);
  if (!op) {
    return std::unexpected(error("expected an operation name"));
  }
  if (!listed(collection_ops, *op)) {
    return std::unexpected(error(*op + "() is not a supported collection operation"));
  }
  return operation_call(std::move(collection), std::move(*op));
}

EngineResult<ShellKind> Parser::operation_call(std::string collection, std::string op) {
  auto args = arguments();
  if (!args) {
    return std::unexpected(args.error());
  }
  CollectionCall call{std::move(collection), std::move(op), std::move(*args), {}};
  while (true) {
    // Looking for a chained call on a later line means skipping line feeds. If no '.' follows, the
    // position must go back to `mark`: in "db.a.find()\ndb.b.find()" the reader would otherwise
    // stand on the second "db", and statement() would miss the line end and report an error.
    const std::size_t mark = r_.pos;
    skip_blanks(r_);
    if (r_.peek() != U'.' || r_.at_end()) {
      r_.pos = mark;
      break;
    }
    ++r_.pos;
    auto method = read_identifier(r_);
    if (!method) {
      // A dot without a name is handed back unread, so the dot itself is what gets reported as
      // unexpected.
      r_.pos = mark;
      break;
    }
    if (!listed(cursor_methods, *method)) {
      return std::unexpected(error("." + *method + "() is not a supported cursor method"));
    }
    auto method_args = arguments();
    if (!method_args) {
      return std::unexpected(method_args.error());
    }
    // Calls are kept in the order written, repeats included; chain_method relies on that order.
    call.chain.push_back(CursorCall{std::move(*method), std::move(*method_args)});
  }
  return call;
}

// Reads a parenthesised list and converts each value to BSON as it goes. "()" gives an empty list,
// and a trailing comma is allowed: in "(1, 2,)" the loop returns after the second comma, finds ')'
// and returns two values.
EngineResult<Args> Parser::arguments() {
  if (auto open = expect_char(r_, U'('); !open) {
    return std::unexpected(open.error());
  }
  Args args;
  while (true) {
    skip_blanks(r_);
    if (r_.peek() == U')' && !r_.at_end()) {
      ++r_.pos;
      return args;
    }
    auto value = parse_relaxed_value(r_);
    if (!value) {
      return std::unexpected(value.error());
    }
    auto converted = relaxed_to_bson(std::move(*value));
    if (!converted) {
      return std::unexpected(converted.error());
    }
    args.push_back(std::move(*converted));
    skip_blanks(r_);
    if (r_.peek() == U',' && !r_.at_end()) {
      ++r_.pos;
      continue;
    }
    if (auto closed = expect_char(r_, U')'); !closed) {
      return std::unexpected(closed.error());
    }
    return args;
  }
}

EngineResult<std::string> Parser::one_string() {
  auto args = arguments();
  if (!args) {
    return std::unexpected(args.error());
  }
  // The size is tested first, so element 0 exists when its type is checked. An empty string
  // passes.
  if (args->size() != 1 || !(*args)[0].is<std::string>()) {
    return std::unexpected(error("expected one string argument"));
  }
  return *(*args)[0].get<std::string>();
}

} // namespace

EngineResult<std::vector<ShellStatement>> parse_shell(std::string_view text) {
  // Checked before the Parser is built, because the reader stores four bytes per code point: 64
  // MiB of ASCII becomes 256 MiB. The limit counts bytes, and a text of exactly that size is
  // accepted.
  if (text.size() > max_relaxed_bytes) {
    return std::unexpected(
        parse_error("text larger than " + std::to_string(max_relaxed_bytes >> 20) + " MiB"));
  }
  return Parser(text).statements();
}

std::string shell_op_name(const ShellStatement& statement) {
  // One overload for each alternative of ShellKind, so std::visit stops compiling if a new kind is
  // added without a name.
  struct Name {
    std::string operator()(const ShowDbs&) const { return "showDbs"; }
    std::string operator()(const ShowCollections&) const { return "showCollections"; }
    std::string operator()(const UseDb&) const { return "use"; }
    std::string operator()(const DbCall& call) const { return call.method; }
    std::string operator()(const CollectionCall& call) const {
      // Explain outranks the operation: db.a.find().explain() is named "explain", not "find".
      return chain_method(call, "explain") != nullptr ? "explain" : call.op;
    }
  };
  return std::visit(Name{}, statement.kind);
}

const CursorCall* chain_method(const CollectionCall& call, std::string_view name) {
  // Searches from the back so that a repeated method's last call wins: limit(5).limit(10) yields
  // the entry holding 10. The pointer refers into `call.chain` and is valid only while that chain
  // exists unchanged.
  for (auto it = call.chain.rbegin(); it != call.chain.rend(); ++it) {
    if (it->method == name) {
      return &*it;
    }
  }
  return nullptr;
}

} // namespace lanternix::engines
