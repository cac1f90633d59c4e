/*
 * Splits SQL text into statements and records the shape of each: its kind, its clauses and some
 * parts as SQL text, without parsing expressions. The text is lexed once, then `check_lexemes`
 * pairs the brackets, which must come before all else because skipping relies on those pairs. Each
 * statement, subquery and WITH query is parsed in a window of tokens from `pos_` to `end_` that it
 * must use up. A failure at any depth is thrown as `ParseError`, and `parse_sql` turns it into the
 * error text.
 */
#include "engines/sql/parser.hpp"

#include "engines/sql/lexer.hpp"

#include <functional>
#include <initializer_list>
#include <type_traits>

namespace lanternix::engines {
namespace {

using Words = std::initializer_list<std::string_view>;

struct ParseError {
  std::string message;
};

// A cursor over the lexemes of one text. `text_` is a view, so the text must outlive the parser;
// the parts put into statements are strings of their own.
class Parser {
public:
  Parser(std::string_view text, SqlDialect dialect)
      : text_(text), pg_(dialect.is_postgres()), lex_(sql_code_lexemes(text, dialect)),
        match_(lex_.size(), npos) {}

  std::vector<SqlStatement> statements() {
    check_lexemes();
    std::vector<SqlStatement> out;
    std::size_t first = 0;
    // Runs one step past the last token, so the end of the text closes the final statement as a
    // semicolon would.
    for (std::size_t i = 0; i <= lex_.size(); ++i) {
      // Jumps to the closing bracket, so a semicolon inside brackets does not split the text.
      if (i < lex_.size() && match_[i] != npos && match_[i] > i) {
        i = match_[i];
        continue;
      }
      if (i == lex_.size() || is_symbol(lex_[i], ';')) {
        // Nothing between two semicolons means no statement: `SELECT 1;;` yields one.
        if (i > first)
          out.push_back(within(first, i, [&] { return statement(); }));
        first = i + 1;
      }
    }
    return out;
  }

private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  [[noreturn]] void fail(std::string message) const { throw ParseError{std::move(message)}; }

  void check_lexemes() {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < lex_.size(); ++i) {
      if (!lex_[i].closed)
        fail("unterminated quote or comment");
      if (is_symbol(lex_[i], '(') || is_symbol(lex_[i], '['))
        open.push_back(i);
      // A closing bracket must fit the most recent open one, so `(]` and `([)]` fail although
      // their counts agree. Both directions are stored: an opening bracket points forward, a
      // closing one back.
      const bool round = is_symbol(lex_[i], ')');
      if (round || is_symbol(lex_[i], ']')) {
        if (open.empty() || !is_symbol(lex_[open.back()], round ? '(' : '[')) {
          fail("unbalanced brackets");
        }
        match_[open.back()] = i;
        match_[i] = open.back();
        open.pop_back();
      }
    }
    if (!open.empty())
      fail("unbalanced brackets");
  }

  // Runs `parse` over the tokens [first, last), which it must read to the end.
  template <typename F>
  std::invoke_result_t<F> within(std::size_t first, std::size_t last, F parse) {
    // Windows nest, as for a subquery in a WITH query, so the caller's is saved and restored.
    // Afterwards `pos_` is back where the caller had it, and the caller must step past the inner
    // tokens itself. A throw skips the restoring, which is harmless as it ends the whole parse.
    const std::size_t saved_pos = pos_;
    const std::size_t saved_end = end_;
    pos_ = first;
    end_ = last;
    auto result = parse();
    // Parse methods simply stop at a token they don't know; this is where such leftovers become an
    // error.
    if (pos_ != end_)
      fail("unexpected text near " + std::string(raw(pos_)));
    pos_ = saved_pos;
    end_ = saved_end;
    return result;
  }

  // ---- looking at tokens

  bool at_end() const { return pos_ >= end_; }
  std::string_view raw(std::size_t i) const {
    return text_.substr(lex_[i].begin, lex_[i].end - lex_[i].begin);
  }
  bool word_at(std::size_t i, std::string_view word) const {
    // The bound is the window's end, not the text's, so looking ahead from inside a subquery
    // cannot see the words behind its bracket.
    return i < end_ && is_word(lex_[i], word);
  }
  bool at(std::string_view word) const { return word_at(pos_, word); }
  bool at_any(Words words) const {
    for (auto word : words) {
      if (at(word))
        return true;
    }
    return false;
  }
  bool at_symbol(char symbol) const { return !at_end() && is_symbol(lex_[pos_], symbol); }
  bool accept(std::string_view word) {
    if (!at(word))
      return false;
    ++pos_;
    return true;
  }
  void expect(std::string_view word) {
    if (!accept(word))
      fail("expected " + std::string(word));
  }
  bool accept_symbol(char symbol) {
    if (!at_symbol(symbol))
      return false;
    ++pos_;
    return true;
  }
  // False for a closing bracket, whose partner lies before it, and for a token that is no bracket.
  bool opens_group(std::size_t i) const { return match_[i] != npos && match_[i] > i; }

