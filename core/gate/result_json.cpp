/*
 * Shapes statement results as JSON in two sizes and counts what a run touched. The full form is
 * left to the engine serializers, either as values or written straight into text. The form for
 * tools is built from a result that is already JSON, through lookup helpers that answer null or
 * zero for absent and mistyped members, so its code needs few shape checks of its own. Written
 * rows are counted on the JSON form, read rows on the engine's structs.
 */
#include "core/gate/result_json.hpp"

#include "base/json_text.hpp"

#include <algorithm>
#include <boost/json/string.hpp>
#include <string_view>
#include <utility>

namespace lanternix::core {

namespace json = boost::json;

namespace {

constexpr std::size_t tool_text_chars = 8000;

// Absent keys answer a static null, so the reference stays valid after the call; a found member
// lives only as long as `object`.
const json::value& member(const json::value& object, std::string_view key) {
  static const json::value null;
  if (const auto* found = object.is_object() ? object.as_object().if_contains(key) : nullptr) {
    return *found;
  }
  return null;
}

const json::array* array_member(const json::value& object, std::string_view key) {
  return member(object, key).if_array();
}

std::size_t array_size(const json::value& object, std::string_view key) {
  const json::array* array = array_member(object, key);
  return array ? array->size() : 0;
}

bool flagged_truncated(const json::value& result) {
  const json::value& truncated = member(result, "truncated");
  return truncated.is_bool() && truncated.get_bool();
}

json::array first_of(const json::array& items, std::uint64_t cap) {
  // The minimum is taken in 64 bits before narrowing, so a huge cap cannot wrap: 5 items with cap
  // 3 keep 3, with cap 9 all 5.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(cap, items.size()));
  return json::array(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(kept));
}

// The first `limit` Unicode scalar values and "…", or the text whole when it is no longer.
std::string cut_text(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte & 0xC0) == 0x80) {
      continue; // a continuation byte belongs to the character before it
    }
    // Tested only where a character starts, so the cut never splits one, and a text of exactly
    // `limit` characters is returned whole.
    if (chars == limit) {
      return std::string(text.substr(0, at)) + "\u2026";
    }
    ++chars;
  }
  return std::string(text);
}

std::optional<std::uint64_t> whole_count(const json::value& value) {
  boost::system::error_code error;
  // Negative, fractional and non-numeric values set the error, while 3.0 converts exactly to 3.
  auto count = value.to_number<std::uint64_t>(error);
  if (error) {
    return std::nullopt;
  }
  return count;
}

} // namespace

json::object result_json(const engines::StatementResult& result) {
  return engines::statement_result_json(result);
}

json::object result_json(engines::StatementResult&& result) {
  return engines::statement_result_json(std::move(result));
}

std::string answer_text_with_results(const json::object& fields,
                                     const std::vector<engines::StatementResult>& results) {
  base::JsonTextWriter out(engines::statement_results_text_bytes(results) +
                           base::expected_json_length(fields));
  out.object(fields, [&](std::string_view key) {
    if (key != "results") {
      // False lets the writer print the field from `fields`; true below says that its value has
      // been written here.
      return false;
    }
    engines::write_statement_results_json(out, results);
    return true;
  });
  return std::move(out).finish();
}

json::object tool_result_json(const json::value& result, std::uint64_t cap) {
  json::object out;
  out["statement"] = member(result, "statement");
  out["elapsedMs"] = member(result, "elapsedMs");
  const bool truncated = flagged_truncated(result);
  const json::array* columns = array_member(result, "columns");
  if (columns && !columns->empty()) {
    json::array names;
    for (const json::value& column : *columns) {
      names.push_back(member(column, "name"));
    }
    out["columns"] = std::move(names);
    static const json::array no_rows;
    const json::array* rows = array_member(result, "rows");
    const json::array& all_rows = rows ? *rows : no_rows;
    json::array kept;
    for (const json::value& row : first_of(all_rows, cap)) {
      // A malformed row becomes an empty array instead of being dropped, so the rows after it keep
      // their positions.
      kept.push_back(row.is_array() ? row : json::array());
    }
    out["rows"] = std::move(kept);
    out["rowCount"] = all_rows.size();
    // Rows cut here and rows the engine already left out both set the flag: 100 rows with cap 50
    // give `rowCount` 100 and true.
    out["truncated"] = cap < all_rows.size() || truncated;
  }
  if (const json::array* docs = array_member(result, "docs")) {
    out["docs"] = first_of(*docs, cap);
    out["docCount"] = docs->size();
    out["truncated"] = cap < docs->size() || truncated;
  }
  if (const json::string* text = member(result, "text").if_string()) {
    out["text"] = cut_text(*text, tool_text_chars);
  }
  for (std::string_view key : {"affected", "total"}) {
    const json::value& count = member(result, key);
    // Zero is a real count and is passed on; null or an absent key is left out.
    if (!count.is_null()) {
      out[key] = count;
    }
  }
  return out;
}

json::array tool_results_json(const json::array& results, std::uint64_t cap) {
  json::array out;
  for (const json::value& result : results) {
    out.push_back(tool_result_json(result, cap));
  }
  return out;
}

std::uint64_t total_affected(const json::array& results) {
  std::uint64_t total = 0;
  for (const json::value& result : results) {
    // An `affected` of 0 adds 0. The rows or documents are counted only when there is no whole
    // number, so 2 returned rows without a count add 2.
    if (auto affected = whole_count(member(result, "affected"))) {
      total += *affected;
    } else {
      total += std::max(array_size(result, "rows"), array_size(result, "docs"));
    }
  }
  return total;
}

std::uint64_t total_rows(const std::vector<engines::StatementResult>& results) {
  std::uint64_t total = 0;
  for (const auto& result : results) {
    total += result.rows.empty() && result.docs ? result.docs->size() : result.rows.size();
  }
  return total;
}

} // namespace lanternix::core
