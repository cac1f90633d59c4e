/*
 * Reads JSON text into record structs and writes them back as JSON text. A read passes through
 * parse_strict, then through the record's read_value overload, which hands its field names and
 * slots to read_fields; from there Fields::get picks the read_value overload for each slot's type,
 * so nested lists and records take the same route. The first failure ends the read, and its
 * message goes unchanged to the caller. Field names are spelled out once for reading and once for
 * writing, so a renamed field must be changed in both places.
 */
#include "speech-kit/records.hpp"

#include "base/json_keys.hpp"
#include "base/json_text.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace lanternix::speech {

namespace json = boost::json;

namespace {

// ---- typed reading ----

std::string describe(const json::value& value) {
  // Names the JSON kind and, for scalars other than null, the value too: 5 gives "integer `5`",
  // while a list is only "sequence".
  switch (value.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return fmt::format("boolean `{}`", value.get_bool());
  case json::kind::int64:
    return fmt::format("integer `{}`", value.get_int64());
  case json::kind::uint64:
    return fmt::format("integer `{}`", value.get_uint64());
  case json::kind::double_:
    return fmt::format("floating point `{}`", value.get_double());
  case json::kind::string:
    return fmt::format("string {}", base::to_json_text(value));
  case json::kind::array:
    return "sequence";
  case json::kind::object:
    return "map";
  }
  return "value";
}

std::string invalid(const json::value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

using Read = std::expected<void, std::string>;

Read read_value(const json::value& value, std::string& out) {
  if (!value.is_string()) {
    return std::unexpected(invalid(value, "a string"));
  }
  out = std::string(value.get_string());
  return {};
}

Read read_value(const json::value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  auto read = read_value(value, text);
  // With a wrong type the slot ends up holding an empty string, so only the returned error tells
  // that nothing was read; read_text then drops the whole record.
  out = std::move(text);
  return read;
}

// Boost.JSON stores a parsed whole number as int64 when it fits and as uint64 only above that, so
// both kinds are taken. For a u32, 4294967295 passes, 4294967296 and -1 are an "invalid value",
// and 1.5 or a string is an "invalid type".
template <typename Unsigned> Read read_unsigned(const json::value& value, Unsigned& out) {
  constexpr std::string_view name = sizeof(Unsigned) == 8 ? "u64" : "u32";
  if (value.is_uint64() && value.get_uint64() <= std::numeric_limits<Unsigned>::max()) {
    out = static_cast<Unsigned>(value.get_uint64());
    return {};
  }
  // The sign is checked before the cast, since -1 cast to 64 unsigned bits would be the largest
  // u64 and pass the range test.
  if (value.is_int64() && value.get_int64() >= 0 &&
      static_cast<std::uint64_t>(value.get_int64()) <= std::numeric_limits<Unsigned>::max()) {
    out = static_cast<Unsigned>(value.get_int64());
    return {};
  }
  if (value.is_int64() || value.is_uint64()) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(value), name));
  }
  return std::unexpected(invalid(value, name));
}

Read read_value(const json::value& value, std::uint64_t& out) {
  return read_unsigned(value, out);
}
Read read_value(const json::value& value, std::uint32_t& out) {
  return read_unsigned(value, out);
}

// Declared here because Fields::get passes lists to it, and defined further down because it calls
// the overload of each record type. A new record type's overload belongs above that definition.
template <typename T> Read read_value(const json::value& value, std::vector<T>& out);

// One record's fields, from an object or from an array of its values in order.
class Fields {
public:
  // Holds only a reference and views, so the value, the record name and the array of names must
  // outlive it; the readers below keep their names in static arrays.
  Fields(const json::value& value, std::string_view record, std::span<const std::string_view> names)
      : value_(value), record_(record), names_(names) {}

  // The shape check: an object, or an array with every value.
  Read open() const {
    // Extra values at the end of an array are ignored, as are unknown keys of an object. An array
    // needs a value even for an optional field: six values for a Part give "invalid length 6,
    // expected struct Part with 7 elements".
    if (value_.is_array() && value_.get_array().size() < names_.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         value_.get_array().size(), record_, names_.size()));
    }
    if (!value_.is_object() && !value_.is_array()) {
      return std::unexpected(invalid(value_, record_));
    }
    return {};
  }

  template <typename T> Read get(std::size_t index, T& out, bool required = true) const {
    const json::value* found = nullptr;
    if (value_.is_array()) {
      // There is no range check here: open must have passed first, which makes an array at least
      // as long as the names.
      found = &value_.get_array()[index];
    } else {
      found = value_.get_object().if_contains(names_[index]);
    }
    if (found == nullptr) {
      if (required) {
        return std::unexpected(fmt::format("missing field `{}`", names_[index]));
      }
      // An absent optional field leaves the slot as it was.
      return {};
    }
    return read_value(*found, out);
  }

