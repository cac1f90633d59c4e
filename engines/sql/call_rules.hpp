// Which functions a read statement may call: the allow-list of the read paths, as data.
//
// A read path asks the server what a statement calls (call_check.hpp) and holds every name it
// answers against this table. PostgreSQL: a function installed with the server (an object id
// below 16384, the first one a database's own objects get) in its own schemas (pg_catalog,
// information_schema) that no extension owns, marked immutable or stable by the server or named
// in `pg_reading_volatile_builtins`, and not among the functions with effects of classify.hpp
// nor `pg_effect_builtins`. Everything else (a volatile built-in that acts, any function of an
// extension or of the database's own schemas) makes the statement a write. MySQL and MariaDB
// have no catalogue of their built-ins: a call there must name one of
// `mysql_reading_builtins`, or be one of the words their grammar writes with a bracket
// (`mysql_bracket_words`); a stored function, qualified or not, is never on the list.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lanternix::engines {

// PostgreSQL

// Volatile built-ins that only read or compute: clocks and random numbers, the waits (a sleeping
// read holds no more than a slow one, for no longer than the run's time-out), the size and
// statistics functions the screens and the agent use, and the set-returning functions behind
// the server's own reporting views (pg_locks, pg_stat_*, pg_prepared_xacts, pg_sequences, ...).
inline constexpr auto pg_reading_volatile_builtins = std::to_array<std::string_view>({
    "random",
    "clock_timestamp",
    "timeofday",
    "pg_sleep",
    "pg_sleep_for",
    "pg_sleep_until",
    "gen_random_uuid",
    "current_query",
    "pg_database_size",
    "pg_relation_size",
    "pg_table_size",
    "pg_indexes_size",
    "pg_total_relation_size",
    "pg_tablespace_size",
    "pg_is_in_recovery",
    "pg_current_wal_lsn",
    "pg_current_wal_flush_lsn",
    "pg_current_wal_insert_lsn",
    "pg_last_wal_receive_lsn",
    "pg_last_wal_replay_lsn",
    "pg_last_xact_replay_timestamp",
    "pg_is_wal_replay_paused",
    "pg_get_wal_replay_pause_state",
    "pg_lock_status",
    "pg_blocking_pids",
    "pg_safe_snapshot_blocking_pids",
    "pg_partition_tree",
    "pg_partition_ancestors",
    "pg_sequence_last_value",
    "pg_prepared_xact",
    "pg_notification_queue_usage",
    "pg_jit_available",
    "pg_xact_commit_timestamp",
    "pg_xact_commit_timestamp_origin",
    "pg_last_committed_xact",
    "pg_xact_status",
    "txid_status",
    "pg_get_backend_memory_contexts",
    "pg_get_shmem_allocations",
    "pg_get_multixact_members",
    "pg_show_all_file_settings",
    "pg_hba_file_rules",
    "pg_ident_file_mappings",
    "pg_show_replication_origin_status",
    "pg_stat_get_recovery_prefetch",
    "pg_stat_have_stats",
    "pg_stat_get_xact_numscans",
    "pg_stat_get_xact_tuples_returned",
    "pg_stat_get_xact_tuples_fetched",
    "pg_stat_get_xact_tuples_inserted",
    "pg_stat_get_xact_tuples_updated",
    "pg_stat_get_xact_tuples_deleted",
    "pg_stat_get_xact_tuples_hot_updated",
    "pg_stat_get_xact_blocks_fetched",
    "pg_stat_get_xact_blocks_hit",
});

// Built-ins that run more than their arguments say, whatever the server marks them: text-search
// statistics and rewriting run a query given as text (one overload of ts_rewrite is immutable;
// the name is judged whole), the XML exports read every relation they are given or find in a
// schema or database, views and the functions in them included, and the current transaction id
// functions assign one. The side-effect names and prefixes of classify.hpp count as well.
inline constexpr auto pg_effect_builtins = std::to_array<std::string_view>({
    "ts_stat",
    "ts_rewrite",
    "table_to_xml",
    "table_to_xmlschema",
    "table_to_xml_and_xmlschema",
    "schema_to_xml",
    "schema_to_xmlschema",
    "schema_to_xml_and_xmlschema",
    "database_to_xml",
    "database_to_xmlschema",
    "database_to_xml_and_xmlschema",
    "txid_current",
    "pg_current_xact_id",
});

// The SQL condition "the function `p` (a pg_proc row under that alias) is on the allow-list",
// for the catalogue queries of the check.
std::string pg_allowed_function_sql();

// MySQL and MariaDB

// Built-in functions that only read or compute, upper-case. Not on it, among others: GET_LOCK,
// RELEASE_LOCK, RELEASE_ALL_LOCKS, SLEEP, BENCHMARK, LOAD_FILE, MASTER_POS_WAIT,
// MASTER_GTID_WAIT, SOURCE_POS_WAIT, NEXTVAL, SETVAL, LASTVAL, LAST_INSERT_ID (with an argument
// it sets the session's value), NAME_CONST, UUID_SHORT (it advances a counter of the server's).
bool mysql_reading_builtin(std::string_view upper_name);

// Words the grammar writes before a bracket that are not calls: clauses, operators, types of a
// CAST, index hints, table and window syntax.
bool mysql_bracket_word(std::string_view upper_name);

} // namespace lanternix::engines