  // The tokens joined back into SQL; a single space stands for any white space or comment.
  std::string render(std::size_t first, std::size_t last) const {
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
      if (i > first && lex_[i].begin != lex_[i - 1].end)
        out += ' ';
      out += raw(i);
    }
    return out;
  }

  // Steps over tokens, whole bracket groups at a time, until `stop` holds at the top level.
  std::size_t skip_until(const std::function<bool()>& stop) {
    // The start is returned so that callers can render what was passed, or see that nothing was
    // when it equals `pos_`.
    const std::size_t first = pos_;
    while (!at_end() && !stop()) {
      // Because a group is passed in one step, a WHERE or FROM in a subquery is not taken for one
      // of the outer statement.
      pos_ = opens_group(pos_) ? match_[pos_] + 1 : pos_ + 1;
    }
    return first;
  }
  std::size_t skip_until_words(Words words) {
    return skip_until([&] { return at_any(words); });
  }
  // A part that must not be empty, ended by one of `words`, as SQL text.
  std::string part_until(Words words, std::string_view what) {
    const std::size_t first = skip_until_words(words);
    if (first == pos_)
      fail("expected " + std::string(what));
    return render(first, pos_);
  }

  bool at_on(std::string_view second) const { return at("ON") && word_at(pos_ + 1, second); }
  bool at_lock_in() const { return !pg_ && at("LOCK") && word_at(pos_ + 1, "IN"); }

  // ---- statements

  SqlStatement statement() {
    if (at_any({"SELECT", "WITH", "VALUES", "TABLE"}) || at_symbol('('))
      return query();
    if (at("INSERT") || (!pg_ && at("REPLACE")))
      return insert();
    if (at("UPDATE"))
      return update();
    if (at("DELETE"))
      return remove();
    if (at("TRUNCATE"))
      return truncate();
    if (at("DROP") && drop_table_ahead())
      return drop_table();
    // A statement of any other kind is consumed unread, or `within` would report its tokens as
    // unexpected.
    pos_ = end_;
    return SqlOtherStatement{};
  }

  // ---- queries

  SqlQuery query() {
    SqlQuery q;
    if (accept("WITH")) {
      accept("RECURSIVE");
      do {
        q.ctes.push_back(cte());
      } while (accept_symbol(','));
      // A data-modifying statement reads its own tail up to the window's end, so `query_tail` is
      // not called for it.
      if (at_any({"INSERT", "UPDATE", "DELETE", "MERGE"})) {
        q.body = data_modifying_body();
        return q;
      }
    }
    q.body = set_expression();
    query_tail(q);
    return q;
  }

  SqlCte cte() {
    if (at_end() || (lex_[pos_].kind != LexKind::Word && lex_[pos_].kind != LexKind::QuotedIdent))
      fail("expected a name for the WITH query");
    SqlCte cte{std::string(raw(pos_)), nullptr};
    ++pos_;
    // The column list is skipped whole; `match_` is set for every bracket once `check_lexemes` has
    // passed.
    if (at_symbol('('))
      pos_ = match_[pos_] + 1;
    expect("AS");
    accept("NOT");
    accept("MATERIALIZED");
    if (!at_symbol('('))
      fail("expected ( after AS");
    const std::size_t close = match_[pos_];
    // Parsed in a window of its own, so the body must end exactly at the closing bracket. `close`
    // is an index into the whole text and stays valid afterwards.
    cte.query = std::make_unique<SqlQuery>(within(pos_ + 1, close, [&] {
      if (!at_any({"INSERT", "UPDATE", "DELETE", "MERGE"}))
        return query();
      SqlQuery inner;
      inner.body = data_modifying_body();
      return inner;
    }));
    pos_ = close + 1;
    return cte;
  }

