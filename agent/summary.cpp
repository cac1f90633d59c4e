/*
 * Condenses the output of a finished tool call into a short text. `tool_output_value` first makes
 * one JSON value of the content, parsing text that looks like JSON; `tool_end_summary` then takes
 * the first source that applies: the output's own summary, an error text, a fixed word, or a count
 * chosen by `result_object_summary` from the keys present. Limits count UTF-8 characters rather
 * than bytes, and no state is kept between calls.
 */
#include "agent/summary.hpp"

#include "agent/lang.hpp"
#include "base/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <vector>

namespace lanternix::agent {

namespace json = boost::json;

namespace {

bool is_continuation(unsigned char c) {
  // UTF-8 bytes after the first of a character have the form 10xxxxxx: 0xA9 masks to 0x80 and is
  // one, while 0xC3 masks to 0xC0 and starts a character.
  return (c & 0xC0) == 0x80;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    n += is_continuation(c) ? 0 : 1;
  }
  return n;
}

// The byte length of the first `chars` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size()) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Stops at the first byte of the next character, not right after counting the last, so
      // trailing bytes stay in. For "aéb" and 2 characters the result is 3 bytes.
      if (seen == chars) {
        break;
      }
      ++seen;
    }
    ++i;
  }
  return i;
}

// Nullopt, unlike 0, lets the caller leave the part out; a real 0 is still shown.
std::optional<std::uint64_t> count_of(const json::object& object, std::string_view key) {
  auto* v = object.if_contains(key);
  if (!v) {
    return std::nullopt;
  }
  if (v->is_uint64()) {
    return v->get_uint64();
  }
  if (v->is_int64() && v->get_int64() >= 0) {
    return static_cast<std::uint64_t>(v->get_int64());
  }
  return std::nullopt;
}

// A key of another type is treated as missing, so the caller's chain of cases moves on.
const json::array* list_of(const json::object& object, std::string_view key) {
  auto* v = object.if_contains(key);
  return v ? v->if_array() : nullptr;
}

std::string counted(std::uint64_t n, std::string_view zh, std::string_view en) {
  return group_digits(n) + " " + pick(zh, en);
}

std::string first_line(std::string_view text) {
  // Without a line break `find` gives npos, and `substr` then takes the whole text.
  return std::string(text.substr(0, text.find('\n')));
}

std::string join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i ? std::string(with) : std::string()) + parts[i];
  }
  return out;
}

} // namespace

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three. For 12345 that is at i = 2,
    // giving "12,345"; the test on `i` keeps 123 from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  if (count_chars(text) <= max) {
    return std::string(text);
  }
  // Also keeps `max - 1` below from wrapping round.
  if (max == 0) {
    return {};
  }
  // One place is kept for the ellipsis: "abcdef" with a limit of 4 becomes "abc…".
  return std::string(text.substr(0, prefix_bytes(text, max - 1))) + "…";
}

json::value tool_output_value(const json::value* content) {
  std::string text;
  if (!content || content->is_null()) {
    // Missing or null content ends up as an empty string value, not as null.
    text.clear();
  } else if (content->is_bool() || content->is_number() || content->is_object()) {
    return *content;
  } else if (content->is_string()) {
    text = content->get_string();
  } else {
    bool first = true;
    for (const auto& item : content->get_array()) {
      auto* object = item.if_object();
      auto* part = object ? object->if_contains("text") : nullptr;
      // Parts without a string text are skipped and add no blank line.
      if (part && part->is_string()) {
        text += (first ? "" : "\n") + std::string(part->get_string());
        first = false;
      }
    }
  }
  const auto trimmed = base::trim(text);
  // Only objects and arrays are parsed, so an output of "42" or "true" stays a string. Trimming
  // serves this test and the parse; text that fails to parse is returned with its spaces.
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    boost::system::error_code ec;
    auto parsed = json::parse(trimmed, ec);
    if (!ec) {
      return parsed;
    }
  }
  return json::value(text);
}

