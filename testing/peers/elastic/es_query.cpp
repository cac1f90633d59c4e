// Query evaluation, dynamic mapping and sorting of the Elasticsearch stand-in: enough of the
// server's semantics for the queries the engine and its tests send, over documents in memory.
#include "testing/peers/elastic/standin_state.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cmath>
#include <functional>

namespace lanternix::testing::es_standin {

namespace {

// Answers null both for a missing key and for a value that is not an object, so callers can probe
// a query or mapping without checking its shape first. The pointer goes into `value` and lives no
// longer than it.
const json::value* member(const json::value& value, std::string_view key) {
  return value.is_object() ? value.as_object().if_contains(key) : nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
    // above 127 take where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Lower-case words of letters and digits, as the standard analyzer makes them.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    // Bytes with the high bit set count as word characters, which keeps multi-byte UTF-8 letters
    // in one piece. Other punctuation splits, so "Err_42 ok" gives "err", "42", "ok".
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected in it.
      word.clear();
    }
  }
  // The last word has no separator after it to push it out.
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

// Reads a JSON number, or a string that is a number as a whole, so that "12" and 12 can be
// compared. Callers decide whether two strings may be treated as numbers.
std::optional<double> number_of(const json::value& value) {
  if (value.is_number()) {
    return value.to_number<double>();
  }
  if (value.is_string()) {
    const std::string text(value.get_string());
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use. Requiring it to reach the end turns down
    // "12ms", and the empty test is needed because "" would pass that check with 0.
    if (!text.empty() && end == text.c_str() + text.size()) {
      return parsed;
    }
  }
  return std::nullopt;
}

// Strings come back without quotes and anything else as its JSON text, so 404 becomes "404" and
// true becomes "true".
std::string text_of(const json::value& value) {
  if (value.is_string()) {
    return std::string(value.get_string());
  }
  return json::serialize(value);
}

// The scalar values at a field (an array gives each element).
std::vector<json::value> values_at(const json::object& source, std::string_view field,
                                   const FieldMap& types) {
  json::value found = field_value(source, field, types);
  // A missing field and a stored null both give no values, so the term, phrase and range checks
  // that loop over this list can't match them.
  if (found.is_null()) {
    return {};
  }
  if (found.is_array()) {
    return std::vector<json::value>(found.as_array().begin(), found.as_array().end());
  }
  return {found};
}

// An unmapped field is not a text field here; phrase_matches looks it up in the map separately for
// that reason.
bool is_text_field(std::string_view field, const FieldMap& types) {
  const auto found = types.find(std::string(field));
  return found != types.end() && (found->second == "text" || found->second == "match_only_text");
}

bool equal_values(const json::value& stored, const json::value& wanted) {
  const auto a = number_of(stored);
  const auto b = number_of(wanted);
  // At least one side must be a real JSON number before numbers are compared. Stored 5 equals a
  // wanted "5.0", but stored "5" does not, because two strings are compared character by
  // character.
  if (a && b && (stored.is_number() || wanted.is_number())) {
    return *a == *b;
  }
  if (stored.is_bool() && wanted.is_string()) {
    return (stored.get_bool() ? "true" : "false") == wanted.get_string();
  }
  return text_of(stored) == text_of(wanted);
}

bool contains_phrase(const std::vector<std::string>& words,
                     const std::vector<std::string>& phrase) {
  // std::search answers the beginning for an empty phrase, which equals the end when there are no
  // words either; without this check that case would count as a mismatch.
  if (phrase.empty()) {
    return true;
  }
  return std::search(words.begin(), words.end(), phrase.begin(), phrase.end()) != words.end();
}

// {field: value} or {field: {key: value}}: the field and the value under `key`.
std::pair<std::string, json::value> field_and_value(const json::value& body, std::string_view key) {
  // Only the first member of the body is looked at. In the long form a missing `key` gives null,
  // which callers must be ready for.
  if (!body.is_object() || body.as_object().empty()) {
    throw QueryError("query malformed, no field");
  }
  const auto& entry = *body.as_object().begin();
  if (entry.value().is_object()) {
    const auto* inner = member(entry.value(), key);
    return {std::string(entry.key()), inner != nullptr ? *inner : json::value(nullptr)};
  }
  return {std::string(entry.key()), entry.value()};
}

// One matching element of an array field is enough. The wanted value of a text field is compared
// with the stored words as it stands, neither split nor lower-cased: against a stored "Disk full",
// "disk" matches while "Disk" and "disk full" do not.
bool term_matches(const json::object& source, const std::string& field, const json::value& wanted,
                  const FieldMap& types) {
  for (const auto& value : values_at(source, field, types)) {
    if (is_text_field(field, types)) {
      const auto words = tokens(text_of(value));
      if (std::find(words.begin(), words.end(), text_of(wanted)) != words.end()) {
        return true;
      }
    } else if (equal_values(value, wanted)) {
      return true;
    }
  }
  return false;
}

// The phrase has to lie within one element of an array field; words of neighbouring elements are
// never joined.
bool phrase_matches(const json::object& source, const std::string& field, const std::string& text,
                    const FieldMap& types) {
  for (const auto& value : values_at(source, field, types)) {
    // A mapped field that is not text, such as a keyword, must equal the whole phrase, case
    // included. A field without a mapping is split into words like text.
    if (!is_text_field(field, types) && types.contains(field)) {
      if (text_of(value) == text) {
        return true;
      }
    } else if (contains_phrase(tokens(text_of(value)), tokens(text))) {
      return true;
    }
  }
  return false;
}

// Needs `bounds` to be an object, which `matches` checks before calling. One single value must
// meet all the bounds: for [1, 9] with gt 3 and lt 6, 1 fails the first and 9 the second, so the
// document does not match.
bool range_matches(const json::object& source, const std::string& field, const json::value& bounds,
                   const FieldMap& types) {
  for (const auto& value : values_at(source, field, types)) {
    bool inside = true;
    for (const auto& [op, limit] : bounds.as_object()) {
      const int order = compare_values(value, limit);
      // Each test names the orders that break its bound: a value of 5 gives order 0 against 5,
      // which breaks "gt" but not "gte". Other keys in the bounds have no effect.
      if ((op == "gt" && order <= 0) || (op == "gte" && order < 0) || (op == "lt" && order >= 0) ||
          (op == "lte" && order > 0)) {
        inside = false;
      }
    }
    if (inside) {
      return true;
    }
  }
  return false;
}

// Lets a clause be written as one object or as an array of them, with an absent one giving an
// empty list. The pointers go into the query, which must outlive the result.
std::vector<const json::value*> clauses(const json::value* list) {
  std::vector<const json::value*> out;
  if (list == nullptr) {
    return out;
  }
  if (list->is_array()) {
    for (const auto& element : list->as_array()) {
      out.push_back(&element);
    }
  } else {
    out.push_back(list);
  }
  return out;
}

// Walks arrays and objects to any depth and stops at the first string that passes. Numbers,
// booleans and null never pass; query_word_matches compares those as text when a field is named.
bool any_string_field(const json::value& value, const std::function<bool(std::string_view)>& test) {
  if (value.is_string()) {
    return test(value.get_string());
  }
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(),
                       [&](const json::value& element) { return any_string_field(element, test); });
  }
  if (value.is_object()) {
    return std::any_of(value.as_object().begin(), value.as_object().end(),
                       [&](const auto& entry) { return any_string_field(entry.value(), test); });
  }
  return false;
}

