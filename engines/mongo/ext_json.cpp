/*
 * Converts BSON values to JSON by visiting the value's type and calling itself for nested arrays
 * and documents. Types that JSON lacks become an object with a "$" key, such as {"$oid": ...}, and
 * numbers stay plain as long as JSON can carry them exactly. Dates are turned into calendar text
 * by integer arithmetic alone, with no time zone or C library calendar involved. The functions
 * keep no state between calls.
 */
#include "engines/mongo/ext_json.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "engines/value.hpp"

#include <cmath>
#include <cstdio>

namespace lanternix::engines {

namespace {

namespace json = boost::json;

// From here on a double cannot tell neighbouring integers apart: 9007199254740993 would be read
// back as 9007199254740992.
constexpr std::int64_t two_pow_53 = 9007199254740992;

json::object wrap(std::string_view key, json::value value) {
  json::object out;
  out[key] = std::move(value);
  return out;
}

std::string oid_hex(const BsonObjectId& id) {
  return lower_hex(
      std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

// 9007199254740991 stays a plain number, while 9007199254740992 and its negative are already
// wrapped as text.
json::value int64_json(std::int64_t n) {
  // The most negative value is outside the range on both sides, so it is compared apart.
  if (n == std::numeric_limits<std::int64_t>::min() || n >= two_pow_53 || n <= -two_pow_53) {
    return wrap("$numberLong", json::string(std::to_string(n)));
  }
  return n;
}

// JSON has no literal for NaN or the infinities, so these three travel as text.
json::value double_json(double x) {
  if (std::isnan(x)) {
    return wrap("$numberDouble", "NaN");
  }
  if (std::isinf(x)) {
    return wrap("$numberDouble", x < 0 ? "-Infinity" : "Infinity");
  }
  return x;
}

// Civil date of a day number since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of a
  // year and month lengths need no leap-year case.
  z += 719468;
  // The calendar repeats every 146097 days, which is 400 years. Taking off 146096 first makes
  // negative days round down, so -1 falls in era -1 and not in era 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The year within the era, 0 to 399, after taking out the leap days passed so far. For
  // 1970-01-01 the day of the era is 135080, which gives year 369 of era 4, the March-based year
  // 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five months from there has 153 days. In the same
  // example day 306 of the year gives month 10 and day 1, which is 1 January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, which turns 1969 into 1970 in the
  // example.
  y += m <= 2 ? 1 : 0;
}

// Rounds toward minus infinity, where C++ division rounds toward zero: -1 by 1000 gives -1, not 0.
// The remainders taken from it are therefore never negative for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

} // namespace

// Splits twice, into seconds and milliseconds and then into days and seconds of the day. For -1
// this gives second -1 with 999 ms, then day -1 with second 86399, the last moment of 1969, which
// the year check then rejects.
std::optional<std::string> iso_date_text(std::int64_t millis) {
  const std::int64_t seconds = floor_div(millis, 1000);
  const std::int64_t ms = millis - seconds * 1000;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t of_day = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < 1970 || year > 9999) {
    return std::nullopt;
  }
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(year), month, day, static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60),
                static_cast<int>(ms));
  return std::string(buffer);
}

// Write needs an overload for each BSON type a value can hold, so a new type must be given its
// JSON form here.
json::value relaxed_writer(const BsonValue& value) {
  struct Write {
    json::value operator()(const BsonNull&) const { return nullptr; }
    json::value operator()(const BsonUndefined&) const { return wrap("$undefined", true); }
    json::value operator()(bool b) const { return b; }
    json::value operator()(std::int32_t n) const { return n; }
    json::value operator()(std::int64_t n) const { return int64_json(n); }
    json::value operator()(double x) const { return double_json(x); }
    json::value operator()(const std::string& s) const { return json::string(s); }
    json::value operator()(const BsonDoc& doc) const { return document_to_json(doc); }
    json::value operator()(const BsonArray& array) const {
      json::array out;
      out.reserve(array.size());
      for (const auto& item : array) {
        out.push_back(relaxed_writer(item));
      }
      return out;
    }
    json::value operator()(const BsonBinary& bin) const {
      char subtype[8];
      // The subtype is always at least two hex digits, so 4 becomes "04".
      std::snprintf(subtype, sizeof subtype, "%02x", bin.subtype);
      json::object inner;
      inner["base64"] = base::base64_encode(bin.bytes.data(), bin.bytes.size());
      inner["subType"] = subtype;
      return wrap("$binary", std::move(inner));
    }
    json::value operator()(const BsonObjectId& id) const {
      return wrap("$oid", json::string(oid_hex(id)));
    }
    json::value operator()(const BsonDateTime& date) const {
      if (auto text = iso_date_text(date.millis)) {
        return wrap("$date", json::string(*text));
      }
      // Dates that iso_date_text declines keep their exact milliseconds as text in a nested
      // $numberLong.
      return wrap("$date", wrap("$numberLong", json::string(std::to_string(date.millis))));
    }
    json::value operator()(const BsonRegex& regex) const {
      json::object inner;
      inner["pattern"] = regex.pattern;
      inner["options"] = regex.options;
      return wrap("$regularExpression", std::move(inner));
    }
    json::value operator()(const BsonCode& code) const {
      return wrap("$code", json::string(code.code));
    }
    json::value operator()(const BsonCodeWithScope& code) const {
      json::object out;
      out["$code"] = code.code;
      out["$scope"] = document_to_json(*code.scope);
      return out;
    }
    json::value operator()(const BsonSymbol& symbol) const {
      return wrap("$symbol", json::string(symbol.text));
    }
    json::value operator()(const BsonTimestamp& ts) const {
      json::object inner;
      inner["t"] = ts.t;
      inner["i"] = ts.i;
      return wrap("$timestamp", std::move(inner));
    }
    json::value operator()(const BsonDecimal128& dec) const {
      // The libbson constant covers the longest decimal text with its terminator.
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec.value, text);
      return wrap("$numberDecimal", text);
    }
    json::value operator()(const BsonDbPointer& pointer) const {
      json::object inner;
      inner["$ref"] = pointer.collection;
      inner["$id"] = wrap("$oid", json::string(oid_hex(pointer.id)));
      return wrap("$dbPointer", std::move(inner));
    }
    json::value operator()(const BsonMinKey&) const { return wrap("$minKey", 1); }
    json::value operator()(const BsonMaxKey&) const { return wrap("$maxKey", 1); }
  };
  return std::visit(Write{}, value.v);
}

json::object document_to_json(const BsonDoc& doc) {
  json::object out;
  out.reserve(doc.size());
  for (const auto& [key, value] : doc.entries()) {
    // Assignment by key means that a repeated key would keep its first position and take its last
    // value.
    out[key] = relaxed_writer(value);
  }
  return out;
}

std::string mongo_key_name(std::string_view key, const BsonValue& value) {
  std::string text;
  if (const auto* s = value.get<std::string>()) {
    text = *s;
  } else if (auto n = bson_integer(value)) {
    // Written directly and not through relaxed_writer, which would wrap a large integer as
    // $numberLong inside the name.
    text = std::to_string(*n);
  } else {
    text = base::to_json_text(relaxed_writer(value));
  }
  return std::string(key) + "_" + text;
}

} // namespace lanternix::engines
