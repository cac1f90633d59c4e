/*
 * Decides by name whether a call counts as reading, in two ways: for PostgreSQL as SQL text that
 * the server evaluates against its catalogue, for MySQL and MariaDB as a lookup in the tables
 * below. The PostgreSQL path first turns the shared name lists into array expressions, then sets
 * them into one condition on a `pg_proc` row. The MySQL path searches one table per question, so a
 * caller can tell a known function from a word of the grammar. Nothing here keeps state, so the
 * functions may be called in any order.
 */
#include "engines/sql/call_rules.hpp"

#include "engines/literal.hpp"
#include "engines/sql/classify.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace lanternix::engines {
namespace {

// Only the name is looked up, so an entry accepts the function with whatever arguments it is
// given. INSERT, REPLACE and TRUNCATE stand here as the string and number functions, not as the
// statements that begin with the same words. Entries must be upper-case to be found.
constexpr auto mysql_reading_builtins = std::to_array<std::string_view>({
    "ABS", "ACOS", "ADDDATE", "ADDTIME", "AES_DECRYPT", "AES_ENCRYPT", "ANY_VALUE", "ASCII",
    "ASIN", "ATAN", "ATAN2", "AVG", "BIN", "BINARY", "BIT_AND", "BIT_COUNT", "BIT_LENGTH",
    "BIT_OR", "BIT_XOR", "CAST", "CEIL", "CEILING", "CHAR", "CHARACTER_LENGTH", "CHARSET",
    "CHAR_LENGTH", "CHR", "COALESCE", "COERCIBILITY", "COLLATION", "COLUMN_CHECK",
    "COLUMN_GET", "COLUMN_JSON", "COLUMN_LIST", "COMPRESS", "CONCAT", "CONCAT_WS",
    "CONNECTION_ID", "CONV", "CONVERT", "CONVERT_TZ", "COS", "COT", "COUNT", "CRC32", "CRC32C",
    "CUME_DIST", "CURDATE", "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
    "CURRENT_USER", "CURTIME", "DATABASE", "DATE", "DATEDIFF", "DATE_ADD", "DATE_FORMAT",
    "DATE_SUB", "DAY", "DAYNAME", "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR", "DECODE",
    "DECODE_HISTOGRAM", "DEFAULT", "DEGREES", "DENSE_RANK", "DES_DECRYPT", "DES_ENCRYPT", "ELT",
    "ENCODE", "EXP", "EXPORT_SET", "EXTRACT", "EXTRACTVALUE", "FIELD", "FIND_IN_SET",
    "FIRST_VALUE", "FLOOR", "FORMAT", "FORMAT_BYTES", "FORMAT_PICO_TIME", "FOUND_ROWS",
    "FROM_BASE64", "FROM_DAYS", "FROM_UNIXTIME", "GEOMETRYCOLLECTION", "GET_FORMAT",
    "GREATEST", "GROUPING", "GROUP_CONCAT", "HEX", "HOUR", "IF", "IFNULL", "INET6_ATON",
    "INET6_NTOA", "INET_ATON", "INET_NTOA", "INSERT", "INSTR", "INTERVAL", "ISNULL",
    "IS_FREE_LOCK", "IS_IPV4", "IS_IPV4_COMPAT", "IS_IPV4_MAPPED", "IS_IPV6", "IS_USED_LOCK",
    "JSON_ARRAY", "JSON_ARRAYAGG", "JSON_ARRAY_APPEND", "JSON_ARRAY_INSERT",
    "JSON_ARRAY_INTERSECT", "JSON_COMPACT", "JSON_CONTAINS", "JSON_CONTAINS_PATH",
    "JSON_DEPTH", "JSON_DETAILED", "JSON_EQUALS", "JSON_EXISTS", "JSON_EXTRACT", "JSON_INSERT",
    "JSON_KEYS", "JSON_LENGTH", "JSON_LOOSE", "JSON_MERGE", "JSON_MERGE_PATCH",
    "JSON_MERGE_PRESERVE", "JSON_NORMALIZE", "JSON_OBJECT", "JSON_OBJECTAGG",
    "JSON_OBJECT_FILTER_KEYS", "JSON_OBJECT_TO_ARRAY", "JSON_OVERLAPS", "JSON_PRETTY",
    "JSON_QUERY", "JSON_QUOTE", "JSON_REMOVE", "JSON_REPLACE", "JSON_SCHEMA_VALID",
    "JSON_SEARCH", "JSON_SET", "JSON_TABLE", "JSON_TYPE", "JSON_UNQUOTE", "JSON_VALID",
    "JSON_VALUE", "KDF", "LAG", "LAST_DAY", "LAST_VALUE", "LCASE", "LEAD", "LEAST", "LEFT",
    "LENGTH", "LENGTHB", "LINESTRING", "LN", "LOCALTIME", "LOCALTIMESTAMP", "LOCATE", "LOG",
    "LOG10", "LOG2", "LOWER", "LPAD", "LTRIM", "MAKEDATE", "MAKETIME", "MAKE_SET", "MATCH",
    "MAX", "MD5", "MEDIAN", "MICROSECOND", "MID", "MIN", "MINUTE", "MOD", "MONTH", "MONTHNAME",
    "MULTILINESTRING", "MULTIPOINT", "MULTIPOLYGON", "NATURAL_SORT_KEY", "NOW", "NTH_VALUE",
    "NTILE", "NULLIF", "NVL", "NVL2", "OCT", "OCTET_LENGTH", "ORD", "PERCENTILE_CONT",
    "PERCENTILE_DISC", "PERCENT_RANK", "PERIOD_ADD", "PERIOD_DIFF", "PI", "POINT", "POLYGON",
    "POSITION", "POW", "POWER", "QUARTER", "QUOTE", "RADIANS", "RAND", "RANDOM_BYTES", "RANK",
    "REGEXP_INSTR", "REGEXP_LIKE", "REGEXP_REPLACE", "REGEXP_SUBSTR", "REPEAT", "REPLACE",
    "REVERSE", "RIGHT", "ROUND", "ROW_COUNT", "ROW_NUMBER", "RPAD", "RTRIM", "SCHEMA",
    "SEC_TO_TIME", "SECOND", "SESSION_USER", "SFORMAT", "SHA", "SHA1", "SHA2", "SIGN", "SIN",
    "SOUNDEX", "SPACE", "SQRT", "STD", "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "STRCMP",
    "STR_TO_DATE", "ST_AREA", "ST_ASBINARY", "ST_ASGEOJSON", "ST_ASTEXT", "ST_ASWKB",
    "ST_ASWKT", "ST_BUFFER", "ST_CENTROID", "ST_CONTAINS", "ST_DISTANCE", "ST_DISTANCE_SPHERE",
    "ST_GEOMFROMGEOJSON", "ST_GEOMFROMTEXT", "ST_GEOMFROMWKB", "ST_INTERSECTS", "ST_LENGTH",
    "ST_POINTFROMTEXT", "ST_SRID", "ST_WITHIN", "ST_X", "ST_Y", "SUBDATE", "SUBSTR",
    "SUBSTRING", "SUBSTRING_INDEX", "SUBTIME", "SUM", "SYSDATE", "SYSTEM_USER", "SYS_GUID",
    "TAN", "TIME", "TIMEDIFF", "TIMESTAMP", "TIMESTAMPADD", "TIMESTAMPDIFF", "TIME_FORMAT",
    "TIME_TO_SEC", "TO_BASE64", "TO_CHAR", "TO_DAYS", "TO_SECONDS", "TRIM", "TRUNCATE", "UCASE",
    "UNCOMPRESS", "UNCOMPRESSED_LENGTH", "UNHEX", "UNIX_TIMESTAMP", "UPDATEXML", "UPPER",
    "USER", "UTC_DATE", "UTC_TIME", "UTC_TIMESTAMP", "UUID", "UUID_TO_BIN",
    "BIN_TO_UUID", "VARIANCE", "VAR_POP", "VAR_SAMP", "VERSION", "WEEK", "WEEKDAY",
    "WEEKOFYEAR", "WEIGHT_STRING", "YEAR", "YEARWEEK",
});

// Covers text such as `IN (1, 2)` or `DECIMAL(10, 2)`, where a bracket follows a word without
// calling it. CHAR, DATE, TIME and BINARY are functions as well as types and stand in the table
// above instead.
constexpr auto mysql_bracket_words = std::to_array<std::string_view>({
    "AGAINST", "ALL", "AND", "ANY", "AS", "ASC", "BETWEEN", "BIGINT", "BY", "CASE", "COLUMNS",
    "CROSS", "DATETIME", "DEC", "DECIMAL", "DESC", "DISTINCT", "DISTINCTROW", "DIV", "DOUBLE",
    "ELSE", "ESCAPE", "EXCEPT", "EXISTS", "FLOAT", "FOR", "FROM", "GROUP", "HAVING", "IGNORE",
    "IN", "INDEX", "INNER", "INT", "INTEGER", "INTERSECT", "IS", "JOIN", "JSON", "KEY",
    "LATERAL", "LIKE", "LIMIT", "NATIONAL", "NCHAR", "NESTED", "NOT", "NUMERIC", "OF", "OFFSET",
    "ON", "OR", "ORDER", "OUTER", "OVER", "PARTITION", "PATH", "REAL", "RECURSIVE", "REGEXP",
    "RETURNING", "RLIKE", "ROW", "ROWS", "SELECT", "SIGNED", "SOME", "STRAIGHT_JOIN", "TABLE",
    "THEN", "UNION", "UNSIGNED", "USING", "VALUE", "VALUES", "VARBINARY", "VARCHAR", "WHEN",
    "WHERE", "WINDOW", "WITH", "XOR",
});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view upper_name) {
  // A linear search with exact, case-sensitive comparison: `abs` does not find `ABS`. A binary
  // search would need sorted tables, and BIN_TO_UUID, for one, comes after UUID_TO_BIN.
  return std::find(names.begin(), names.end(), upper_name) != names.end();
}

