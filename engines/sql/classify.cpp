#include "engines/sql/classify.hpp"

#include "base/ascii.hpp"
#include "engines/sql/chars.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/scan.hpp"
#include "engines/sql/split.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace lanternix::engines {
namespace {

using Words = std::initializer_list<std::string_view>;

// One statement as the one server of `reading` reads it (defined below, with its depth guard).
SqlClass classify_reading(std::string_view statement, SqlDialect reading);

constexpr std::array<std::string_view, 20> read_keywords = {
    "USE",     "END",      "SHOW",     "DESC",     "HELP",      "MOVE",      "FETCH",
    "CLOSE",   "ABORT",    "LISTEN",   "COMMIT",   "PREPARE",   "HANDLER",   "RELEASE",
    "DISCARD", "DESCRIBE", "UNLISTEN", "ROLLBACK", "SAVEPOINT", "DEALLOCATE"};

const std::string handler_open_reason =
    "HANDLER … OPEN keeps the table open, and locked against changes, on the session after the "
    "run";

constexpr std::array<std::string_view, 12> explained_keywords = {
    "SELECT",  "WITH",   "INSERT", "UPDATE", "DELETE",  "MERGE",
    "REPLACE", "VALUES", "TABLE",  "CREATE", "EXECUTE", "DECLARE"};

bool one_of(std::string_view word, Words words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

template <typename Range> bool contains(const Range& range, std::string_view word) {
  return std::find(range.begin(), range.end(), word) != range.end();
}

// Consecutive words `run` somewhere in `words`.
bool holds_run(const std::vector<std::string>& words, Words run) {
  if (words.size() < run.size())
    return false;
  for (std::size_t i = 0; i + run.size() <= words.size(); ++i) {
    if (std::equal(run.begin(), run.end(), words.begin() + static_cast<long>(i)))
      return true;
  }
  return false;
}

SqlClass read(std::string keyword) {
  return {std::move(keyword), false, std::nullopt};
}
SqlClass write(std::string keyword, std::string reason) {
  return {std::move(keyword), true, std::move(reason)};
}

// The statement's words: all of them, and those outside brackets; and the names it could call
// or set: the last part of every word (a schema-qualified name is one word) and every quoted
// name, upper-cased, so that neither qualifying nor quoting hides a name.
struct StatementWords {
  std::vector<std::string> all;
  std::vector<std::string> top;
  std::vector<std::string> names;
};

StatementWords statement_words(const std::vector<Lexeme>& code) {
  StatementWords words;
  long level = 0;
  for (const auto& token : code) {
    if (token.kind == LexKind::Symbol && token.text == "(")
      ++level;
    if (token.kind == LexKind::Symbol && token.text == ")")
      --level;
    if (token.kind == LexKind::QuotedIdent) {
      words.names.push_back(base::ascii_upper(token.text));
      continue;
    }
    if (token.kind != LexKind::Word)
      continue;
    words.all.push_back(token.text);
    if (level <= 0)
      words.top.push_back(token.text);
    const auto dot = token.text.rfind('.');
    words.names.push_back(dot == std::string::npos ? token.text : token.text.substr(dot + 1));
  }
  return words;
}

std::optional<std::string> side_effect_name(const std::string& name) {
  if (name.size() < 6)
    return std::nullopt;
  for (const auto function : side_effect_functions) {
    if (name == function)
      return name;
  }
  for (const auto prefix : side_effect_prefixes) {
    if (name.starts_with(prefix))
      return name;
  }
  return std::nullopt;
}

std::optional<std::string> side_effect_reason(const StatementWords& words) {
  for (const auto& name : words.names) {
    if (auto found = side_effect_name(name))
      return "calls " + base::ascii_lower(*found) + "()";
  }
  // MariaDB's sequences: NEXT VALUE FOR s is nextval(s).
  if (holds_run(words.all, {"NEXT", "VALUE", "FOR"}))
    return "calls nextval()";
  return std::nullopt;
}

std::optional<std::string> query_reason(std::string_view statement, SqlDialect dialect,
                                        const StatementWords& words) {
  const auto parsed = parse_sql(statement, dialect);
  if (parsed && parsed->size() == 1 && std::holds_alternative<SqlQuery>(parsed->front())) {
    if (auto reason = query_write_reason(std::get<SqlQuery>(parsed->front())))
      return reason;
    return side_effect_reason(words);
  }
  const auto& all = words.all;
  if (all.front() == "WITH" && std::any_of(all.begin(), all.end(), [](const std::string& w) {
        return one_of(w, {"MERGE", "TRUNCATE", "INSERT", "UPDATE", "DELETE"});
      })) {
    return "data-modifying statement inside WITH";
  }
  if (contains(words.top, "INTO"))
    return "SELECT … INTO writes";
  for (const Words run :
       {Words{"FOR", "UPDATE"}, Words{"FOR", "SHARE"}, Words{"LOCK", "IN", "SHARE", "MODE"},
        Words{"FOR", "NO", "KEY"}, Words{"FOR", "KEY", "SHARE"}}) {
    if (holds_run(words.top, run))
      return "locking read";
  }
  return side_effect_reason(words);
}

bool mysql_server_setting(const StatementWords& words) {
  for (const auto word : {"GLOBAL", "PERSIST", "PASSWORD", "PERSIST_ONLY"}) {
    if (contains(words.top, word))
      return true;
  }
  for (const auto& word : words.all) {
    if (word.starts_with("@@GLOBAL.") || word.starts_with("@@PERSIST"))
      return true;
  }
  return holds_run(words.top, {"DEFAULT", "ROLE"});
}

bool changes_literal_rules(const StatementWords& words, SqlDialect dialect) {
  const std::string_view setting =
      dialect.is_postgres() ? "STANDARD_CONFORMING_STRINGS" : "SQL_MODE";
  for (const auto& name : words.names) {
    if (name == setting || (name.starts_with("@@") && name.substr(2) == setting))
      return true;
  }
  return false;
}

// A setting of the read-only mode itself: a name holding READ_ONLY (transaction_read_only,
// tx_read_only, default_transaction_read_only, with any scope or quoting) or READ WRITE.
bool changes_read_only(const StatementWords& words) {
  for (const auto& name : words.names) {
    if (name.find("READ_ONLY") != std::string::npos)
      return true;
  }
  return holds_run(words.all, {"READ", "WRITE"});
}

// The encodings both servers read as the splitter and the classifier do.
bool utf8_name(std::string_view value) {
  const std::string upper = base::ascii_upper(value);
  return upper.starts_with("UTF8") || upper == "UTF-8" || upper == "UNICODE";
}

// A SET of the encoding the server reads the following bytes in (NAMES, CHARACTER SET, CHARSET,
// the client character set or collation, PostgreSQL's client_encoding) to anything but UTF-8.
bool changes_encoding(const std::vector<Lexeme>& code, const StatementWords& words) {
  bool encoding = false;
  for (const auto& name : words.names) {
    encoding = encoding || name == "NAMES" || name == "CHARSET" || name == "CLIENT_ENCODING" ||
               name.ends_with("CHARACTER_SET_CLIENT") ||
               name.ends_with("CHARACTER_SET_CONNECTION") || name.ends_with("COLLATION_CONNECTION");
  }
  encoding = encoding || holds_run(words.all, {"CHARACTER", "SET"});
  if (!encoding)
    return false;
  // Every value given: what follows NAMES, CHARSET, CHARACTER SET, COLLATE, "=" or TO.
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    const auto& token = code[i];
    const bool introduces = is_symbol(token, '=') || is_word(token, "TO") ||
                            is_word(token, "NAMES") || is_word(token, "CHARSET") ||
                            is_word(token, "COLLATE") ||
                            (is_word(token, "SET") && i > 0 && is_word(code[i - 1], "CHARACTER"));
    if (!introduces)
      continue;
    const auto& value = code[i + 1];
    if (value.kind != LexKind::Word && value.kind != LexKind::String &&
        value.kind != LexKind::QuotedIdent)
      return true;
    if (!utf8_name(value.text))
      return true;
  }
  return false;
}

// InnoDB turns every plain read of a SERIALIZABLE transaction into a locking one, READ ONLY or
// not, so a SET of that level (SET TRANSACTION ISOLATION LEVEL, tx_isolation,
// transaction_isolation, in SET STATEMENT too) would let reads hold other sessions' writes.
bool sets_serializable(const std::vector<Lexeme>& code) {
  return std::any_of(code.begin(), code.end(), [](const Lexeme& lexeme) {
    const bool text = lexeme.kind == LexKind::String || lexeme.kind == LexKind::QuotedIdent;
    return (lexeme.kind == LexKind::Word && lexeme.text == "SERIALIZABLE") ||
           (text && base::ascii_upper(lexeme.text) == "SERIALIZABLE");
  });
}

// The first code lexeme at bracket level 0, from `from` on, that is the word `upper`.
std::optional<std::size_t> top_word_at(const std::vector<Lexeme>& code, std::size_t from,
                                       std::string_view upper) {
  long level = 0;
  for (std::size_t i = from; i < code.size(); ++i) {
    if (is_symbol(code[i], '('))
      ++level;
    if (is_symbol(code[i], ')'))
      --level;
    if (level <= 0 && is_word(code[i], upper))
      return i;
  }
  return std::nullopt;
}

// EXPLAIN, and MySQL's DESCRIBE and DESC, which take the same ANALYZE form and then run the
// statement they describe.
SqlClass classify_explain(std::string_view statement, SqlDialect dialect, std::string keyword) {
  const auto tokens = sql_code_lexemes(statement, dialect);
  bool analyze = false;
  for (const auto& token : tokens) {
    if (token.kind != LexKind::Word)
      continue;
    if (&token != &tokens.front() && contains(explained_keywords, token.text))
      break;
    analyze = analyze || token.text == "ANALYZE" || token.text == "ANALYSE";
  }
  if (!analyze)
    return read(std::move(keyword));
  const auto target = explain_target(statement, dialect);
  if (!target)
    return write(std::move(keyword), "EXPLAIN ANALYZE of an unrecognised statement");
  const SqlClass inner = classify_reading(*target, dialect);
  if (!inner.write)
    return read(std::move(keyword));
  return write(std::move(keyword), "EXPLAIN ANALYZE executes: " + inner.reason.value_or(""));
}

// The text from the code lexeme `at` to the end, as written.
std::string_view rest_from(std::string_view statement, const std::vector<Lexeme>& code,
                           std::size_t at) {
  return at < code.size() ? statement.substr(code[at].begin) : std::string_view();
}

// A statement that runs the statement `inner` gives its verdict under the outer keyword.
SqlClass judged_as(std::string_view inner, SqlDialect dialect, std::string keyword) {
  SqlClass verdict = classify_reading(inner, dialect);
  verdict.keyword = std::move(keyword);
  return verdict;
}

// The cursor's query follows the first FOR outside brackets; quoted names and comments are
// lexemes of their own, so neither moves it.
SqlClass classify_declare(std::string_view statement, const std::vector<Lexeme>& code,
                          SqlDialect dialect, std::string keyword) {
  const auto at = top_word_at(code, 1, "FOR");
  if (!at || *at + 1 >= code.size())
    return write(std::move(keyword), "DECLARE");
  return judged_as(rest_from(statement, code, *at + 1), dialect, std::move(keyword));
}

// COPY (query) TO runs its query; COPY ... TO a file or a program writes on the server; only
// TO STDOUT hands the rows to the client.
SqlClass classify_copy(std::string_view statement, const std::vector<Lexeme>& code,
                       const StatementWords& words, SqlDialect dialect, std::string keyword) {
  if (contains(words.top, "FROM"))
    return write(std::move(keyword), "COPY … FROM loads data");
  if (contains(words.top, "PROGRAM"))
    return write(std::move(keyword), "COPY … TO PROGRAM runs a command on the server");
  if (code.size() > 1 && is_symbol(code[1], '(')) {
    long level = 0;
    std::size_t close = 1;
    for (; close < code.size(); ++close) {
      level += is_symbol(code[close], '(') ? 1 : is_symbol(code[close], ')') ? -1 : 0;
      if (level == 0)
        break;
    }
    if (close >= code.size())
      return write(std::move(keyword), "COPY of an unrecognised query");
    const auto begin = code[2].begin;
    SqlClass inner = classify_reading(statement.substr(begin, code[close].begin - begin), dialect);
    if (inner.write)
      return write(std::move(keyword), inner.reason.value_or("COPY of a write"));
  }
  const auto to = top_word_at(code, 1, "TO");
  if (!to || *to + 1 >= code.size() || !is_word(code[*to + 1], "STDOUT"))
    return write(std::move(keyword), "COPY … TO a server file writes on the server");
  return read(std::move(keyword));
}

// SET: the MySQL and MariaDB forms that change server-wide state, the read-only mode, the
// rules for literals or the encoding; MariaDB's SET STATEMENT ... FOR runs its statement.
SqlClass classify_set(std::string_view statement, const std::vector<Lexeme>& code,
                      const StatementWords& words, SqlDialect dialect, std::string keyword) {
  // With standard_conforming_strings off the server reads backslashes in literals as
  // escapes, so later statements would no longer run as they were split and judged here.
  // MySQL's sql_mode does the same with NO_BACKSLASH_ESCAPES and ANSI_QUOTES.
  if (changes_literal_rules(words, dialect))
    return write(std::move(keyword), "changes how the server reads string literals");
  if (changes_read_only(words))
    return write(std::move(keyword), "changes the read-only setting");
  if (changes_encoding(code, words))
    return write(std::move(keyword), "changes the encoding the server reads statements in");
  if (!dialect.is_postgres() && mysql_server_setting(words))
    return write(std::move(keyword), "changes server configuration");
  if (!dialect.is_postgres() && sets_serializable(code))
    return write(std::move(keyword), "SERIALIZABLE reads lock the rows they read");
  if (!dialect.is_postgres() && words.all.size() > 1 && words.all[1] == "STATEMENT") {
    const auto at = top_word_at(code, 2, "FOR");
    if (!at || *at + 1 >= code.size())
      return write(std::move(keyword), "SET STATEMENT without its statement");
    return judged_as(rest_from(statement, code, *at + 1), dialect, std::move(keyword));
  }
  return read(std::move(keyword));
}

// MySQL's BEGIN [WORK] opens a transaction; any other BEGIN opens a compound statement (BEGIN
// NOT ATOMIC ... END, or a block nested in one), judged by the statements of its body.
SqlClass classify_begin(std::string_view statement, const std::vector<Lexeme>& code,
                        const StatementWords& words, SqlDialect dialect, std::string keyword) {
  if (dialect.is_postgres() || words.all.size() == 1 ||
      (words.all.size() == 2 && words.all[1] == "WORK"))
    return read(std::move(keyword));
  std::size_t body = 1;
  if (body + 1 < code.size() && is_word(code[body], "NOT") && is_word(code[body + 1], "ATOMIC"))
    body += 2;
  if (body >= code.size())
    return read(std::move(keyword));
  return judged_as(rest_from(statement, code, body), dialect, std::move(keyword));
}

SqlClass classify_by_keyword(std::string_view statement, const std::vector<Lexeme>& code,
                             const StatementWords& words, SqlDialect dialect) {
  const std::string& kw = words.all.front();
  std::string keyword = to_lower_full(kw);
  const std::string second = words.all.size() > 1 ? words.all[1] : std::string();
  if ((kw == "DESC" || kw == "DESCRIBE") && !dialect.is_postgres())
    return classify_explain(statement, dialect, std::move(keyword));
  if (kw == "EXPLAIN")
    return classify_explain(statement, dialect, std::move(keyword));
  // Two-phase commit ends (or keeps) a transaction beyond this session.
  if ((kw == "COMMIT" || kw == "ROLLBACK") && second == "PREPARED")
    return write(std::move(keyword), kw + " PREPARED ends a prepared transaction");
  if (kw == "PREPARE" && second == "TRANSACTION")
    return write(std::move(keyword), "PREPARE TRANSACTION keeps the transaction on the server");
  if ((kw == "DISCARD" || kw == "RESET") && second == "ALL")
    return write(std::move(keyword), kw + " ALL resets every session setting");
  if (kw == "START") {
    if (second == "TRANSACTION")
      return read(std::move(keyword));
    return write(std::move(keyword), "START modifies data or schema");
  }
  if (kw == "BEGIN")
    return classify_begin(statement, code, words, dialect, std::move(keyword));
  // MySQL's HANDLER reads through a table it opened on the session; opening one holds a
  // metadata lock that outlives the run.
  if (kw == "HANDLER" && !dialect.is_postgres() && contains(words.top, "OPEN"))
    return write(std::move(keyword), handler_open_reason);
  if (contains(read_keywords, kw))
    return read(std::move(keyword));
  if (kw == "SET")
    return classify_set(statement, code, words, dialect, std::move(keyword));
  if (kw == "COPY")
    return classify_copy(statement, code, words, dialect, std::move(keyword));
  // MariaDB's CHECK TABLE writes the table's check state (a MyISAM or Aria table found damaged
  // is marked crashed for every session) and locks the table while it checks.
  if (kw == "CHECK" && words.top.size() > 1 && (words.top[1] == "TABLE" || words.top[1] == "VIEW"))
    return write(std::move(keyword),
                 "CHECK " + words.top[1] + " records its result and locks what it checks");
  if (kw == "RESET") {
    if (!dialect.is_postgres())
      return write(std::move(keyword), "RESET changes server state");
    if (changes_literal_rules(words, dialect))
      return write(std::move(keyword), "changes how the server reads string literals");
    if (changes_read_only(words))
      return write(std::move(keyword), "changes the read-only setting");
    return read(std::move(keyword));
  }
  if (kw == "CHECKSUM") {
    if (contains(words.top, "TABLE"))
      return read(std::move(keyword));
    return write(std::move(keyword), "CHECKSUM");
  }
  if (kw == "DECLARE")
    return classify_declare(statement, code, dialect, std::move(keyword));
  if (one_of(kw, {"SELECT", "WITH", "VALUES", "TABLE"})) {
    auto reason = query_reason(statement, dialect, words);
    if (reason)
      return write(std::move(keyword), std::move(*reason));
    return read(std::move(keyword));
  }
  return write(std::move(keyword), kw + " modifies data or schema");
}

SqlClass classify_single(std::string_view statement, const std::vector<Lexeme>& code,
                         SqlDialect dialect) {
  const StatementWords words = statement_words(code);
  if (words.all.empty()) {
    return write("unknown", "could not classify the statement; treated as a write");
  }
  SqlClass verdict = classify_by_keyword(statement, code, words, dialect);
  if (verdict.write)
    return verdict;
  const std::string& kw = words.all.front();
  // A plain EXPLAIN or DESCRIBE runs nothing on PostgreSQL; MariaDB fills one-row derived
  // tables while it plans, running what they call. Every other read is checked once more for
  // what it could call or write wherever it stands (a SET's expression, a HANDLER's condition).
  if (dialect.is_postgres() && kw == "EXPLAIN")
    return verdict;
  if (!dialect.is_postgres() && (contains(words.all, "OUTFILE") || contains(words.all, "DUMPFILE")))
    return write(std::move(verdict.keyword), "SELECT … INTO writes");
  if (auto reason = side_effect_reason(words))
    return write(std::move(verdict.keyword), std::move(*reason));
  return verdict;
}

} // namespace

