// Request targets of the Elasticsearch stand-in: paths split into decoded segments and
// parameters, index patterns, and the update scripts it understands.
#include "base/text.hpp"
#include "testing/peers/elastic/standin_state.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>

namespace lanternix::testing::es_standin {

// Splits first and decodes afterwards, so an encoded slash stays inside its segment.
// "/logs//_search?q=a%20b&pretty" gives the segments "logs" and "_search", and the parameters q =
// "a b" and pretty = "".
Target parse_target(std::string_view target) {
  Target parsed;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  std::size_t pos = 0;
  // After the last segment `pos` becomes one more than the path's size, which ends the loop.
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    if (slash > pos) {
      parsed.segments.push_back(base::url_decode(path.substr(pos, slash - pos)));
    }
    pos = slash + 1;
  }
  if (question == std::string_view::npos) {
    return parsed;
  }
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // A repeated parameter keeps its last value.
    parsed.params[base::url_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : base::url_decode(pair.substr(eq + 1));
    query = amp == query.size() ? std::string_view() : query.substr(amp + 1);
  }
  return parsed;
}

// Matches the whole name by recursion. A "*" tries every remaining suffix, the empty one included:
// "log*" matches "log" and "logs", but not "blog".
bool glob(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) {
    return name.empty();
  }
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (glob(pattern.substr(1), name.substr(skip))) {
        return true;
      }
    }
    return false;
  }
  return !name.empty() && pattern.front() == name.front() &&
         glob(pattern.substr(1), name.substr(1));
}

// "ctx._source.f = value" and "ctx._source.remove('f')" statements, ";" between them.
void apply_script(std::string_view script, json::object& source) {
  constexpr std::string_view prefix = "ctx._source.";
  std::size_t pos = 0;
  while (pos < script.size()) {
    const std::size_t end = std::min(script.find(';', pos), script.size());
    std::string statement(script.substr(pos, end - pos));
    pos = end + 1;
    // A blank statement is erased entirely here and then skipped, as it lacks the prefix.
    statement.erase(0, statement.find_first_not_of(" \t\n"));
    if (!statement.starts_with(prefix)) {
      continue;
    }
    statement.erase(0, prefix.size());
    if (statement.starts_with("remove(")) {
      // 7 is the length of "remove(". For "remove('age')" the bracket is at 12, so 5 characters
      // are taken, and without their quotes they name the field age.
      std::string field = statement.substr(7, statement.find(')') - 7);
      std::erase(field, '\'');
      std::erase(field, '"');
      source.erase(field);
      continue;
    }
    const std::size_t eq = statement.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    std::string field = statement.substr(0, eq);
    std::string value = statement.substr(eq + 1);
    field.erase(field.find_last_not_of(" \t") + 1);
    // Makes a quoted script value such as 'new' readable as a JSON string. A value that still does
    // not parse leaves the field unchanged.
    std::replace(value.begin(), value.end(), '\'', '"');
    boost::system::error_code error;
    json::value parsed = json::parse(value, error);
    if (!error) {
      source[field] = std::move(parsed);
    }
  }
}

} // namespace lanternix::testing::es_standin