// One word of a query_string: a phrase in quotes, a prefix ending in "*", "field:value", or a
// plain word.
bool query_word_matches(const json::object& source, std::string word, const FieldMap& types) {
  std::optional<std::string> field;
  // The first colon separates the field, unless the word opens with a quote: host:"web 1" names
  // the field host, while "a:b" in quotes remains a phrase.
  if (const auto colon = word.find(':'); colon != std::string::npos && !word.starts_with('"')) {
    field = word.substr(0, colon);
    word = word.substr(colon + 1);
  }
  // The length test keeps a lone quote mark, which both starts and ends with a quote, from being
  // cut as a phrase.
  const bool phrase = word.size() >= 2 && word.starts_with('"') && word.ends_with('"');
  const bool prefix = !phrase && word.ends_with('*');
  if (phrase) {
    word = word.substr(1, word.size() - 2);
  } else if (prefix) {
    word.pop_back();
  }
  const auto wanted = tokens(word);
  const auto test = [&](std::string_view text) {
    const auto words = tokens(text);
    if (prefix) {
      // A prefix is lower-cased but not split, then held against each stored word, so Err* finds
      // "errors".
      const std::string start = lower(word);
      return std::any_of(words.begin(), words.end(),
                         [&](const std::string& w) { return w.starts_with(start); });
    }
    // A plain word goes through the same split as the stored text, so web-1 looks for "web"
    // directly followed by "1".
    return contains_phrase(words, wanted);
  };
  if (field) {
    const json::value value = field_value(source, *field, types);
    // The second test serves values that are not strings: status:404 matches a stored number 404
    // through its text.
    return any_string_field(value, test) || (!value.is_null() && text_of(value) == word);
  }
  // Without a field name, the strings of the whole document are searched, nested ones included.
  return any_string_field(json::value(source), test);
}