  // The parsed statement is dropped and only its kind kept; the calls serve to check the syntax
  // and to move `pos_`. MERGE is not parsed at all, its tokens are just consumed.
  SqlBody data_modifying_body() {
    SqlBody body;
    if (at("INSERT")) {
      body.kind = SqlBodyKind::Insert;
      insert();
    } else if (at("UPDATE")) {
      body.kind = SqlBodyKind::Update;
      update();
    } else if (at("DELETE")) {
      body.kind = SqlBodyKind::Delete;
      remove();
    } else {
      body.kind = SqlBodyKind::Merge;
      pos_ = end_;
    }
    return body;
  }

  // Builds the tree from the left, all operators at one level: `a UNION b EXCEPT c` becomes an
  // operation whose left side is `a UNION b` and whose right side is `c`. Which operator stood
  // there is not recorded.
  SqlBody set_expression() {
    SqlBody left = query_primary();
    while (at_any({"UNION", "INTERSECT", "EXCEPT"})) {
      ++pos_;
      if (!accept("ALL"))
        accept("DISTINCT");
      SqlBody combined;
      combined.kind = SqlBodyKind::SetOperation;
      combined.left = std::make_unique<SqlBody>(std::move(left));
      combined.right = std::make_unique<SqlBody>(query_primary());
      left = std::move(combined);
    }
    return left;
  }

  // Words that end a SELECT or VALUES at the top level: a set operator is taken up by
  // `set_expression`, the others by `query_tail`.
  bool at_query_clause_end() const {
    return at_any({"UNION", "INTERSECT", "EXCEPT", "ORDER", "LIMIT", "OFFSET", "FETCH", "FOR"}) ||
           at_lock_in();
  }

  SqlBody query_primary() {
    SqlBody body;
    if (at_symbol('(')) {
      const std::size_t close = match_[pos_];
      body.kind = SqlBodyKind::Nested;
      body.query = std::make_unique<SqlQuery>(within(pos_ + 1, close, [&] { return query(); }));
      pos_ = close + 1;
    } else if (accept("SELECT")) {
      // The stop test also watches for INTO, as it is called on each top-level token; an INTO
      // inside brackets is not seen.
      skip_until([&] {
        if (at("INTO"))
          body.into = true;
        return at_query_clause_end();
      });
    } else if (accept("VALUES")) {
      body.kind = SqlBodyKind::Values;
      // Only the start of the first row is tested; the rows themselves are passed over.
      if (!at_symbol('(') && !at("ROW"))
        fail("expected ( after VALUES");
      skip_until([&] { return at_query_clause_end(); });
    } else if (accept("TABLE")) {
      body.kind = SqlBodyKind::Table;
      object_name();
    } else {
      fail("expected a query");
    }
    return body;
  }

  // Takes the clauses in whatever order they come and notes that they are there, not what they
  // say. An unknown token ends the loop and is left for `within` to report; so does ORDER without
  // BY.
  void query_tail(SqlQuery& q) {
    const auto clause_end = [&] {
      return at_any({"ORDER", "LIMIT", "OFFSET", "FETCH", "FOR", "INTO"}) || at_lock_in();
    };
    while (!at_end()) {
      if (at("ORDER") && word_at(pos_ + 1, "BY")) {
        q.order_by = true;
        pos_ += 2;
      } else if (accept("LIMIT")) {
        q.limit = true;
      } else if (accept("OFFSET")) {
        q.offset = true;
      } else if (accept("FETCH")) {
        // Must be tried before the locking clauses, since the plain `accept("FOR")` below would
        // consume the word and then fail on XML or JSON.
        q.fetch = true;
      } else if (at("FOR") && (word_at(pos_ + 1, "XML") || word_at(pos_ + 1, "JSON") ||
                               word_at(pos_ + 1, "BROWSE"))) {
        q.for_output = true;
        pos_ += 2;
      } else if (accept("FOR")) {
        if (!at_any({"UPDATE", "SHARE", "NO", "KEY"}))
          fail("expected a locking clause after FOR");
        // Counted because a query may carry several: `FOR UPDATE OF a FOR SHARE OF b` gives 2.
        ++q.locks;
      } else if (at_lock_in()) {
        pos_ += 2;
        expect("SHARE");
        expect("MODE");
        ++q.locks;
        // This clause is complete as it stands, so nothing is skipped after it and a stray word
        // there is reported.
        continue;
      } else if (at("INTO") && q.body.kind == SqlBodyKind::Select) {
        q.body.into = true;
        ++pos_;
      } else {
        return;
      }
      // Passes over the clause's operands up to the next word the loop above handles.
      skip_until(clause_end);
    }
  }