// Statements that run statements (EXPLAIN ANALYZE, COPY, DECLARE, SET STATEMENT, compound
// blocks) are judged by their inner statement; past this depth the text is judged a write
// rather than followed further.
namespace {
constexpr int max_nesting = 64;
thread_local int nesting = 0;

SqlClass classify_reading(std::string_view statement, SqlDialect reading) {
  if (nesting >= max_nesting) {
    return write("unknown", "statements nested too deeply; treated as a write");
  }
  ++nesting;
  struct Leave {
    ~Leave() { --nesting; }
  } leave;
  // A text that still holds several statements (MySQL under another DELIMITER) reaches the
  // server whole, so each of them is judged and the first write decides.
  const auto code = sql_code_lexemes(statement, reading);
  const auto pieces = top_level_pieces(code);
  if (pieces.size() < 2)
    return classify_single(statement, code, reading);
  SqlClass verdict = classify_single(statement, code, reading);
  verdict.write = false;
  verdict.reason.reset();
  for (const auto& piece : pieces) {
    const std::string_view text = statement.substr(piece.begin, piece.end - piece.begin);
    SqlClass part = classify_single(text, sql_code_lexemes(text, reading), reading);
    if (part.write) {
      verdict.write = true;
      verdict.reason = std::move(part.reason);
      break;
    }
  }
  return verdict;
}

} // namespace

