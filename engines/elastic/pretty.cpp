// The indented JSON of statement texts, as JSON.stringify(value, null, 2) writes it.
#include "base/json_text.hpp"
#include "engines/elastic/browse.hpp"

namespace lanternix::engines {

namespace json = boost::json;

namespace {

void write_pretty(const json::value& value, std::size_t depth, std::string& out) {
  const auto indent = [&](std::size_t level) { out.append(level * 2, ' '); };
  if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& entry : value.as_object()) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      indent(depth + 1);
      out += base::to_json_text(json::string(entry.key()));
      out += ": ";
      write_pretty(entry.value(), depth + 1, out);
    }
    out += '\n';
    indent(depth);
    out += '}';
    return;
  }
  if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& element : value.as_array()) {
      if (!first) {
        out += ",\n";
      }
      first = false;
      indent(depth + 1);
      write_pretty(element, depth + 1, out);
    }
    out += '\n';
    indent(depth);
    out += ']';
    return;
  }
  out += base::to_json_text(value);
}

} // namespace

std::string es_pretty_json(const json::value& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}

} // namespace lanternix::engines
