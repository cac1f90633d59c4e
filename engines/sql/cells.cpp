#include "engines/sql/cells.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "engines/number_text.hpp"
#include "engines/utf8.hpp"
#include "engines/value.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace lanternix::engines {

namespace {

// The built-in types of the server's catalogue that the engine names itself, by OID.
constexpr std::pair<PgOid, std::string_view> pg_builtin_types[] = {
    {16, "BOOL"},
    {17, "BYTEA"},
    {18, "\"CHAR\""},
    {19, "NAME"},
    {20, "INT8"},
    {21, "INT2"},
    {23, "INT4"},
    {25, "TEXT"},
    {26, "OID"},
    {28, "XID"},
    {29, "CID"},
    {114, "JSON"},
    {142, "XML"},
    {143, "XML[]"},
    {199, "JSON[]"},
    {600, "POINT"},
    {601, "LSEG"},
    {602, "PATH"},
    {603, "BOX"},
    {604, "POLYGON"},
    {628, "LINE"},
    {629, "LINE[]"},
    {650, "CIDR"},
    {651, "CIDR[]"},
    {700, "FLOAT4"},
    {701, "FLOAT8"},
    {705, "UNKNOWN"},
    {718, "CIRCLE"},
    {719, "CIRCLE[]"},
    {774, "MACADDR8"},
    {775, "MACADDR8[]"},
    {790, "MONEY"},
    {791, "MONEY[]"},
    {829, "MACADDR"},
    {869, "INET"},
    {1000, "BOOL[]"},
    {1001, "BYTEA[]"},
    {1002, "\"CHAR\"[]"},
    {1003, "NAME[]"},
    {1005, "INT2[]"},
    {1007, "INT4[]"},
    {1009, "TEXT[]"},
    {1011, "XID[]"},
    {1012, "CID[]"},
    {1014, "CHAR[]"},
    {1015, "VARCHAR[]"},
    {1016, "INT8[]"},
    {1017, "POINT[]"},
    {1018, "LSEG[]"},
    {1019, "PATH[]"},
    {1020, "BOX[]"},
    {1021, "FLOAT4[]"},
    {1022, "FLOAT8[]"},
    {1027, "POLYGON[]"},
    {1028, "OID[]"},
    {1040, "MACADDR[]"},
    {1041, "INET[]"},
    {1042, "CHAR"},
    {1043, "VARCHAR"},
    {1082, "DATE"},
    {1083, "TIME"},
    {1114, "TIMESTAMP"},
    {1115, "TIMESTAMP[]"},
    {1182, "DATE[]"},
    {1183, "TIME[]"},
    {1184, "TIMESTAMPTZ"},
    {1185, "TIMESTAMPTZ[]"},
    {1186, "INTERVAL"},
    {1187, "INTERVAL[]"},
    {1231, "NUMERIC[]"},
    {1266, "TIMETZ"},
    {1270, "TIMETZ[]"},
    {1560, "BIT"},
    {1561, "BIT[]"},
    {1562, "VARBIT"},
    {1563, "VARBIT[]"},
    {1700, "NUMERIC"},
    {2249, "RECORD"},
    {2278, "VOID"},
    {2287, "RECORD[]"},
    {2950, "UUID"},
    {2951, "UUID[]"},
    {3802, "JSONB"},
    {3807, "JSONB[]"},
    {3904, "INT4RANGE"},
    {3905, "INT4RANGE[]"},
    {3906, "NUMRANGE"},
    {3907, "NUMRANGE[]"},
    {3908, "TSRANGE"},
    {3909, "TSRANGE[]"},
    {3910, "TSTZRANGE"},
    {3911, "TSTZRANGE[]"},
    {3912, "DATERANGE"},
    {3913, "DATERANGE[]"},
    {3926, "INT8RANGE"},
    {3927, "INT8RANGE[]"},
    {4072, "JSONPATH"},
    {4073, "JSONPATH[]"},
};

void pack_pg_bool(PackedRow& out, std::string_view text) {
  if (text == "t" || text == "f") {
    out.boolean(text == "t");
  } else {
    out.string(text);
  }
}

// BYTEA in the hex output format ("\x48690a"); a malformed hex text gives no bytes rather than
// failing the row. The escape output format stays text.
void pack_pg_bytea(PackedRow& out, std::string_view text) {
  if (!text.starts_with("\\x")) {
    out.string(text);
    return;
  }
  auto digits = text.substr(2);
  if (digits.size() % 2 != 0) {
    out.hex({});
    return;
  }
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = base::hex_digit_value(digits[i]);
    int low = base::hex_digit_value(digits[i + 1]);
    if (high < 0 || low < 0) {
      out.hex({});
      return;
    }
    bytes += static_cast<char>(high * 16 + low);
  }
  out.hex(bytes);
}

