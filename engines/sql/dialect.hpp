// The server an SQL text is read for.
//
// A read path sends only text that the program reads exactly as the server will. PostgreSQL
// reads every text one way. MySQL and MariaDB run the text of a versioned comment ("/*!50700
// ... */", MariaDB's own "/*M!100100 ... */") only on a server of at least that version, and
// skip it as a comment otherwise; MariaDB also skips MySQL's 5.7 to 9.x versions written without
// the M, and MySQL does not know the M form at all. Whether a quote, a delimiter or a function
// name inside such a comment counts therefore depends on the server, so the lexer, the splitter
// and the parser read a MySQL-family text for one server (`SqlDialect`).
//
// The connection names its server after connect (`mysql_dialect_of` the version it reports).
// Where the server is not known (no connection, a version text that does not read), the
// classifier and the read-only guard judge the text under every reading its versioned comments
// allow (`sql_readings`) and take a write in any of them as a write.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lanternix::engines {

enum class SqlFlavour : std::uint8_t { Postgres, Mysql, Mariadb, MysqlOrMariadb };

struct SqlDialect {
  SqlFlavour flavour = SqlFlavour::Postgres;
  // The server's version as its versioned comments count it: 80036 for MySQL 8.0.36, 101106
  // for MariaDB 10.11.6; 0 when not known.
  std::uint32_t version = 0;
  // Whether a sixth digit after "/*!" belongs to the version. MariaDB reads five or six digits;
  // MySQL's older releases read five, so for MySQL both readings are judged where it matters.
  bool six_digit_versions = true;
  // A MariaDB Galera node also runs the text of a "/*!99997" comment (its consistency check).
  // VERSION() does not tell a node from a lone server, so both readings are judged where it
  // matters.
  bool galera = false;

  bool is_postgres() const { return flavour == SqlFlavour::Postgres; }
  // One server, so one reading of every text.
  bool known() const {
    return is_postgres() || (flavour != SqlFlavour::MysqlOrMariadb && version != 0);
  }
  bool operator==(const SqlDialect&) const = default;
};

inline constexpr SqlDialect postgres_dialect{};
// A MySQL or MariaDB server not known yet.
inline constexpr SqlDialect any_mysql_dialect{SqlFlavour::MysqlOrMariadb, 0, true, false};

// The version of the comment a Galera node runs although MariaDB skips it elsewhere.
inline constexpr std::uint32_t galera_check_version = 99997;

// For callers that know only the rule set: PostgreSQL, or a MySQL-family server not known.
constexpr SqlDialect sql_dialect(bool is_postgres) {
  return is_postgres ? postgres_dialect : any_mysql_dialect;
}

// The dialect of a MySQL-family server from the version text it reports ("10.11.6-MariaDB-1",
// "8.0.36"); a text that does not read gives the flavour it names with the version not known.
SqlDialect mysql_dialect_of(std::string_view version_text);

// The readings under which a text must be judged: the dialect itself when it is known (for
// MySQL, with and without six-digit versions when the text holds one; for MariaDB, as a Galera
// node too when the text holds a 99997 version); otherwise one reading for each way the servers
// it could be treat this text's versioned comments. Nothing when there
// are too many to judge each; the caller takes the text as a write then.
std::optional<std::vector<SqlDialect>> sql_readings(std::string_view text, SqlDialect dialect);

// Why such a text is a write.
inline constexpr std::string_view too_many_readings =
    "the server's version decides what this text runs, and it has too many versioned comments "
    "to judge each reading; treated as a write";

} // namespace lanternix::engines
