/*
 * Feeds the text to Boost.JSON's event parser with a handler that stores keys and drops values, so
 * no JSON value is built. Each opening brace or bracket pushes a set of keys and each closing one
 * pops it, so the last set belongs to the innermost container. The depth has to be set before
 * parsing, and the recorded duplicate is read after it.
 */
#include "base/json_keys.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <set>
#include <vector>

namespace lanternix::base {

namespace json = boost::json;

namespace {

// Parser events reduced to what the check needs: the keys of each open object. An array is kept
// on the stack as an empty level that never receives keys, so its objects get levels of their own.
struct ObjectKeys {
  // basic_parser takes these limits from its handler and fails beyond them; the largest size_t
  // leaves them without effect.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  KeyDepth depth = KeyDepth::top;
  std::vector<std::set<std::string, std::less<>>> open;
  std::string key;
  std::optional<std::string> duplicate;

  // For {"a":{"b":1,"b":2}} the inner keys arrive with two levels open, so `top` passes over them
  // and `any` reports "b".
  bool counted() const { return depth == KeyDepth::any || open.size() == 1; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return open.emplace_back(), true; }
  bool on_object_end(std::size_t, json::error_code&) { return open.pop_back(), true; }
  bool on_array_begin(json::error_code&) { return open.emplace_back(), true; }
  bool on_array_end(std::size_t, json::error_code&) { return open.pop_back(), true; }
  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    key.append(part.data(), part.size());
    // A failed insert means this object already has the key; a later duplicate does not replace
    // the first one found.
    if (counted() && !open.back().insert(key).second && !duplicate) {
      duplicate = key;
    }
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

} // namespace

std::optional<std::string> duplicate_json_key(std::string_view text, KeyDepth depth) {
  json::basic_parser<ObjectKeys> parser{json::parse_options{}};
  parser.handler().depth = depth;
  json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  // A syntax error after a duplicate discards it, which is why the handler does not stop at the
  // first find.
  if (ec) {
    return std::nullopt;
  }
  return parser.handler().duplicate;
}

} // namespace lanternix::base