template <typename Names> std::string text_array_sql(const Names& names) {
  std::string items;
  for (const auto name : names) {
    // `items` is empty only before the first name, so the separator goes between literals and
    // never leads or trails.
    items += (items.empty() ? "" : ", ") + sql_string_literal(name);
  }
  // The cast gives the array its element type even for an empty list, where PostgreSQL cannot
  // infer one from a bare `ARRAY[]`.
  return "ARRAY[" + items + "]::pg_catalog.text[]";
}

// LIKE patterns of the side-effect prefixes, their underscores matched as themselves.
std::string prefix_patterns_sql() {
  std::string items;
  for (const auto prefix : side_effect_prefixes) {
    std::string pattern;
    for (const char c : prefix) {
      // In LIKE a bare underscore matches any one character, so a prefix `AB_` would also take in
      // `ABCD`. Escaped, it becomes `AB\_`, and the `%` added after the loop stays a wildcard:
      // `AB\_%` matches `AB_X` but not `ABCD`.
      pattern += c == '_' ? std::string("\\_") : std::string(1, c);
    }
    items += (items.empty() ? "" : ", ") + sql_string_literal(pattern + "%");
  }
  return "ARRAY[" + items + "]::pg_catalog.text[]";
}

} // namespace

std::string pg_allowed_function_sql() {
  // The arguments fill the four `{}` in order, and all are strings, so swapping two would still
  // compile but test the wrong lists. The first two lists are compared with the upper-cased name,
  // the last two with the name as stored, so their entries must keep those cases. The exclusions
  // are joined by AND and outweigh volatility: `ts_rewrite` fails even where it is immutable.
  // `random` is volatile but passes through its list, while `nextval`, volatile and not in that
  // list, fails. The outer brackets let a query negate or combine the whole condition.
  return fmt::format(
      "(p.pronamespace IN (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname IN "
      "('pg_catalog', 'information_schema')) AND p.oid < 16384 "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e WHERE e.classid = "
      "'pg_catalog.pg_proc'::pg_catalog.regclass AND e.objid = p.oid AND e.deptype = 'e') "
      "AND NOT pg_catalog.upper(p.proname::pg_catalog.text) = ANY ({}) "
      "AND NOT pg_catalog.upper(p.proname::pg_catalog.text) LIKE ANY ({}) "
      "AND NOT p.proname::pg_catalog.text = ANY ({}) "
      "AND (p.provolatile IN ('i', 's') OR p.proname::pg_catalog.text = ANY ({})))",
      text_array_sql(side_effect_functions), prefix_patterns_sql(),
      text_array_sql(pg_effect_builtins), text_array_sql(pg_reading_volatile_builtins));
}

// A qualified name is never found, since no entry holds a dot.
bool mysql_reading_builtin(std::string_view upper_name) {
  return listed(mysql_reading_builtins, upper_name);
}

bool mysql_bracket_word(std::string_view upper_name) {
  return listed(mysql_bracket_words, upper_name);
}

} // namespace lanternix::engines