private:
  const json::value& value_;
  std::string_view record_;
  std::span<const std::string_view> names_;
};

// Reads each field in order and stops at the first failure.
template <typename... Slots> Read read_fields(const Fields& fields, Slots&... slots) {
  if (auto shape = fields.open(); !shape) {
    return shape;
  }
  Read result;
  std::size_t index = 0;
  // The fold runs in argument order and the index moves on with each slot, so the slots must be
  // passed in the order of the names.
  auto one = [&](auto& slot) {
    if (result) {
      result = fields.get(index, slot);
    }
    ++index;
  };
  (one(slots), ...);
  return result;
}

Read read_value(const json::value& value, Part& out) {
  static constexpr std::string_view names[] = {"name",   "offset",        "size", "sha256",
                                               "packed", "packed_sha256", "set"};
  Fields fields(value, "struct Part", names);
  if (auto read = read_fields(fields, out.name, out.offset, out.size, out.sha256, out.packed,
                              out.packed_sha256);
      !read) {
    return read;
  }
  // Position 6 is read apart because this key may be missing, while read_fields treats its slots
  // as required. It relies on the shape check read_fields has already made.
  return fields.get(6, out.set, false);
}

Read read_value(const json::value& value, SetFile& out) {
  static constexpr std::string_view names[] = {"path", "size", "sha256", "parts"};
  return read_fields(Fields(value, "struct SetFile", names), out.path, out.size, out.sha256,
                     out.parts);
}

Read read_value(const json::value& value, ModelLicense& out) {
  static constexpr std::string_view names[] = {"covers", "model", "license", "source"};
  return read_fields(Fields(value, "struct ModelLicense", names), out.covers, out.model,
                     out.license, out.source);
}

Read read_value(const json::value& value, Manifest& out) {
  static constexpr std::string_view names[] = {"set",    "created", "size",
                                               "packed", "files",   "licenses"};
  return read_fields(Fields(value, "struct Manifest", names), out.set, out.created, out.size,
                     out.packed, out.files, out.licenses);
}

Read read_value(const json::value& value, Seen& out) {
  static constexpr std::string_view names[] = {"path", "size", "mtime_ns"};
  return read_fields(Fields(value, "struct Seen", names), out.path, out.size, out.mtime_ns);
}

Read read_value(const json::value& value, Verified& out) {
  static constexpr std::string_view names[] = {"set", "files"};
  return read_fields(Fields(value, "struct Verified", names), out.set, out.files);
}

Read read_value(const json::value& value, PartialState& out) {
  static constexpr std::string_view names[] = {"set", "done", "reused"};
  Fields fields(value, "struct PartialState", names);
  if (auto read = read_fields(fields, out.set, out.done); !read) {
    return read;
  }
  // The key may be missing, and the list then stays as it was; partial_state_text writes it even
  // when the list is empty.
  return fields.get(2, out.reused, false);
}

Read read_value(const json::value& value, Progress& out) {
  static constexpr std::string_view names[] = {"set", "done", "total", "pid"};
  return read_fields(Fields(value, "struct Progress", names), out.set, out.done, out.total,
                     out.pid);
}

template <typename T> Read read_value(const json::value& value, std::vector<T>& out) {
  if (!value.is_array()) {
    return std::unexpected(invalid(value, "a sequence"));
  }
  out.clear();
  for (const auto& item : value.get_array()) {
    // Each item is read into a fresh T, so an absent optional field cannot keep the value of the
    // item before it. Items read before a failure stay in the list, and the caller has to go by
    // the error.
    T one;
    if (auto read = read_value(item, one); !read) {
      return read;
    }
    out.push_back(std::move(one));
  }
  return {};
}