// Splits the query into words, then judges each with query_word_matches. Under "and" the first
// positive word that misses decides; otherwise one hit is enough. An excluded word that hits
// rejects the document under either operator.
bool query_string_matches(const json::object& source, const json::value& body,
                          const FieldMap& types) {
  const auto* query = member(body, "query");
  if (query == nullptr || !query->is_string()) {
    throw QueryError("[query_string] requires a query");
  }
  const auto* op = member(body, "default_operator");
  const bool all = op != nullptr && op->is_string() && lower(op->get_string()) == "and";
  std::vector<std::string> words;
  std::string current;
  bool quoted = false;
  for (const char c : std::string_view(query->get_string())) {
    if (c == '"') {
      quoted = !quoted;
    }
    // Spaces inside quotes do not split, and the quotes stay in the word because
    // query_word_matches recognises a phrase by them. So host:"web 1" -debug gives two words.
    if (c == ' ' && !quoted) {
      if (!current.empty()) {
        words.push_back(std::move(current));
        current.clear();
      }
      continue;
    }
    current += c;
  }
  if (!current.empty()) {
    words.push_back(std::move(current));
  }
  bool any_positive = false;
  bool matched_any = false;
  for (auto& word : words) {
    // A leading minus excludes; a minus on its own is taken as an ordinary word.
    if (word.starts_with('-') && word.size() > 1) {
      if (query_word_matches(source, word.substr(1), types)) {
        return false;
      }
      continue;
    }
    any_positive = true;
    const bool hit = query_word_matches(source, word, types);
    if (all && !hit) {
      return false;
    }
    matched_any = matched_any || hit;
  }
  // A query that is empty or holds only exclusions matches whatever was not excluded. Under "and",
  // getting this far means that no positive word missed.
  return !any_positive || all || matched_any;
}

// Flattens nested properties into dotted paths. A text field host.name with a sub-field raw gives
// host as "object", host.name as "text" and host.name.raw as "keyword" unless raw states its own
// type. field_value relies on "object" to tell a container from the parent of a multi-field.
void add_fields(const json::object& properties, const std::string& prefix, FieldMap& types) {
  for (const auto& [name, definition] : properties) {
    const std::string path = prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
    const auto* type = member(definition, "type");
    const auto* nested = member(definition, "properties");
    types[path] = type != nullptr && type->is_string() ? std::string(type->get_string())
                                                       : std::string("object");
    if (nested != nullptr && nested->is_object()) {
      add_fields(nested->as_object(), path, types);
    }
    if (const auto* fields = member(definition, "fields"); fields && fields->is_object()) {
      for (const auto& [sub, subdef] : fields->as_object()) {
        const auto* subtype = member(subdef, "type");
        types[path + "." + std::string(sub)] = subtype != nullptr && subtype->is_string()
                                                   ? std::string(subtype->get_string())
                                                   : std::string("keyword");
      }
    }
  }
}

// Expects a sample that is neither null nor an object, since grow_properties deals with those
// first. Whole numbers, signed or unsigned, fall through to "long".
json::object dynamic_definition(const json::value& value) {
  if (value.is_string()) {
    return json::object{{"type", "text"},
                        {"fields", json::object{{"keyword", json::object{{"type", "keyword"},
                                                                         {"ignore_above", 256}}}}}};
  }
  if (value.is_bool()) {
    return json::object{{"type", "boolean"}};
  }
  if (value.is_double()) {
    return json::object{{"type", "float"}};
  }
  return json::object{{"type", "long"}};
}

// Adds definitions for fields not yet mapped and recurses into objects. An array is judged by its
// first element alone.
void grow_properties(json::object& properties, const json::object& source) {
  for (const auto& [name, value] : source) {
    const json::value* sample = &value;
    if (value.is_array()) {
      if (value.as_array().empty()) {
        continue;
      }
      sample = &value.as_array().front();
    }
    // This must come before `properties[name]`, which inserts the key: a null says nothing about
    // the type, so the field stays unmapped until a real value arrives.
    if (sample->is_null()) {
      continue;
    }
    json::value& slot = properties[name];
    if (sample->is_object()) {
      if (!slot.is_object()) {
        slot = json::object{{"properties", json::object{}}};
      }
      json::value& nested = slot.as_object()["properties"];
      if (!nested.is_object()) {
        nested = json::object{};
      }
      // The first type wins: a field mapped as "long" stays so when a later document holds a
      // string there.
      grow_properties(nested.as_object(), sample->as_object());
    } else if (!slot.is_object()) {
      slot = dynamic_definition(*sample);
    }
  }
}

} // namespace

