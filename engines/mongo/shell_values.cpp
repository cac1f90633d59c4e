/*
 * Turns a parsed shell value tree into typed BSON. Text enters through parse_relaxed, and
 * relaxed_to_bson then visits each node, calling itself again for array items and for the fields
 * of plain objects. Constructor calls are resolved by name in call_value, while an object is first
 * tried as an Extended JSON wrapper and becomes a document only if it is none. Both routes share
 * the same helpers for bytes, ids, dates, decimals and regular expressions. Values are moved out
 * of the tree as they are converted, and an error travels up unchanged through every level.
 */
#include "engines/mongo/shell_values.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "engines/number_text.hpp"
#include "engines/sql/chars.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <openssl/rand.h>

namespace lanternix::engines {

namespace {

using Args = std::vector<RelaxedValue>;

EngineError fail(std::string text) {
  return parse_error(std::move(text));
}

// Pairs of hex digits, either case.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = base::hex_digit_value(text[i]);
    const int low = base::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// An optional "+", then hex digits worth at most 0xFF.
std::optional<std::uint8_t> hex_byte(std::string_view text) {
  // "+04", "4" and "004" all give 4.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    const int digit = base::hex_digit_value(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<unsigned>(digit);
    // Tested after every digit, so a long text cannot overflow value: "100" reaches 256 and is
    // refused, whereas leading zeros do no harm.
    if (value > 0xFF) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint8_t>(value);
}

EngineResult<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  // White space is trimmed from both ends only; what may stand inside is up to base64_decode.
  auto decoded = base::base64_decode(trim_white_space(text));
  if (!decoded) {
    return std::unexpected(fail("invalid base64"));
  }
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

// Dashes and braces are dropped wherever they stand, so only the 32 hex digits and their order
// count. The 4 is the BSON subtype for UUIDs.
std::optional<BsonBinary> uuid_binary(std::string_view text) {
  std::string hex;
  for (const char c : text) {
    if (c != '-' && c != '{' && c != '}') {
      hex += c;
    }
  }
  auto bytes = hex_bytes(hex);
  if (!bytes || bytes->size() != 16) {
    return std::nullopt;
  }
  return BsonBinary{4, std::move(*bytes)};
}

BsonBinary random_uuid() {
  std::vector<std::uint8_t> bytes(16);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. A byte 6 of 0xAB turns into 0x4B, and a byte 8 of 0xFF into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return BsonBinary{4, std::move(bytes)};
}

std::optional<BsonObjectId> object_id(std::string_view text) {
  // The length test comes first so that exactly 12 bytes reach the copy below, which does no
  // bounds check of its own.
  auto bytes = text.size() == 24 ? hex_bytes(text) : std::nullopt;
  if (!bytes) {
    return std::nullopt;
  }
  BsonObjectId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

BsonObjectId new_object_id() {
  bson_oid_t oid;
  // A null context makes libbson use its default one.
  bson_oid_init(&oid, nullptr);
  BsonObjectId id;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), id.bytes.begin());
  return id;
}

// Flags sorted by code point, each once.
std::string sorted_flags(std::string flags) {
  // std::unique drops only neighbouring repeats, so the sort has to come first: "mim" becomes
  // "imm" and then "im".
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  return flags;
}

// Regex literals, RegExp() and $regularExpression all end here, so the NUL check and the flag
// order are the same for the three.
EngineResult<BsonValue> regex_value(std::string pattern, std::string flags) {
  if (pattern.find('\0') != std::string::npos || flags.find('\0') != std::string::npos) {
    return std::unexpected(fail("a regular expression cannot contain a NUL character"));
  }
  return BsonRegex{std::move(pattern), sorted_flags(std::move(flags))};
}

std::optional<BsonDecimal128> decimal(std::string_view text) {
  BsonDecimal128 dec;
  // A string_view need not end in a NUL, so the C function gets an owned copy along with its
  // length.
  const std::string owned(text);
  if (!bson_decimal128_from_string_w_len(owned.c_str(), static_cast<int>(owned.size()),
                                         &dec.value)) {
    return std::nullopt;
  }
  return dec;
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Cuts towards zero, so 1.9 gives 1 and -1.9 gives -1. NaN gives 0 and values out of range stop at
// the nearest limit, because casting them directly would be undefined behaviour.
std::int64_t truncated_millis(double x) {
  if (std::isnan(x)) {
    return 0;
  }
  // The literal rounds to 2^63 as a double, one more than the largest int64, hence >= and not >.
  if (x >= 9223372036854775807.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (x <= -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(x);
}

// The argument rules of the constructors

EngineResult<std::string> string_arg(const Args& args, std::size_t k, std::string_view name) {
  const auto missing = [&] {
    return std::unexpected(fail(std::string(name) + "() expects a string argument"));
  };
  if (k >= args.size()) {
    return missing();
  }
  const auto& arg = args[k];
  if (const auto* n = arg.get<std::int64_t>()) {
    return std::to_string(*n);
  }
  if (const auto* x = arg.get<double>()) {
    return plain_double_text(*x);
  }
  if (const auto* s = arg.get<std::string>()) {
    return *s;
  }
  return missing();
}

// Takes an integer, a double that saturating_i64 can convert, or a string holding an integer with
// optional white space around it. A string that is no integer is quoted in its own error; the
// other failures share the general one.
EngineResult<std::int64_t> integer_arg(const Args& args, std::size_t k, std::string_view name) {
  const auto missing = [&] {
    return std::unexpected(fail(std::string(name) + "() expects an integer argument"));
  };
  if (k >= args.size()) {
    return missing();
  }
  const auto& arg = args[k];
  if (const auto* n = arg.get<std::int64_t>()) {
    return *n;
  }
  if (const auto* x = arg.get<double>()) {
    if (auto n = saturating_i64(*x)) {
      return *n;
    }
    return missing();
  }
  if (const auto* s = arg.get<std::string>()) {
    if (auto n = parse_i64_text(trim_white_space(*s))) {
      return *n;
    }
    return std::unexpected(fail(std::string(name) + "(): not an integer: " + *s));
  }
  return missing();
}

// A null pointer or a value that is not an integer counts as 0. Larger or negative numbers keep
// their low 32 bits: 4294967297 gives 1 and -1 gives 4294967295.
std::uint32_t low_32(const RelaxedValue* value) {
  const auto* n = value == nullptr ? nullptr : value->get<std::int64_t>();
  return n == nullptr ? 0 : static_cast<std::uint32_t>(*n);
}

// With a repeated key the first entry wins. The pointer leads into the object and is valid only
// while that object lives unchanged; null means the key is absent.
const RelaxedValue* entry(const RelaxedObject& object, std::string_view key) {
  for (const auto& [name, value] : object.entries) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

// Null both for an absent key and for a value that is not a string; callers cannot tell the two
// apart.
const std::string* entry_string(const RelaxedObject& object, std::string_view key) {
  const auto* value = entry(object, key);
  return value == nullptr ? nullptr : value->get<std::string>();
}

// Converts a constructor call by comparing its name, with case, to the known ones. Arguments
// beyond those a constructor reads are ignored. Since args holds unconverted nodes, a nested call
// such as Date(NumberLong(1)) matches none of the accepted types and is an error.
EngineResult<BsonValue> call_value(RelaxedCall call) {
  const std::string& name = call.name;
  const Args& args = call.args;
  if (name == "Date" || name == "ISODate") {
    // Without an argument the result is the current time.
    if (args.empty()) {
      return BsonDateTime{now_millis()};
    }
    // A number is taken as milliseconds since the epoch; only a string goes through the date
    // patterns.
    if (const auto* n = args[0].get<std::int64_t>()) {
      return BsonDateTime{*n};
    }
    if (const auto* x = args[0].get<double>()) {
      return BsonDateTime{truncated_millis(*x)};
    }
    if (const auto* s = args[0].get<std::string>()) {
      auto ms = parse_shell_date(*s);
      if (!ms) {
        return std::unexpected(ms.error());
      }
      return BsonDateTime{*ms};
    }
    return std::unexpected(fail(name + "() expects a date string or milliseconds"));
  }
  if (name == "NumberLong" || name == "Long") {
    auto n = integer_arg(args, 0, name);
    if (!n) {
      return std::unexpected(n.error());
    }
    // Stays 64-bit even for small numbers, unlike a bare 5, which relaxed_to_bson stores as
    // 32-bit.
    return int64_value(*n);
  }
  if (name == "NumberInt" || name == "Int32") {
    auto n = integer_arg(args, 0, name);
    if (!n) {
      return std::unexpected(n.error());
    }
    // Checked before the cast, which would otherwise wrap: 2147483648 is refused instead of
    // turning into -2147483648.
    if (*n < std::numeric_limits<std::int32_t>::min() ||
        *n > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(fail(name + "(" + std::to_string(*n) + ") out of range"));
    }
    return int32_value(static_cast<std::int32_t>(*n));
  }
  if (name == "Double") {
    if (!args.empty()) {
      if (const auto* n = args[0].get<std::int64_t>()) {
        // The cast keeps a whole number such as Double(5) a double; a bare 5 would become a 32-bit
        // integer. Integers beyond 2^53 may be rounded.
        return static_cast<double>(*n);
      }
      if (const auto* x = args[0].get<double>()) {
        return *x;
      }
      if (const auto* s = args[0].get<std::string>()) {
        if (auto x = parse_float_text(trim_white_space(*s))) {
          return *x;
        }
        return std::unexpected(fail("Double(" + *s + ")"));
      }
    }
    return std::unexpected(fail("Double() expects a number"));
  }
  if (name == "UUID") {
    if (args.empty()) {
      return random_uuid();
    }
    auto text = string_arg(args, 0, name);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (auto uuid = uuid_binary(*text)) {
      return std::move(*uuid);
    }
    return std::unexpected(fail("invalid UUID " + *text));
  }
  if (name == "ObjectId" || name == "ObjectID") {
    if (args.empty()) {
      return new_object_id();
    }
    auto text = string_arg(args, 0, name);
    if (!text) {
      return std::unexpected(text.error());
    }
    // Surrounding white space is allowed here, while the $oid wrapper passes its text on untrimmed
    // and refuses it.
    if (auto id = object_id(trim_white_space(*text))) {
      return *id;
    }
    return std::unexpected(fail("invalid ObjectId " + *text));
  }
  if (name == "BinData" || name == "HexData") {
    // Both constructors take the subtype first and the data second, and differ only in how the
    // data text is decoded.
    auto subtype = integer_arg(args, 0, name);
    if (!subtype) {
      return std::unexpected(subtype.error());
    }
    auto text = string_arg(args, 1, name);
    if (!text) {
      return std::unexpected(text.error());
    }
    // Only the low byte of the subtype is kept: 260 gives 4 and -1 gives 255.
    const auto low = static_cast<std::uint8_t>(*subtype & 0xFF);
    if (name == "BinData") {
      auto bytes = base64_bytes(*text);
      if (!bytes) {
        return std::unexpected(bytes.error());
      }
      return BsonBinary{low, std::move(*bytes)};
    }
    auto bytes = hex_bytes(trim_white_space(*text));
    if (!bytes) {
      return std::unexpected(fail("invalid hex"));
    }
    return BsonBinary{low, std::move(*bytes)};
  }
  if (name == "Timestamp") {
    if (!args.empty()) {
      // Timestamp({t: 1, i: 2}) is the same as Timestamp(1, 2), and a field that is absent or not
      // an integer counts as 0.
      if (const auto* object = args[0].get<RelaxedObject>()) {
        return BsonTimestamp{low_32(entry(*object, "t")), low_32(entry(*object, "i"))};
      }
    }
    // A part that is absent or unreadable becomes 0 without an error, so Timestamp() is the zero
    // timestamp.
    const auto part = [&](std::size_t k) {
      auto n = integer_arg(args, k, name);
      return n ? static_cast<std::uint32_t>(*n) : 0u;
    };
    return BsonTimestamp{part(0), part(1)};
  }
  if (name == "NumberDecimal" || name == "Decimal128") {
    auto text = string_arg(args, 0, name);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (auto dec = decimal(trim_white_space(*text))) {
      return *dec;
    }
    return std::unexpected(fail("invalid decimal " + *text));
  }
  if (name == "RegExp") {
    auto pattern = string_arg(args, 0, name);
    if (!pattern) {
      return std::unexpected(pattern.error());
    }
    std::string options;
    // The flags are optional, but when given they must pass string_arg.
    if (args.size() > 1) {
      auto given = string_arg(args, 1, name);
      if (!given) {
        return std::unexpected(given.error());
      }
      options = std::move(*given);
    }
    return regex_value(std::move(*pattern), std::move(options));
  }
  if (name == "MinKey") {
    return BsonMinKey{};
  }
  if (name == "MaxKey") {
    return BsonMaxKey{};
  }
  return std::unexpected(fail("unknown function " + name + "()"));
}

// A wrapper object's value, none when the object is no wrapper.
EngineResult<std::optional<BsonValue>> wrapper_value(const RelaxedObject& object) {
  using Found = std::optional<BsonValue>;
  if (object.entries.size() == 2) {
    const auto& [k0, v0] = object.entries[0];
    const auto& [k1, v1] = object.entries[1];
    const auto* data = v0.get<std::string>();
    const auto* type = v1.get<std::string>();
    // The two-key binary form counts only in this order; with $type first, the size test below
    // makes it a plain document. $type is hex text, so "80" means subtype 128.
    if (k0 == "$binary" && k1 == "$type" && data != nullptr && type != nullptr) {
      auto subtype = hex_byte(*type);
      if (!subtype) {
        return std::unexpected(fail("bad $type"));
      }
      auto bytes = base64_bytes(*data);
      if (!bytes) {
        return std::unexpected(bytes.error());
      }
      return Found(BsonBinary{*subtype, std::move(*bytes)});
    }
  }
  // Every form from here on has exactly one key, so one additional field turns a wrapper into an
  // ordinary document.
  if (object.entries.size() != 1) {
    return Found();
  }
  const auto& [key, value] = object.entries[0];
  // At most one of these three is set, as they ask for different types of the same value; they
  // point into object.
  const auto* text = value.get<std::string>();
  const auto* integer = value.get<std::int64_t>();
  const auto* inner = value.get<RelaxedObject>();
  if (key == "$oid" && text != nullptr) {
    if (auto id = object_id(*text)) {
      return Found(*id);
    }
    return std::unexpected(fail("invalid $oid " + *text));
  }
  if (key == "$date") {
    if (integer != nullptr) {
      return Found(BsonDateTime{*integer});
    }
    if (text != nullptr) {
      auto ms = parse_shell_date(*text);
      if (!ms) {
        return std::unexpected(ms.error());
      }
      return Found(BsonDateTime{*ms});
    }
    // The canonical form {$date: {$numberLong: "0"}}, with the number as a string. Any other inner
    // object leaves $date an ordinary field.
    if (inner != nullptr && inner->entries.size() == 1 &&
        inner->entries[0].first == "$numberLong") {
      if (const auto* digits = inner->entries[0].second.get<std::string>()) {
        if (auto ms = parse_i64_text(*digits)) {
          return Found(BsonDateTime{*ms});
        }
        return std::unexpected(fail("bad $date"));
      }
    }
    return Found();
  }
  if (key == "$uuid" && text != nullptr) {
    if (auto uuid = uuid_binary(*text)) {
      return Found(std::move(*uuid));
    }
    return std::unexpected(fail("invalid UUID " + *text));
  }
  if (key == "$code" && text != nullptr) {
    return Found(BsonCode{*text});
  }
  if (key == "$symbol" && text != nullptr) {
    return Found(BsonSymbol{*text});
  }
  if (key == "$binary" && inner != nullptr) {
    const auto* data = entry_string(*inner, "base64");
    const auto* subtype_text = entry_string(*inner, "subType");
    // Without both strings this is not a wrapper, so the object stays a document instead of
    // failing.
    if (data == nullptr || subtype_text == nullptr) {
      return Found();
    }
    auto subtype = hex_byte(*subtype_text);
    if (!subtype) {
      return std::unexpected(fail("bad subType"));
    }
    auto bytes = base64_bytes(*data);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    return Found(BsonBinary{*subtype, std::move(*bytes)});
  }
  // Only the integer 1 marks the wrapper; {$minKey: 2} remains a document.
  if ((key == "$minKey" || key == "$maxKey") && integer != nullptr && *integer == 1) {
    return key == "$minKey" ? Found(BsonMinKey{}) : Found(BsonMaxKey{});
  }
  if (key == "$numberInt" && text != nullptr) {
    auto n = parse_i64_text(*text);
    // The missing result is tested first, since the comparisons dereference it.
    if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
        *n > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(fail("bad $numberInt " + *text));
    }
    return Found(int32_value(static_cast<std::int32_t>(*n)));
  }
  if (key == "$timestamp" && inner != nullptr) {
    return Found(BsonTimestamp{low_32(entry(*inner, "t")), low_32(entry(*inner, "i"))});
  }
  // This is the way to get a real BSON undefined: a bare undefined in the text becomes null in
  // relaxed_to_bson.
  if (key == "$undefined" && value.get<bool>() != nullptr && *value.get<bool>()) {
    return Found(BsonUndefined{});
  }
  if (key == "$numberLong" && text != nullptr) {
    if (auto n = parse_i64_text(*text)) {
      return Found(int64_value(*n));
    }
    return std::unexpected(fail("bad $numberLong " + *text));
  }
  if (key == "$numberDouble" && text != nullptr) {
    // These three spellings are matched exactly, ahead of the general number parser.
    if (*text == "NaN") {
      return Found(std::numeric_limits<double>::quiet_NaN());
    }
    if (*text == "Infinity" || *text == "-Infinity") {
      const double inf = std::numeric_limits<double>::infinity();
      return Found(*text == "Infinity" ? inf : -inf);
    }
    if (auto x = parse_float_text(*text)) {
      return Found(*x);
    }
    return std::unexpected(fail("bad $numberDouble " + *text));
  }
  if (key == "$numberDecimal" && text != nullptr) {
    if (auto dec = decimal(*text)) {
      return Found(*dec);
    }
    return std::unexpected(fail("bad $numberDecimal " + *text));
  }
  if (key == "$regularExpression" && inner != nullptr) {
    const auto* pattern = entry_string(*inner, "pattern");
    const auto* options = entry_string(*inner, "options");
    // An absent pattern or options field counts as empty, as does one that is not a string.
    auto regex =
        regex_value(pattern == nullptr ? "" : *pattern, options == nullptr ? "" : *options);
    if (!regex) {
      return std::unexpected(regex.error());
    }
    return Found(std::move(*regex));
  }
  return Found();
}

// Wrapper detection must run before the loop, because it reads the same entries that the loop
// moves away.
EngineResult<BsonValue> object_value(RelaxedObject object) {
  auto wrapped = wrapper_value(object);
  if (!wrapped) {
    return std::unexpected(wrapped.error());
  }
  if (*wrapped) {
    return std::move(**wrapped);
  }
  BsonDoc doc;
  for (auto& [key, value] : object.entries) {
    if (key.find('\0') != std::string::npos) {
      return std::unexpected(fail("a key cannot contain a NUL character"));
    }
    // Nested objects come back through object_value, so wrappers are recognised at every depth.
    // The first failing field drops the document built so far.
    auto converted = relaxed_to_bson(std::move(value));
    if (!converted) {
      return converted;
    }
    doc.insert(std::move(key), std::move(*converted));
  }
  return doc;
}

} // namespace

// The visitor takes strings and containers by reference because value is this function's own copy,
// and their contents can be moved out of it.
EngineResult<BsonValue> relaxed_to_bson(RelaxedValue value) {
  struct Convert {
    EngineResult<BsonValue> operator()(RelaxedNull) const { return BsonNull{}; }
    EngineResult<BsonValue> operator()(RelaxedUndefined) const { return BsonNull{}; }
    EngineResult<BsonValue> operator()(bool b) const { return b; }
    EngineResult<BsonValue> operator()(std::int64_t n) const {
      // The smallest fitting integer type is chosen: 2147483647 becomes 32-bit and 2147483648
      // becomes 64-bit.
      if (n >= std::numeric_limits<std::int32_t>::min() &&
          n <= std::numeric_limits<std::int32_t>::max()) {
        return int32_value(static_cast<std::int32_t>(n));
      }
      return int64_value(n);
    }
    EngineResult<BsonValue> operator()(double x) const { return x; }
    EngineResult<BsonValue> operator()(std::string& s) const { return std::move(s); }
    EngineResult<BsonValue> operator()(RelaxedArray& items) const {
      BsonArray array;
      array.reserve(items.size());
      for (auto& item : items) {
        auto converted = relaxed_to_bson(std::move(item));
        if (!converted) {
          return converted;
        }
        array.push_back(std::move(*converted));
      }
      return array;
    }
    EngineResult<BsonValue> operator()(RelaxedObject& object) const {
      return object_value(std::move(object));
    }
    EngineResult<BsonValue> operator()(RelaxedRegex& regex) const {
      return regex_value(std::move(regex.pattern), std::move(regex.flags));
    }
    EngineResult<BsonValue> operator()(RelaxedCall& call) const {
      return call_value(std::move(call));
    }
  };
  return std::visit(Convert{}, value.v);
}

EngineResult<BsonValue> parse_relaxed(std::string_view text) {
  // Tested ahead of the parser, so blank input is a valid empty document, for instance an empty
  // filter.
  if (trim_white_space(text).empty()) {
    return BsonDoc{};
  }
  auto value = relaxed_parse_all(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  return relaxed_to_bson(std::move(*value));
}

} // namespace lanternix::engines