std::string value_error_text(const json::value& value) {
  if (value.is_null()) {
    return pick("未知错误", "Unknown error");
  }
  if (value.is_string()) {
    return std::string(value.get_string());
  }
  // Looks from the most specific place outwards: `error.message`, `error` as a string, then
  // `message`. For {"error":{"code":5},"message":"m"} the first two find nothing and "m" is
  // returned; with none of them the whole value is shown as JSON.
  if (auto* object = value.if_object()) {
    if (auto* error = object->if_contains("error")) {
      if (auto* inner = error->if_object()) {
        if (auto* message = inner->if_contains("message"); message && message->is_string()) {
          return std::string(message->get_string());
        }
      }
      if (error->is_string()) {
        return std::string(error->get_string());
      }
    }
    if (auto* message = object->if_contains("message"); message && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  return json::serialize(value);
}

// Nullopt means that no known key was found, and the caller then falls back to the raw JSON. The
// order of the cases below matters, because one object can carry several of these keys.
std::optional<std::string> result_object_summary(const json::value& value) {
  auto* v = value.if_object();
  if (!v) {
    return std::nullopt;
  }
  if (auto* results = list_of(*v, "results"); results && !results->empty()) {
    // A batch is described by its last statement: three results, the last with 5 rows, give "3
    // statements · 5 rows". If the last has no summary, the outer object's own keys are tried.
    if (auto last = result_object_summary(results->back())) {
      if (results->size() == 1) {
        return last;
      }
      return std::to_string(results->size()) + " " + pick("条语句", "statements") + " · " + *last;
    }
  }
  struct Listing {
    std::string_view key, en, zh;
  };
  // The first key present wins, even with an empty list ("0 keys"). The texts stand here as
  // English then Chinese, the reverse of the order `counted` takes.
  static constexpr Listing listings[] = {
      {"environments", "environments", "个环境"}, {"connections", "connections", "个连接"},
      {"entries", "records", "条记录"},           {"keys", "keys", "个 key"},
      {"indices", "indices", "个索引"},
  };
  for (const auto& listing : listings) {
    if (auto* list = list_of(*v, listing.key)) {
      return counted(list->size(), listing.zh, listing.en);
    }
  }
  std::vector<std::string> parts;
  if (auto sample = count_of(*v, "sample")) {
    parts.push_back(english() ? group_digits(*sample) + " sampled"
                              : "抽样 " + group_digits(*sample) + " 条");
  }
  // Columns beside `rows` and without `kind` are skipped, so that two columns and three rows read
  // "3 rows"; in other cases the columns are counted.
  if (auto* columns = list_of(*v, "columns");
      columns && !(v->contains("rows") && !v->contains("kind"))) {
    parts.push_back(counted(columns->size(), "列", "columns"));
  }
  if (auto* fields = list_of(*v, "fields")) {
    parts.push_back(counted(fields->size(), "个字段", "fields"));
  }
  if (auto* indexes = list_of(*v, "indexes"); indexes && v->contains("kind")) {
    parts.push_back(counted(indexes->size(), "个索引", "indexes"));
    return join(parts, " · ");
  }
  // Once a part was found above, rows and the other lists are not counted.
  if (!parts.empty()) {
    return join(parts, " · ");
  }
  // An empty `rows` gives way to `docs` when that key exists: no rows and two docs read "2
  // documents". Only one of these lists is counted.
  if (auto* rows = list_of(*v, "rows"); rows && !(rows->empty() && v->contains("docs"))) {
    parts.push_back(counted(rows->size(), "行", "rows"));
  } else if (auto* docs = list_of(*v, "docs")) {
    parts.push_back(counted(docs->size(), "条", "documents"));
  } else if (auto* hits = list_of(*v, "hits")) {
    parts.push_back(counted(hits->size(), "条", "hits"));
  } else if (auto* values = list_of(*v, "values")) {
    parts.push_back(counted(values->size(), "个值", "values"));
  }
  // Added to the row count rather than replacing it, as in "0 rows · 3 rows affected".
  if (auto affected = count_of(*v, "affected")) {
    parts.push_back(english() ? group_digits(*affected) + " rows affected"
                              : "影响 " + group_digits(*affected) + " 行");
  }
  // These weaker hints are used only when nothing could be counted.
  if (parts.empty()) {
    if (auto* text = v->if_contains("text"); text && text->is_string()) {
      parts.push_back(truncate_chars(first_line(text->get_string()), 60));
    } else if (auto estimate = count_of(*v, "estimate")) {
      parts.push_back(english() ? "~" + group_digits(*estimate) + " rows"
                                : "预估 " + group_digits(*estimate) + " 行");
    } else if (auto count = count_of(*v, "count")) {
      parts.push_back(group_digits(*count));
    } else if (auto total = count_of(*v, "total")) {
      parts.push_back(group_digits(*total));
    } else {
      return std::nullopt;
    }
  }
  std::string out = join(parts, " · ");
  // Only summaries that get this far are marked; the listing and description cases have returned
  // already.
  if (auto* truncated = v->if_contains("truncated");
      truncated && truncated->is_bool() && truncated->get_bool()) {
    out += pick("（已截断）", " (truncated)");
  }
  return out;
}

std::string tool_end_summary(std::string_view name, const json::value& output, bool ok) {
  // Tried before `ok`, so a tool's own summary is shown even for a failed call. A blank one is
  // ignored.
  if (auto* object = output.if_object()) {
    if (auto* summary = object->if_contains("summary"); summary && summary->is_string()) {
      const auto trimmed = base::trim(summary->get_string());
      if (!trimmed.empty()) {
        return truncate_chars(trimmed, 120);
      }
    }
  }
  if (!ok) {
    // The limit of 160 applies to the error text alone, without the prefix.
    return pick("出错：", "Error: ") + truncate_chars(value_error_text(output), 160);
  }
  if (name == "propose_query") {
    return pick("已提议", "Proposed");
  }
  if (output.is_null()) {
    return pick("完成", "Done");
  }
  if (output.is_string()) {
    return truncate_chars(first_line(output.get_string()), 60);
  }
  if (auto* list = output.if_array()) {
    return counted(list->size(), "项", "items");
  }
  if (output.is_object()) {
    if (auto summary = result_object_summary(output)) {
      return *summary;
    }
  }
  // Reached by numbers, booleans and objects without a known key, shown as compact JSON.
  return truncate_chars(json::serialize(output), 60);
}

} // namespace lanternix::agent