  // A table or other object name: parts joined by full stops.
  std::size_t object_name() {
    const auto name_part = [&](std::size_t i) {
      return i < end_ && (lex_[i].kind == LexKind::Word || lex_[i].kind == LexKind::QuotedIdent);
    };
    if (!name_part(pos_))
      fail("expected a name");
    const std::size_t first = pos_++;
    while (true) {
      // The full stop may be the last character of a word, as in `a."b"`, or a symbol of its own,
      // as in `"a"."b"`. In the first form the next part must follow without a gap, or it is taken
      // as a separate token such as an alias.
      const Lexeme& last = lex_[pos_ - 1];
      const bool dotted = last.kind == LexKind::Word && last.text.ends_with('.');
      if (dotted && name_part(pos_) && lex_[pos_].begin == last.end) {
        ++pos_;
      } else if (at_symbol('.') && name_part(pos_ + 1)) {
        pos_ += 2;
      } else {
        return first;
      }
    }
  }

  // Comma-separated items up to one of `stop`, each as SQL text.
  std::vector<std::string> items_until(Words stop, std::string_view what) {
    std::vector<std::string> items;
    do {
      // Commas in brackets do not split: `a, f(1, 2) WHERE` gives `a` and `f(1, 2)`. A trailing
      // comma leaves an empty item and fails.
      const std::size_t first = skip_until([&] { return at_symbol(',') || at_any(stop); });
      if (first == pos_)
        fail("expected " + std::string(what));
      items.push_back(render(first, pos_));
    } while (accept_symbol(','));
    return items;
  }

  // ---- data-modifying statements

