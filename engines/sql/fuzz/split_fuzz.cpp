// Fuzzes the statement splitter, the tokenizer and the classifier with arbitrary bytes under
// PostgreSQL, a MySQL-family server not known, MariaDB and MySQL: none may crash, every statement
// the splitter returns is non-empty and already trimmed, and every one of them is judged: a read
// without a reason, or a write with one.
#include "engines/sql/chars.hpp"
#include "engines/sql/classify.hpp"
#include "engines/sql/lexer.hpp"
#include "engines/sql/split.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the dialect so one corpus covers them all: an odd one PostgreSQL, as
  // before, an even one a MySQL-family server not known, MariaDB 10.11 or MySQL 8.0.
  using lanternix::engines::SqlDialect;
  using lanternix::engines::SqlFlavour;
  const SqlDialect mysql_family[] = {lanternix::engines::any_mysql_dialect,
                                     {SqlFlavour::Mariadb, 101106, true},
                                     {SqlFlavour::Mysql, 80036, false}};
  const SqlDialect dialect =
      (data[0] & 1) != 0 ? lanternix::engines::postgres_dialect : mysql_family[(data[0] >> 1) % 3];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const auto& statement : lanternix::engines::split_statements(text, dialect)) {
    if (statement.empty() || lanternix::engines::trim_white_space(statement) != statement) {
      std::abort();
    }
    const auto verdict = lanternix::engines::classify_sql(statement, dialect);
    if (verdict.keyword.empty() || verdict.write != verdict.reason.has_value()) {
      std::abort();
    }
  }
  (void)lanternix::engines::sql_tokens(text, dialect);
  return 0;
}