// A linear scan by id, null when there is none. The pointer goes to the stored source, so changes
// through it change the document.
json::object* Index::find(std::string_view id) {
  for (auto& [doc_id, source] : docs) {
    if (doc_id == id) {
      return &source;
    }
  }
  return nullptr;
}

// Builds a new map from the mapping at the time of the call; one made before grow_mapping does not
// show the fields added since.
FieldMap field_types(const json::object& mappings) {
  FieldMap types;
  if (const auto* properties = mappings.if_contains("properties");
      properties && properties->is_object()) {
    add_fields(properties->as_object(), "", types);
  }
  return types;
}

// Makes sure that "properties" is an object before growing it, so an empty mapping is a valid
// start.
void grow_mapping(json::object& mappings, const json::object& source) {
  json::value& properties = mappings["properties"];
  if (!properties.is_object()) {
    properties = json::object{};
  }
  grow_properties(properties.as_object(), source);
}

// Tries the path as a literal key first, then walks it segment by segment. A missing field and a
// stored null both come back as null, and "exists" and values_at treat them alike.
json::value field_value(const json::object& source, std::string_view path, const FieldMap& types) {
  std::string_view wanted = path;
  const auto dot = wanted.rfind('.');
  if (!source.contains(wanted) && dot != std::string_view::npos) {
    const std::string parent(wanted.substr(0, dot));
    const auto type = types.find(std::string(wanted));
    // With title mapped as "text" and title.keyword as "keyword", a request for title.keyword
    // reads title. For host.name the parent is "object", so the path is left whole for the walk.
    if (type != types.end() && types.contains(parent) && types.at(parent) != "object") {
      wanted = wanted.substr(0, dot); // a multi-field reads its parent's value
    }
  }
  if (const auto* direct = source.if_contains(wanted)) {
    return *direct;
  }
  const json::value* at = nullptr;
  const json::object* object = &source;
  std::size_t pos = 0;
  while (object != nullptr && pos <= wanted.size()) {
    // The min turns "no more dots" into the end of the path. For "a.b" the first round takes "a"
    // and moves to position 2, the second takes "b" and ends at 3, the path's length.
    const std::size_t next = std::min(wanted.find('.', pos), wanted.size());
    at = object->if_contains(wanted.substr(pos, next - pos));
    if (at == nullptr) {
      return nullptr;
    }
    pos = next + 1;
    // Only objects can be entered, so a path leading through an array or a scalar ends the loop
    // and gives null. The final segment is returned just below, before the loop condition sees the
    // cleared pointer.
    object = at->is_object() ? &at->as_object() : nullptr;
    if (next == wanted.size()) {
      return *at;
    }
  }
  return nullptr;
}

