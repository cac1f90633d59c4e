// Rows and column descriptions of the SQL drivers as cells and `Column` records.
//
// The PostgreSQL and MySQL engines copy what libpq and MariaDB Connector/C report (type OIDs,
// field types and flags, raw value bytes) into the plain records below and convert them here,
// so callers and tests need neither driver's headers. The conversion is driven by the type name
// the column is shown with: integers become integer cells, floats number cells, byte strings
// text or hex objects, and everything else (NUMERIC, DECIMAL, dates, JSON, arrays, ...) keeps
// the server's exact text. Nothing here fails: a value that cannot be read becomes null.
#pragma once

#include "engines/result.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::engines {

// PostgreSQL
using PgOid = std::uint32_t;

// The upper-case name of a built-in type ("INT4", "TEXT[]", "CHAR" for bpchar, "\"CHAR\"" for
// the one-byte char), or nothing for a type the server defines by catalogue only.
std::optional<std::string_view> pg_builtin_type_name(PgOid oid);

struct PgField {
  std::string name;              // the column name or alias
  PgOid type_oid = 0;            // the column's type
  std::string catalog_type_name; // the server's name of a type that is not built in, if looked up
};

// The built-in name, else the catalogue name, else "?".
std::string pg_type_name(const PgField& field);

std::vector<Column> pg_columns(std::span<const PgField> fields);

struct PgRow {
  std::vector<std::optional<std::string_view>> values; // raw bytes per column; nothing for NULL
  bool binary = false;                                 // the values are in the binary format
};

// How the cells of a column are read, from the type name `pg_columns` gave it.
enum class PgCellKind : std::uint8_t { Integer, Bool, Bytea, Float, Text };
std::vector<PgCellKind> pg_cell_kinds(std::span<const Column> columns);

// One cell per column, in column order, packed as they are read.
void pack_pg_cells(std::span<const PgCellKind> kinds, const PgRow& row, PackedRow& out);
// The same cells as values.
std::vector<boost::json::value> pg_cells(std::span<const Column> columns, const PgRow& row);

// MySQL and MariaDB
// The field types and flags of the client protocol.
enum class MysqlFieldType : std::uint8_t {
  Decimal = 0,
  Tiny = 1,
  Short = 2,
  Long = 3,
  Float = 4,
  Double = 5,
  Null = 6,
  Timestamp = 7,
  LongLong = 8,
  Int24 = 9,
  Date = 10,
  Time = 11,
  Datetime = 12,
  Year = 13,
  NewDate = 14,
  Varchar = 15,
  Bit = 16,
  Json = 245,
  NewDecimal = 246,
  Enum = 247,
  Set = 248,
  TinyBlob = 249,
  MediumBlob = 250,
  LongBlob = 251,
  Blob = 252,
  VarString = 253,
  String = 254,
  Geometry = 255,
};

inline constexpr std::uint32_t mysql_unsigned_flag = 32;
inline constexpr std::uint32_t mysql_enum_flag = 256;
inline constexpr std::uint32_t mysql_set_flag = 2048;
// The character set number of binary strings.
inline constexpr std::uint32_t mysql_binary_charset = 63;

struct MysqlField {
  std::string name; // the column name or alias
  MysqlFieldType type = MysqlFieldType::Null;
  std::uint32_t flags = 0;   // the field flags
  std::uint32_t charset = 0; // the character set number
  std::uint64_t length = 0;  // the display width
};

// "INT", "BIGINT UNSIGNED", "BOOLEAN" for a TINYINT of width 1, "VARBINARY" for a binary
// VARCHAR, ...
std::string mysql_type_name(const MysqlField& field);

std::vector<Column> mysql_columns(std::span<const MysqlField> fields);

// How the cells of a column are read, from the type name `mysql_columns` gave it.
enum class MysqlCellKind : std::uint8_t { Integer, Float, Bit, Bytes, Geometry, Null, Date, Text };
std::vector<MysqlCellKind> mysql_cell_kinds(std::span<const Column> columns);

// One cell per column, in column order, packed as they are read; `values` holds the raw bytes
// per column, nothing for NULL.
void pack_mysql_cells(std::span<const MysqlCellKind> kinds,
                      std::span<const std::optional<std::string_view>> values, PackedRow& out);
// The same cells as values, for columns as `mysql_columns` made them.
std::vector<boost::json::value>
mysql_cells(std::span<const Column> columns,
            std::span<const std::optional<std::string_view>> values);

} // namespace lanternix::engines
