/*
 * Builds a query of versioned comments, predicts its sum with the program's own lexer, and matches
 * the prediction against the server's answer to choose a dialect. Separately, `ReadingServer`
 * holds later connections to the version text seen first.
 */
#include "engines/sql/reading_probe.hpp"

#include "engines/sql/lexer.hpp"

#include <charconv>

namespace lanternix::engines {
namespace {

// Five digits, or six from 100000 on, as a versioned comment writes a version.
std::string version_digits(std::uint32_t version) {
  std::string digits = std::to_string(version);
  while (digits.size() < 5)
    digits.insert(digits.begin(), '0');
  return digits;
}

} // namespace

std::string reading_probe(const SqlDialect& dialect) {
  const std::string at = version_digits(dialect.version);
  const std::string above = version_digits(dialect.version + 1);
  // Each term is its own power of two, so a sum tells exactly which comments were read: 21 can
  // only be 1 + 4 + 16. The "at" and "above" pairs show whether the server's limit lies right at
  // the named version.
  return "SELECT 0 /*!00000 +1 */ /*M!00000 +2 */ /*!50700 +4 */ /*!" +
         version_digits(galera_check_version) + " +8 */ /*!" + at + " +16 */ /*!" + above +
         " +32 */ /*M!" + at + " +64 */ /*M!" + above + " +128 */ AS reading";
}

std::int64_t reading_probe_sum(const std::string& probe, const SqlDialect& reading) {
  const auto code = sql_code_lexemes(probe, reading);
  std::int64_t sum = 0;
  // Counts only numbers that follow a plus, so the leading 0 is passed over. `i + 1 < code.size()`
  // also keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (!is_symbol(code[i], '+') || code[i + 1].kind != LexKind::Number)
      continue;
    std::int64_t term = 0;
    const std::string& text = code[i + 1].text;
    std::from_chars(text.data(), text.data() + text.size(), term);
    sum += term;
  }
  return sum;
}

SqlDialect checked_dialect(const SqlDialect& banner, std::optional<std::int64_t> answer) {
  if (!banner.known() || !answer)
    return any_mysql_dialect;
  // Rebuilt from the banner, so it must match the text the server answered; `reading_probe` has to
  // give the same text for the same dialect.
  const std::string probe = reading_probe(banner);
  SqlDialect galera = banner;
  galera.galera = true;
  // The banner comes first and wins when both readings give the same sum. The Galera copy is tried
  // for MariaDB only.
  for (const SqlDialect& reading : {banner, galera}) {
    if (reading.flavour == SqlFlavour::Mariadb || !reading.galera) {
      if (reading_probe_sum(probe, reading) == *answer)
        return reading;
    }
  }
  return any_mysql_dialect;
}

// The first text is kept for the object's lifetime and a refused one never replaces it, so each
// later mismatch is refused too. The comparison is exact: "8.0.35" after "8.0.34" is refused.
std::optional<std::string> ReadingServer::judge(std::string_view server_info) {
  std::lock_guard lock(mutex_);
  if (!first_) {
    first_ = std::string(server_info);
    return std::nullopt;
  }
  if (*first_ == server_info)
    return std::nullopt;
  return "the server now reports version " + std::string(server_info) + ", not " + *first_ +
         " as when this connection opened, and may read texts otherwise: reconnect";
}

} // namespace lanternix::engines