template <typename Record> std::expected<Record, std::string> read_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  Record record;
  if (auto read = read_value(*value, record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

json::array texts_json(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& text : texts) {
    out.emplace_back(text);
  }
  return out;
}

void write_pretty(const json::value& value, std::string& out, std::size_t depth) {
  // Two spaces per level: at depth 1 the members are indented by four and the closing bracket by
  // two. Empty objects and arrays take the last branch, as scalars do.
  const std::string inner((depth + 1) * 2, ' ');
  const std::string outer(depth * 2, ' ');
  if (value.is_object() && !value.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : value.get_object()) {
      // The separator goes before every member but the first, so none follows the last.
      out += first ? "" : ",\n";
      first = false;
      out += inner + base::to_json_text(json::string(member.key())) + ": ";
      write_pretty(member.value(), out, depth + 1);
    }
    out += "\n" + outer + "}";
  } else if (value.is_array() && !value.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : value.get_array()) {
      out += first ? "" : ",\n";
      first = false;
      out += inner;
      write_pretty(item, out, depth + 1);
    }
    out += "\n" + outer + "]";
  } else {
    out += base::to_json_text(value);
  }
}

} // namespace

std::expected<json::value, std::string> parse_strict(std::string_view text) {
  boost::system::error_code error;
  json::value value = json::parse(json::string_view(text.data(), text.size()), error);
  if (error) {
    return std::unexpected(error.message());
  }
  // Boost.JSON's parser accepts a repeated key without an error, so repeats are looked for in the
  // text itself, at any depth. Coming after the parse, the scan gets only text that parsed.
  if (auto repeated = base::duplicate_json_key(text, base::KeyDepth::any)) {
    return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  }
  return value;
}

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  return read_text<Manifest>(text);
}
std::expected<Verified, std::string> read_verified(std::string_view text) {
  return read_text<Verified>(text);
}
std::expected<PartialState, std::string> read_partial_state(std::string_view text) {
  return read_text<PartialState>(text);
}
std::expected<Progress, std::string> read_progress(std::string_view text) {
  return read_text<Progress>(text);
}

json::value manifest_json(const Manifest& manifest) {
  json::array files;
  for (const auto& file : manifest.files) {
    json::array parts;
    for (const auto& part : file.parts) {
      json::object one{{"name", part.name},     {"offset", part.offset},
                       {"size", part.size},     {"sha256", part.sha256},
                       {"packed", part.packed}, {"packed_sha256", part.packed_sha256}};
      // Written only when it has a value, so the key is left out rather than set to null; the
      // reader accepts both in an object.
      if (part.set) {
        one["set"] = *part.set;
      }
      parts.push_back(std::move(one));
    }
    files.push_back(json::object{{"path", file.path},
                                 {"size", file.size},
                                 {"sha256", file.sha256},
                                 {"parts", std::move(parts)}});
  }
  json::array licenses;
  for (const auto& license : manifest.licenses) {
    licenses.push_back(json::object{{"covers", license.covers},
                                    {"model", license.model},
                                    {"license", license.license},
                                    {"source", license.source}});
  }
  // Boost.JSON objects keep the order of insertion, so the members are printed in the order given
  // here.
  return json::object{{"set", manifest.set},       {"created", manifest.created},
                      {"size", manifest.size},     {"packed", manifest.packed},
                      {"files", std::move(files)}, {"licenses", std::move(licenses)}};
}

std::string manifest_text(const Manifest& manifest) {
  return pretty_json(manifest_json(manifest)) + "\n";
}

// Each digest must be 64 characters from 0-9 and a-f; upper-case letters fail. Reading a manifest
// checks only that they are strings, so their form is tested here. A manifest without files
// passes, and a file without parts needs only its own digest.
bool carries_digests(const Manifest& manifest) {
  const auto digest = [](const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  return std::all_of(manifest.files.begin(), manifest.files.end(), [&](const SetFile& file) {
    return digest(file.sha256) &&
           std::all_of(file.parts.begin(), file.parts.end(), [&](const Part& part) {
             return digest(part.sha256) && digest(part.packed_sha256);
           });
  });
}

std::string verified_text(const Verified& verified) {
  json::array files;
  for (const auto& seen : verified.files) {
    files.push_back(
        json::object{{"path", seen.path}, {"size", seen.size}, {"mtime_ns", seen.mtime_ns}});
  }
  // Indented like the manifest, but without the newline that manifest_text adds at the end.
  return pretty_json(json::object{{"set", verified.set}, {"files", std::move(files)}});
}

std::string partial_state_text(const PartialState& state) {
  return base::to_json_text(json::object{
      {"set", state.set}, {"done", texts_json(state.done)}, {"reused", texts_json(state.reused)}});
}

std::string progress_text(const Progress& progress) {
  return base::to_json_text(json::object{{"set", progress.set},
                                         {"done", progress.done},
                                         {"total", progress.total},
                                         {"pid", progress.pid}});
}

std::string pretty_json(const json::value& value) {
  std::string out;
  write_pretty(value, out, 0);
  return out;
}

} // namespace lanternix::speech
