/*
 * Maps engine kinds to words and back by searching one table, so the two directions can't
 * disagree.
 */
#include "engines/kind.hpp"

#include <array>
#include <utility>

namespace lanternix::engines {

namespace {

constexpr std::array<std::pair<EngineKind, std::string_view>, 5> kind_words{{
    {EngineKind::Mysql, "mysql"},
    {EngineKind::Postgres, "postgres"},
    {EngineKind::Redis, "redis"},
    {EngineKind::Mongo, "mongo"},
    {EngineKind::Elastic, "elastic"},
}};

} // namespace

std::string_view engine_kind_text(EngineKind kind) {
  for (const auto& [k, word] : kind_words) {
    if (k == kind) {
      return word;
    }
  }
  // Reached only for a value outside the table; engine_kind_from_text does not accept this word
  // back.
  return "unknown";
}

std::optional<EngineKind> engine_kind_from_text(std::string_view text) {
  for (const auto& [k, word] : kind_words) {
    if (word == text) {
      return k;
    }
  }
  return std::nullopt;
}

} // namespace lanternix::engines
