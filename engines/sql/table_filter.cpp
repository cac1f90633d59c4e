/*
 * Turns a table page request into quoted names and a WHERE clause. Each entry point first asks
 * `sql_flavour` whether the kind is PostgreSQL and hands its error back unchanged. The WHERE
 * builder walks the filters in order, lets `condition` make one predicate of each and joins the
 * results. The first literal that cannot be written, or an unknown operator, ends the build with
 * an error instead of a shorter clause.
 */
#include "engines/sql/table_filter.hpp"

#include "engines/literal.hpp"
#include "engines/sql/builders.hpp"
#include "engines/sql/chars.hpp"

namespace lanternix::engines {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty())
      out += separator;
    out += part;
  }
  return out;
}

// One filter's condition; nothing for an "in" list that comes out empty.
EngineResult<std::optional<std::string>> condition(EngineKind kind, bool is_postgres,
                                                   const TableFilter& filter) {
  const std::string col = quote_ident(is_postgres, filter.column);
  // PostgreSQL has no LIKE for numbers or dates, so the column is compared as text there. MySQL
  // converts the column by itself.
  const std::string text_col = is_postgres ? "CAST(" + col + " AS text)" : col;
  const auto compare = [&](const std::string& left,
                           std::string_view op) -> EngineResult<std::optional<std::string>> {
    auto literal = sql_quote_literal(kind, filter.value);
    if (!literal)
      return std::unexpected(literal.error());
    return left + " " + std::string(op) + " " + *literal;
  };
  const std::string& op = filter.op;
  if (op == "=" || op == "<" || op == ">" || op == "<=" || op == ">=")
    return compare(col, op);
  if (op == "!=")
    return compare(col, "<>");
  if (op == "like")
    return compare(text_col, "LIKE");
  if (op == "not_like")
    return compare(text_col, "NOT LIKE");
  if (op == "null")
    return col + " IS NULL";
  if (op == "not_null")
    return col + " IS NOT NULL";
  if (op == "in" || op == "not_in") {
    auto list = in_list_literals(kind, filter.value);
    if (!list)
      return std::unexpected(list.error());
    // `IN ()` is a syntax error on both servers, so an empty list drops the filter, for "not_in"
    // as well.
    if (list->empty())
      return std::optional<std::string>();
    const std::string items = joined(*list, ", ");
    if (op == "in")
      return col + " IN (" + items + ")";
    // For a NULL column `NOT IN` gives NULL, which WHERE treats as no match, so the second half
    // keeps those rows. The brackets hold the OR together once other conditions are joined with
    // AND.
    return "(" + col + " NOT IN (" + items + ") OR " + col + " IS NULL)";
  }
  if (op == "between") {
    auto low = sql_quote_literal(kind, filter.value);
    if (!low)
      return std::unexpected(low.error());
    auto high = sql_quote_literal(kind, filter.value2);
    if (!high)
      return std::unexpected(high.error());
    return col + " BETWEEN " + *low + " AND " + *high;
  }
  return std::unexpected(query_error("unknown filter operator " + op));
}

} // namespace

EngineResult<std::string> table_filter_value(EngineKind kind, std::string_view column) {
  const auto is_postgres = sql_flavour(kind);
  if (!is_postgres)
    return std::unexpected(is_postgres.error());
  return quote_ident(*is_postgres, column);
}

EngineResult<std::string> table_column_ref(const TablePageRequest& request) {
  const auto is_postgres = sql_flavour(request.kind);
  if (!is_postgres)
    return std::unexpected(is_postgres.error());
  if (*is_postgres && request.schema && !request.schema->empty()) {
    std::string_view table = request.table;
    // The table may arrive with its schema in front: schema `public` and table `public.orders`
    // give `"public"."orders"`, not `"public"."public.orders"`.
    const std::string prefix = *request.schema + ".";
    if (table.starts_with(prefix))
      table.remove_prefix(prefix.size());
    return quote_ident(true, *request.schema) + "." + quote_ident(true, table);
  }
  return quote_ident(*is_postgres, request.table);
}

EngineResult<std::string> table_filter_where(const TablePageRequest& request) {
  const auto is_postgres = sql_flavour(request.kind);
  if (!is_postgres)
    return std::unexpected(is_postgres.error());
  std::vector<std::string> conditions;
  for (const auto& filter : request.filters) {
    // Only this test trims the column; a name with spaces around it is quoted as it came.
    if (trim_white_space(filter.column).empty())
      continue;
    auto built = condition(request.kind, *is_postgres, filter);
    if (!built)
      return std::unexpected(built.error());
    if (*built)
      conditions.push_back(std::move(**built));
  }
  if (conditions.empty())
    return std::string();
  return "\nWHERE " + joined(conditions, "\n  AND ");
}

} // namespace lanternix::engines