PgCellKind pg_cell_kind(std::string_view type_name) {
  constexpr std::array<std::string_view, 6> integer_types{"OID",  "XID",  "CID",
                                                          "INT2", "INT4", "INT8"};
  if (std::ranges::find(integer_types, type_name) != integer_types.end()) {
    return PgCellKind::Integer;
  }
  if (type_name == "BOOL") {
    return PgCellKind::Bool;
  }
  if (type_name == "BYTEA") {
    return PgCellKind::Bytea;
  }
  if (type_name == "FLOAT4" || type_name == "FLOAT8") {
    return PgCellKind::Float;
  }
  return PgCellKind::Text;
}

// At most 15 digits, a minus sign before them or not: always a safe integer, read without a
// parser, as most integers of a table are.
std::optional<std::int64_t> short_integer(std::string_view text) {
  constexpr std::size_t most_digits = 15;
  const bool minus = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(minus ? 1 : 0);
  if (digits.empty() || digits.size() > most_digits) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    n = n * 10 + (digit - '0');
  }
  return minus ? -n : n;
}

// Digits the JSON text of their integer repeats: no leading zero, no "-0".
bool canonical_integer_text(std::string_view text) {
  const bool minus = text.front() == '-';
  const std::string_view digits = text.substr(minus ? 1 : 0);
  return digits.front() != '0' || (digits.size() == 1 && !minus);
}

// A safe integer, kept as the server's text where that is the text it is written as; answers
// false, having packed nothing, for any other text.
bool pack_short_integer(PackedRow& out, std::string_view text) {
  const auto n = short_integer(text);
  if (!n) {
    return false;
  }
  if (canonical_integer_text(text)) {
    out.integer_text(text);
  } else {
    out.integer(*n);
  }
  return true;
}

// A double whose text is already the one its JSON text would be (servers mostly send the
// shortest digits), kept as that text: what `number_or_text_cell` would make of it, without
// printing it twice more. Answers false, having packed nothing, for any other text.
bool pack_exact_float(PackedRow& out, std::string_view text) {
  const auto number = parse_float_text(text);
  if (!number || !std::isfinite(*number)) {
    return false;
  }
  char written[32];
  if (std::string_view(written, base::format_js_number(written, *number)) != text) {
    return false;
  }
  out.number_text(text);
  return true;
}

// A text value of `kind`. The cells most columns hold (short integers, doubles already in their
// JSON form, plain ASCII text) are ASCII, so they are packed before any UTF-8 check; only other
// values are checked, and bytes that are not UTF-8 are kept as hex.
void pack_pg_text(PackedRow& out, PgCellKind kind, std::string_view text) {
  switch (kind) {
  case PgCellKind::Integer:
    if (pack_short_integer(out, text)) {
      return;
    }
    break;
  case PgCellKind::Float:
    if (pack_exact_float(out, text)) {
      return;
    }
    break;
  case PgCellKind::Text:
    if (base::plain_json_ascii(text)) {
      out.plain_string(text);
      return;
    }
    break;
  case PgCellKind::Bool:
  case PgCellKind::Bytea:
    break;
  }
  if (!is_valid_utf8(text)) {
    out.hex(text);
    return;
  }
  switch (kind) {
  case PgCellKind::Integer:
    out.value(int_text_to_json(text));
    return;
  case PgCellKind::Bool:
    pack_pg_bool(out, text);
    return;
  case PgCellKind::Bytea:
    pack_pg_bytea(out, text);
    return;
  case PgCellKind::Float:
    out.value(number_or_text_cell(text));
    return;
  case PgCellKind::Text:
    out.string(text);
    return;
  }
}

std::string_view integer_type_word(MysqlFieldType type) {
  switch (type) {
  case MysqlFieldType::Tiny:
    return "TINYINT";
  case MysqlFieldType::Short:
    return "SMALLINT";
  case MysqlFieldType::Int24:
    return "MEDIUMINT";
  case MysqlFieldType::Long:
    return "INT";
  case MysqlFieldType::LongLong:
    return "BIGINT";
  default:
    return {};
  }
}

