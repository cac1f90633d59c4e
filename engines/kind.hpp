// The five engine kinds and their saved-connection words.
//
// A kind is stored as one byte and as the word a saved connection names it by; every engine
// operation dispatches on it. Turning a word back into a kind is the caller's check of a saved
// or requested connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lanternix::engines {

enum class EngineKind : std::uint8_t {
  Mysql = 0,    // MySQL and MariaDB
  Postgres = 1, // PostgreSQL
  Redis = 2,    // Redis and Valkey
  Mongo = 3,    // MongoDB
  Elastic = 4,  // Elasticsearch and OpenSearch
};

// "mysql", "postgres", "redis", "mongo" or "elastic".
std::string_view engine_kind_text(EngineKind kind);

// The kind a word names (exact, lower case), or nothing for any other word.
std::optional<EngineKind> engine_kind_from_text(std::string_view text);

} // namespace lanternix::engines