// Evaluates one query clause against one document, calling itself for the parts of a "bool". Each
// clause must be an object with exactly one key, its kind; malformed or unknown clauses throw
// QueryError instead of counting as a mismatch.
bool matches(const json::value& query, const json::object& source, const std::string& id,
             const FieldMap& types) {
  if (!query.is_object() || query.as_object().size() != 1) {
    throw QueryError("[_na] query malformed, must start with start_object");
  }
  const auto& [kind, body] = *query.as_object().begin();
  if (kind == "match_all") {
    return true;
  }
  if (kind == "match_none") {
    return false;
  }
  if (kind == "term") {
    auto [field, value] = field_and_value(body, "value");
    return term_matches(source, field, value, types);
  }
  if (kind == "terms") {
    // The empty key is there because "terms" has no long form: the array stands directly under the
    // field, and an object in its place normally yields null and fails the check below.
    auto [field, values] = field_and_value(body, "");
    if (!values.is_array()) {
      throw QueryError("[terms] query requires an array of values");
    }
    return std::any_of(values.as_array().begin(), values.as_array().end(),
                       [&](const json::value& v) { return term_matches(source, field, v, types); });
  }
  if (kind == "match_phrase") {
    auto [field, value] = field_and_value(body, "query");
    return phrase_matches(source, field, text_of(value), types);
  }
  if (kind == "match") {
    auto [field, value] = field_and_value(body, "query");
    const auto wanted = tokens(text_of(value));
    // One word found is enough. The phrase check adds fields without a mapping, where term_matches
    // compares whole values and would miss "disk" in "Disk full".
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& word) {
      return term_matches(source, field, json::value(word), types) ||
             phrase_matches(source, field, word, types);
    });
  }
  if (kind == "range") {
    // range_matches calls as_object on the bounds, so their shape has to be settled here.
    if (!body.is_object() || body.as_object().empty() ||
        !body.as_object().begin()->value().is_object()) {
      throw QueryError("[range] query malformed, no start_object after query name");
    }
    const auto& entry = *body.as_object().begin();
    return range_matches(source, std::string(entry.key()), entry.value(), types);
  }
  if (kind == "exists") {
    const auto* field = member(body, "field");
    if (field == nullptr || !field->is_string()) {
      throw QueryError("[exists] must be provided with a [field]");
    }
    return !field_value(source, field->get_string(), types).is_null();
  }
  if (kind == "ids") {
    const auto* values = member(body, "values");
    return values != nullptr && values->is_array() &&
           std::any_of(values->as_array().begin(), values->as_array().end(),
                       [&](const json::value& v) { return v.is_string() && v.get_string() == id; });
  }
  if (kind == "query_string") {
    return query_string_matches(source, body, types);
  }
  if (kind == "bool") {
    const auto all = [&](std::string_view key) {
      for (const auto* clause : clauses(member(body, key))) {
        if (!matches(*clause, source, id, types)) {
          return false;
        }
      }
      return true;
    };
    if (!all("must") || !all("filter")) {
      return false;
    }
    for (const auto* clause : clauses(member(body, "must_not"))) {
      if (matches(*clause, source, id, types)) {
        return false;
      }
    }
    const auto should = clauses(member(body, "should"));
    // "should" decides only when there is no "must" and no "filter" clause; beside either it is
    // optional and, with no scores here, ignored. "must_not" does not count: with only "must_not"
    // and "should", one "should" clause still has to match.
    const bool scored =
        !clauses(member(body, "must")).empty() || !clauses(member(body, "filter")).empty();
    if (should.empty() || scored) {
      return true;
    }
    return std::any_of(should.begin(), should.end(), [&](const json::value* clause) {
      return matches(*clause, source, id, types);
    });
  }
  throw QueryError("unknown query [" + std::string(kind) + "]");
}

// Accepts a field name, an object or an array of both, and keeps the order in which they are
// written, the first key being the first listed. Sorting on a text field throws, as the server
// does.
std::vector<SortKey> sort_keys(const json::value& sort, const FieldMap& types,
                               std::string_view index) {
  std::vector<SortKey> keys;
  const auto add = [&](std::string field, std::string_view order) {
    if (field != "_score" && field != "_doc" && is_text_field(field, types)) {
      throw QueryError("Fielddata is disabled on [" + field + "] in [" + std::string(index) +
                       "]. Text fields are not optimised for operations that require per-document "
                       "field data like aggregations and sorting, so these operations are disabled "
                       "by default. Please use a keyword field instead.");
    }
    // Without an order, _score sorts from high to low and other fields from low to high. This is
    // worked out before the next line moves `field` away.
    const bool descending = order.empty() ? field == "_score" : order == "desc";
    keys.push_back(SortKey{std::move(field), descending});
  };
  for (const auto* entry : clauses(&sort)) {
    if (entry->is_string()) {
      add(std::string(entry->get_string()), "");
    } else if (entry->is_object()) {
      for (const auto& [field, how] : entry->as_object()) {
        // Takes both {"ts": "desc"} and {"ts": {"order": "desc"}}; anything else falls back to the
        // default order.
        const json::value* order = how.is_string() ? &how : member(how, "order");
        add(std::string(field),
            order != nullptr && order->is_string() ? std::string_view(order->get_string()) : "");
      }
    }
  }
  return keys;
}

// Gives -1, 0 or 1, and serves the bounds in range_matches too. Null ranks above every other value
// and equal to another null.
int compare_values(const json::value& a, const json::value& b) {
  if (a.is_null() || b.is_null()) {
    return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
  }
  const auto x = number_of(a);
  const auto y = number_of(b);
  // Two numeric strings are compared as numbers, so "10" comes after "9". If either side is not a
  // number, both are compared as text, which puts dates like 2024-01-02 in time order as long as
  // they share one format.
  if (x && y) {
    return *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  const std::string s = text_of(a);
  const std::string t = text_of(b);
  return s.compare(t) < 0 ? -1 : (s == t ? 0 : 1);
}

} // namespace lanternix::testing::es_standin