// Binary and text variants of the string types share field types and differ by character set.
std::string_view string_type_word(const MysqlField& field) {
  bool binary = field.charset == mysql_binary_charset;
  switch (field.type) {
  case MysqlFieldType::String:
    if (binary) {
      return "BINARY";
    }
    if (field.flags & mysql_enum_flag) {
      return "ENUM";
    }
    if (field.flags & mysql_set_flag) {
      return "SET";
    }
    return "CHAR";
  case MysqlFieldType::Varchar:
  case MysqlFieldType::VarString:
    return binary ? "VARBINARY" : "VARCHAR";
  case MysqlFieldType::TinyBlob:
    return binary ? "TINYBLOB" : "TINYTEXT";
  case MysqlFieldType::Blob:
    return binary ? "BLOB" : "TEXT";
  case MysqlFieldType::MediumBlob:
    return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
  case MysqlFieldType::LongBlob:
    return binary ? "LONGBLOB" : "LONGTEXT";
  default:
    return {};
  }
}

std::string_view other_type_word(MysqlFieldType type) {
  switch (type) {
  case MysqlFieldType::Null:
    return "NULL";
  case MysqlFieldType::Float:
    return "FLOAT";
  case MysqlFieldType::Double:
    return "DOUBLE";
  case MysqlFieldType::Timestamp:
    return "TIMESTAMP";
  case MysqlFieldType::Date:
  case MysqlFieldType::NewDate:
    return "DATE";
  case MysqlFieldType::Time:
    return "TIME";
  case MysqlFieldType::Datetime:
    return "DATETIME";
  case MysqlFieldType::Year:
    return "YEAR";
  case MysqlFieldType::Bit:
    return "BIT";
  case MysqlFieldType::Enum:
    return "ENUM";
  case MysqlFieldType::Set:
    return "SET";
  case MysqlFieldType::Decimal:
  case MysqlFieldType::NewDecimal:
    return "DECIMAL";
  case MysqlFieldType::Geometry:
    return "GEOMETRY";
  case MysqlFieldType::Json:
    return "JSON";
  default:
    return "?";
  }
}

std::string_view base_name(std::string_view type_name) {
  return type_name.substr(0, type_name.find(' '));
}

// BIT(n) of up to 64 bits is one big-endian number; longer values cannot be one.
boost::json::value mysql_bit_cell(std::string_view bytes) {
  if (bytes.size() > 8) {
    return hex_cell(bytes);
  }
  std::uint64_t n = 0;
  for (char byte : bytes) {
    n = (n << 8) | static_cast<unsigned char>(byte);
  }
  return u64_cell(n);
}

MysqlCellKind mysql_cell_kind(std::string_view type_name) {
  constexpr std::array<std::string_view, 7> integer_types{"TINYINT", "SMALLINT", "MEDIUMINT", "INT",
                                                          "BIGINT",  "YEAR",     "BOOLEAN"};
  constexpr std::array<std::string_view, 6> byte_types{"BINARY", "VARBINARY",  "TINYBLOB",
                                                       "BLOB",   "MEDIUMBLOB", "LONGBLOB"};
  constexpr std::array<std::string_view, 3> date_types{"DATE", "DATETIME", "TIMESTAMP"};
  const std::string_view base = base_name(type_name);
  if (std::ranges::find(integer_types, base) != integer_types.end()) {
    return MysqlCellKind::Integer;
  }
  if (base == "FLOAT" || base == "DOUBLE") {
    return MysqlCellKind::Float;
  }
  if (base == "BIT") {
    return MysqlCellKind::Bit;
  }
  if (std::ranges::find(byte_types, base) != byte_types.end()) {
    return MysqlCellKind::Bytes;
  }
  if (base == "GEOMETRY") {
    return MysqlCellKind::Geometry;
  }
  if (base == "NULL") {
    return MysqlCellKind::Null;
  }
  if (std::ranges::find(date_types, base) != date_types.end()) {
    return MysqlCellKind::Date;
  }
  return MysqlCellKind::Text;
}

// Bytes that are not valid UTF-8 are read with replacement characters. Most text is ASCII that
// needs no escape, found in the one pass the UTF-8 check would take.
void pack_mysql_text(PackedRow& out, std::string_view bytes) {
  if (base::plain_json_ascii(bytes)) {
    out.plain_string(bytes);
  } else if (is_valid_utf8(bytes)) {
    out.string(bytes);
  } else {
    out.string(utf8_lossy(bytes));
  }
}