// Where the server does not decide one reading, a write in any reading is a write. A NUL byte
// ends the text PostgreSQL's client library sends and is no token to MariaDB, and a quote in an
// optimizer hint may move its end (scan.hpp): neither server need read what follows as the
// lexer does.
SqlClass classify_sql(std::string_view statement, SqlDialect dialect) {
  if (statement.find('\0') != std::string_view::npos) {
    SqlClass verdict = classify_reading(statement.substr(0, statement.find('\0')), dialect);
    return write(std::move(verdict.keyword), "holds a NUL byte; treated as a write");
  }
  if (!dialect.known() && statement.find("/*T!") != std::string_view::npos) {
    SqlClass verdict = classify_reading(statement, dialect);
    return write(
        std::move(verdict.keyword),
        "a TiDB comment runs on TiDB and on no server the program reads; treated as a write");
  }
  if (mysql_reads_hints(dialect) && mysql_hint_holds_quote(statement)) {
    SqlClass verdict = classify_reading(statement, dialect);
    return write(std::move(verdict.keyword),
                 "an optimizer hint holding a quote may end past its first */; treated as a write");
  }
  const auto readings = sql_readings(statement, dialect);
  if (!readings) {
    SqlClass verdict = classify_reading(statement, any_mysql_dialect);
    return write(std::move(verdict.keyword), std::string(too_many_readings));
  }
  std::optional<SqlClass> first;
  for (const SqlDialect& reading : *readings) {
    SqlClass verdict = classify_reading(statement, reading);
    if (verdict.write)
      return verdict;
    if (!first)
      first = std::move(verdict);
  }
  return std::move(*first);
}

