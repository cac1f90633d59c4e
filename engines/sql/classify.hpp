// Judging SQL statements as reads or writes.
//
// `classify_sql` decides for one statement whether it only reads, from its tokens and, for
// queries, from its parsed structure; everything it does not recognise as a read is a write,
// and every write carries a short English reason naming what made it one. The write gate, the
// runs, explain and the write preview act on this verdict; none of it touches a database.
#pragma once

#include "engines/result.hpp"
#include "engines/sql/dialect.hpp"
#include "engines/sql/parser.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::engines {

struct SqlClass {
  std::string keyword; // first word in lower case, "unknown" without one
  bool write = false;
  std::optional<std::string> reason; // present on every write and on no read
};

// Judged as the server of `dialect` reads the statement; where the dialect leaves the reading
// open (see dialect.hpp), a write in any reading is a write.
SqlClass classify_sql(std::string_view statement, SqlDialect dialect);
inline SqlClass classify_sql(std::string_view statement, bool is_postgres) {
  return classify_sql(statement, sql_dialect(is_postgres));
}

// Every statement of a whole text, split and judged in order.
StatementBatch classify_sql_batch(std::string_view text, SqlDialect dialect);
inline StatementBatch classify_sql_batch(std::string_view text, bool is_postgres) {
  return classify_sql_batch(text, sql_dialect(is_postgres));
}

// Whether a statement opens a MySQL HANDLER in any reading: the table stays open, holding a
// metadata lock, on the session until the session closes it or ends.
bool opens_handler(std::string_view text, SqlDialect dialect);

// Why a parsed query writes, or nothing: a data-modifying WITH query, a locking clause, a
// SELECT ... INTO or a data-modifying body. Expressions inside the query are not inspected.
std::optional<std::string> query_write_reason(const SqlQuery& query);
std::optional<std::string> body_write_reason(const SqlBody& body);

// The statement that an EXPLAIN statement explains, from its first word that starts a
// statement, as written to the end; nothing when there is none.
std::optional<std::string> explain_target(std::string_view statement, SqlDialect dialect);
inline std::optional<std::string> explain_target(std::string_view statement, bool is_postgres) {
  return explain_target(statement, sql_dialect(is_postgres));
}

// Functions with effects beyond the statement's result, in the order they are checked. A name
// matches the last part of a qualified name and a quoted name too, whatever its case; a call
// whose name starts with one of `side_effect_prefixes` belongs to a family that has effects
// (dblink's remote statements, advisory locks, statistics resets, replication slot reads and the
// server's own files, which a read must not reach either).
inline constexpr std::array<std::string_view, 45> side_effect_functions = {
    "SET_CONFIG",
    "NEXTVAL",
    "SETVAL",
    "PG_TERMINATE_BACKEND",
    "PG_CANCEL_BACKEND",
    "PG_RELOAD_CONF",
    "PG_ROTATE_LOGFILE",
    "PG_SWITCH_WAL",
    "PG_CREATE_RESTORE_POINT",
    "PG_DROP_REPLICATION_SLOT",
    "PG_CREATE_LOGICAL_REPLICATION_SLOT",
    "PG_CREATE_PHYSICAL_REPLICATION_SLOT",
    "LO_IMPORT",
    "LO_EXPORT",
    "LO_UNLINK",
    "DBLINK_EXEC",
    "PG_FILE_WRITE",
    "GET_LOCK",
    "RELEASE_LOCK",
    "RELEASE_ALL_LOCKS",
    "LO_CREATE",
    "LO_CREAT",
    "LO_PUT",
    "LO_FROM_BYTEA",
    "LO_OPEN",
    "LO_WRITE",
    "LOWRITE",
    "LO_TRUNCATE",
    "LO_TRUNCATE64",
    "PG_PROMOTE",
    "PG_NOTIFY",
    "PG_STAT_FILE",
    "PG_LOG_BACKEND_MEMORY_CONTEXTS",
    "PG_START_BACKUP",
    "PG_STOP_BACKUP",
    "PG_IMPORT_SYSTEM_COLLATIONS",
    "PG_REPLICATION_SLOT_ADVANCE",
    "PG_LOGICAL_EMIT_MESSAGE",
    "PG_STAT_STATEMENTS_RESET",
    "PG_SWITCH_XLOG",
    "QUERY_TO_XML",
    "QUERY_TO_XMLSCHEMA",
    "QUERY_TO_XML_AND_XMLSCHEMA",
    "CURSOR_TO_XML",
    "LOAD_FILE",
};

inline constexpr std::array<std::string_view, 16> side_effect_prefixes = {
    "DBLINK",           "PG_ADVISORY_",
    "PG_TRY_ADVISORY_", "PG_STAT_RESET",
    "PG_LOGICAL_SLOT_", "PG_LS_",
    "PG_READ_FILE",     "PG_READ_BINARY_FILE",
    "PG_FILE_",         "PG_REPLICATION_ORIGIN_",
    "PG_CREATE_",       "PG_DROP_",
    "PG_COPY_",         "PG_BACKUP_",
    "PG_WAL_REPLAY_",   "PG_XLOG_REPLAY_",
};

} // namespace lanternix::engines