  SqlInsert insert() {
    SqlInsert insert;
    // The caller has already recognised the verb, INSERT or REPLACE.
    ++pos_;
    while (!pg_ && at_any({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"}))
      ++pos_;
    // `accept` comes first so that INTO is consumed in both dialects; only PostgreSQL insists on
    // it.
    if (!accept("INTO") && pg_)
      fail("expected INTO");
    object_name();
    if (!pg_ && at("PARTITION") && pos_ + 1 < end_ && opens_group(pos_ + 1))
      pos_ = match_[pos_ + 1] + 1;
    if (pg_ && accept("AS"))
      object_name();
    // A bracket here opens either the column list, which is skipped, or the source query, which
    // must be left for the branch below.
    if (at_symbol('(') && !query_group_at(pos_))
      pos_ = match_[pos_] + 1;
    if (pg_ && accept("OVERRIDING")) {
      ++pos_;
      expect("VALUE");
    }
    if (at("DEFAULT") && word_at(pos_ + 1, "VALUES")) {
      pos_ += 2;
    } else if (!pg_ && accept("SET")) {
      insert.source = SqlInsert::Source::Assignments;
    } else if (accept("VALUES") || (!pg_ && accept("VALUE"))) {
      insert.source = SqlInsert::Source::Values;
      // One round per row, so `VALUES (1), (2), (3)` sets `rows` to 3.
      do {
        if (!pg_)
          accept("ROW");
        if (!at_symbol('('))
          fail("expected ( in VALUES");
        pos_ = match_[pos_] + 1;
        ++insert.rows;
      } while (accept_symbol(','));
    } else if (at_any({"SELECT", "WITH", "TABLE"}) || at_symbol('(')) {
      insert.source = SqlInsert::Source::Query;
      // `at_on` looks at the word after ON, so the ON of a join in the source query does not end
      // it.
      const std::size_t first =
          skip_until([&] { return at_on("CONFLICT") || at_on("DUPLICATE") || at("RETURNING"); });
      // Parsed only to reject a malformed query; the result is dropped and the text is kept.
      // `within` puts `pos_` back at the end of the range, from where the rest is read.
      within(first, pos_, [&] { return query(); });
      insert.query_sql = render(first, pos_);
    } else {
      fail("expected VALUES, SET or a query in INSERT");
    }
    // Whatever follows the source, such as a conflict clause or RETURNING, is consumed unread.
    skip_until([] { return false; });
    return insert;
  }

  // A bracket group at `i` that holds a query rather than a column list.
  bool query_group_at(std::size_t i) const {
    return i + 1 < end_ && (is_word(lex_[i + 1], "SELECT") || is_word(lex_[i + 1], "WITH") ||
                            is_word(lex_[i + 1], "VALUES") || is_word(lex_[i + 1], "TABLE") ||
                            is_symbol(lex_[i + 1], '('));
  }

  SqlUpdate update() {
    SqlUpdate update;
    ++pos_;
    while (!pg_ && at_any({"LOW_PRIORITY", "IGNORE"}))
      ++pos_;
    // Everything up to SET counts as the table, aliases and joins included: `UPDATE a JOIN b ON
    // a.id = b.id SET` keeps `a JOIN b ON a.id = b.id`.
    update.table = part_until({"SET"}, "a table");
    expect("SET");
    // The assignments must not be empty, but their text is not kept.
    part_until({"FROM", "WHERE", "ORDER", "LIMIT", "RETURNING"}, "assignments");
    if (accept("FROM"))
      update.from = items_until({"WHERE", "ORDER", "LIMIT", "RETURNING"}, "a table");
    write_tail(update.where, update.limit);
    return update;
  }

  SqlDelete remove() {
    SqlDelete remove;
    ++pos_;
    while (!pg_ && at_any({"LOW_PRIORITY", "QUICK", "IGNORE"}))
      ++pos_;
    // In the form `DELETE a FROM a JOIN b`, the names before FROM are passed over and not
    // recorded.
    if (!at("FROM"))
      skip_until_words({"FROM"});
    expect("FROM");
    remove.from = items_until({"USING", "WHERE", "ORDER", "LIMIT", "RETURNING"}, "a table");
    if (accept("USING"))
      remove.using_tables = items_until({"WHERE", "ORDER", "LIMIT", "RETURNING"}, "a table");
    write_tail(remove.where, remove.limit);
    return remove;
  }

  // WHERE, ORDER BY, LIMIT and RETURNING of UPDATE and DELETE.
  void write_tail(std::optional<std::string>& where, std::optional<std::string>& limit) {
    // An absent clause leaves its optional empty, so a caller can tell a write without WHERE:
    // `UPDATE t SET n = 1 LIMIT 5` yields no `where` and a `limit` of `5`.
    if (accept("WHERE"))
      where = part_until({"ORDER", "LIMIT", "RETURNING"}, "a condition");
    if (at("ORDER") && word_at(pos_ + 1, "BY")) {
      pos_ += 2;
      part_until({"LIMIT", "RETURNING"}, "an ordering");
    }
    if (accept("LIMIT"))
      limit = part_until({"RETURNING"}, "a limit");
    // With no stop words the list runs to the window's end; an empty one fails.
    if (accept("RETURNING"))
      part_until({}, "a returning list");
  }

  SqlTruncate truncate() {
    SqlTruncate truncate;
    ++pos_;
    accept("TABLE");
    do {
      accept("ONLY");
      const std::size_t first = object_name();
      // Rendered before the optional star is accepted, so the star does not become part of the
      // name.
      truncate.tables.push_back(render(first, pos_));
      accept_symbol('*');
    } while (accept_symbol(','));
    while (accept("RESTART") || accept("CONTINUE"))
      expect("IDENTITY");
    if (!accept("CASCADE"))
      accept("RESTRICT");
    return truncate;
  }

  // Only looks ahead and leaves `pos_` alone, so that DROP VIEW and the like can still fall
  // through to `SqlOtherStatement`.
  bool drop_table_ahead() const {
    std::size_t i = pos_ + 1;
    if (!pg_ && word_at(i, "TEMPORARY"))
      ++i;
    return word_at(i, "TABLE");
  }

  SqlDropTable drop_table() {
    SqlDropTable drop;
    // Steps over DROP and an optional TEMPORARY; `drop_table_ahead` has already found TABLE there.
    skip_until_words({"TABLE"});
    expect("TABLE");
    if (at("IF") && word_at(pos_ + 1, "EXISTS"))
      pos_ += 2;
    do {
      const std::size_t first = object_name();
      drop.names.push_back(render(first, pos_));
    } while (accept_symbol(','));
    while (at_any({"CASCADE", "RESTRICT", "PURGE"}))
      ++pos_;
    return drop;
  }

  std::string_view text_;
  bool pg_;
  // Must stay declared before `match_`: members are initialised in this order, and `match_` takes
  // its size from here.
  std::vector<Lexeme> lex_;
  std::vector<std::size_t> match_; // the other bracket of each bracket token
  // The current window. Both are 0 outside `within`, so `at_end()` holds until a window is opened.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

} // namespace

std::expected<std::vector<SqlStatement>, std::string> parse_sql(std::string_view text,
                                                                SqlDialect dialect) {
  try {
    // One malformed statement fails the whole text, with no partial list. A text without tokens
    // gives an empty list, not an error.
    return Parser(text, dialect).statements();
  } catch (const ParseError& error) {
    return std::unexpected(error.message);
  }
}

} // namespace lanternix::engines