StatementBatch classify_sql_batch(std::string_view text, SqlDialect dialect) {
  std::vector<ClassifiedStatement> statements;
  std::vector<std::string> reasons;
  for (auto& statement : split_statements(text, dialect)) {
    SqlClass verdict = classify_sql(statement, dialect);
    if (verdict.reason)
      reasons.push_back(std::move(*verdict.reason));
    statements.push_back({std::move(statement), std::move(verdict.keyword), verdict.write});
  }
  return finish_batch(std::move(statements), reasons);
}

bool opens_handler(std::string_view text, SqlDialect dialect) {
  if (dialect.is_postgres())
    return false;
  const auto readings = sql_readings(text, dialect);
  if (!readings)
    return true;
  for (const SqlDialect& reading : *readings) {
    const auto code = sql_code_lexemes(text, reading);
    for (const auto& piece : top_level_pieces(code)) {
      const StatementWords words = statement_words(
          sql_code_lexemes(text.substr(piece.begin, piece.end - piece.begin), reading));
      if (!words.all.empty() && words.all.front() == "HANDLER" && contains(words.top, "OPEN"))
        return true;
    }
  }
  return false;
}

std::optional<std::string> query_write_reason(const SqlQuery& query) {
  for (const auto& cte : query.ctes) {
    if (auto reason = query_write_reason(*cte.query)) {
      return "WITH " + cte.name + ": " + *reason;
    }
  }
  if (query.locks > 0)
    return "locking read (FOR UPDATE / FOR SHARE)";
  return body_write_reason(query.body);
}

std::optional<std::string> body_write_reason(const SqlBody& body) {
  switch (body.kind) {
  case SqlBodyKind::Select:
    if (body.into)
      return "SELECT … INTO writes";
    return std::nullopt;
  case SqlBodyKind::Nested:
    return query_write_reason(*body.query);
  case SqlBodyKind::SetOperation:
    if (auto reason = body_write_reason(*body.left))
      return reason;
    return body_write_reason(*body.right);
  case SqlBodyKind::Values:
  case SqlBodyKind::Table:
    return std::nullopt;
  case SqlBodyKind::Insert:
  case SqlBodyKind::Update:
  case SqlBodyKind::Delete:
  case SqlBodyKind::Merge:
    return "data-modifying statement inside the query";
  }
  return std::nullopt;
}

std::optional<std::string> explain_target(std::string_view statement, SqlDialect dialect) {
  // Words only: a keyword inside a comment or a string must not pick the statement.
  const auto tokens = sql_code_lexemes(statement, dialect);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].kind == LexKind::Word && contains(explained_keywords, tokens[i].text)) {
      return std::string(statement.substr(tokens[i].begin));
    }
  }
  return std::nullopt;
}

} // namespace lanternix::engines