void pack_mysql_cell(PackedRow& out, MysqlCellKind kind, std::string_view bytes) {
  switch (kind) {
  // Digits are ASCII: only other text needs the UTF-8 check.
  case MysqlCellKind::Integer:
    if (!pack_short_integer(out, bytes)) {
      out.value(is_valid_utf8(bytes) ? int_text_to_json(bytes)
                                     : int_text_to_json(utf8_lossy(bytes)));
    }
    return;
  case MysqlCellKind::Float:
    if (!pack_exact_float(out, bytes)) {
      out.value(is_valid_utf8(bytes) ? number_or_text_cell(bytes)
                                     : number_or_text_cell(utf8_lossy(bytes)));
    }
    return;
  case MysqlCellKind::Bit:
    out.value(mysql_bit_cell(bytes));
    return;
  case MysqlCellKind::Bytes:
    out.value(bytes_cell(bytes));
    return;
  case MysqlCellKind::Geometry:
    out.hex(bytes);
    return;
  case MysqlCellKind::Null:
    out.null();
    return;
  case MysqlCellKind::Date:
    // The client library reports a zero date, time stamp or date-time as a value whose first
    // byte is zero; it counts as NULL.
    if (!bytes.empty() && bytes.front() == '\0') {
      out.null();
    } else {
      pack_mysql_text(out, bytes);
    }
    return;
  case MysqlCellKind::Text:
    pack_mysql_text(out, bytes);
    return;
  }
}

} // namespace

std::optional<std::string_view> pg_builtin_type_name(PgOid oid) {
  for (const auto& [known, name] : pg_builtin_types) {
    if (known == oid) {
      return name;
    }
  }
  return std::nullopt;
}

std::string pg_type_name(const PgField& field) {
  if (auto name = pg_builtin_type_name(field.type_oid)) {
    return std::string(*name);
  }
  return field.catalog_type_name.empty() ? "?" : field.catalog_type_name;
}

std::vector<Column> pg_columns(std::span<const PgField> fields) {
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (const auto& field : fields) {
    columns.push_back(Column{field.name, pg_type_name(field)});
  }
  return columns;
}

std::vector<PgCellKind> pg_cell_kinds(std::span<const Column> columns) {
  std::vector<PgCellKind> kinds;
  kinds.reserve(columns.size());
  for (const auto& column : columns) {
    kinds.push_back(pg_cell_kind(column.type_name));
  }
  return kinds;
}

void pack_pg_cells(std::span<const PgCellKind> kinds, const PgRow& row, PackedRow& out) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i >= row.values.size() || !row.values[i]) {
      out.null();
    } else if (row.binary) {
      out.hex(*row.values[i]);
    } else {
      pack_pg_text(out, kinds[i], *row.values[i]);
    }
  }
}

std::vector<boost::json::value> pg_cells(std::span<const Column> columns, const PgRow& row) {
  PackedRow packed;
  pack_pg_cells(pg_cell_kinds(columns), row, packed);
  return packed.row();
}

std::string mysql_type_name(const MysqlField& field) {
  if (field.type == MysqlFieldType::Tiny && field.length == 1) {
    return "BOOLEAN";
  }
  if (auto word = integer_type_word(field.type); !word.empty()) {
    return std::string(word) + ((field.flags & mysql_unsigned_flag) ? " UNSIGNED" : "");
  }
  if (auto word = string_type_word(field); !word.empty()) {
    return std::string(word);
  }
  return std::string(other_type_word(field.type));
}

std::vector<Column> mysql_columns(std::span<const MysqlField> fields) {
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (const auto& field : fields) {
    columns.push_back(Column{field.name, mysql_type_name(field)});
  }
  return columns;
}

std::vector<MysqlCellKind> mysql_cell_kinds(std::span<const Column> columns) {
  std::vector<MysqlCellKind> kinds;
  kinds.reserve(columns.size());
  for (const auto& column : columns) {
    kinds.push_back(mysql_cell_kind(column.type_name));
  }
  return kinds;
}

void pack_mysql_cells(std::span<const MysqlCellKind> kinds,
                      std::span<const std::optional<std::string_view>> values, PackedRow& out) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i >= values.size() || !values[i]) {
      out.null();
    } else {
      pack_mysql_cell(out, kinds[i], *values[i]);
    }
  }
}

std::vector<boost::json::value>
mysql_cells(std::span<const Column> columns,
            std::span<const std::optional<std::string_view>> values) {
  PackedRow packed;
  pack_mysql_cells(mysql_cell_kinds(columns), values, packed);
  return packed.row();
}

} // namespace lanternix::engines
