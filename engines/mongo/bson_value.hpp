// BSON values as plain C++ values, and their exchange with libbson.
//
// The shell parser, the classifier and the executors inspect and build documents (insert order,
// a repeated key replacing its value in place, the kind of a value) far more than they send
// them, so values live as an owned tree here and meet libbson only at the wire: `to_bson` before
// a command leaves and `from_bson` when a reply or a cursor document arrives.
#pragma once

#include <array>
#include <bson/bson.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanternix::engines {

struct BsonValue;

// An ordered map with unique keys: inserting a key it already holds replaces the value in the
// place the key holds.
class BsonDoc {
public:
  using Entry = std::pair<std::string, BsonValue>;

  void insert(std::string key, BsonValue value);
  // A document of entries whose keys are already distinct, in their order.
  static BsonDoc from_entries(std::vector<Entry> entries);
  const BsonValue* find(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const BsonDoc&) const;

private:
  std::vector<Entry> entries_;
};

using BsonArray = std::vector<BsonValue>;

struct BsonNull {
  bool operator==(const BsonNull&) const = default;
};
struct BsonUndefined {
  bool operator==(const BsonUndefined&) const = default;
};
struct BsonMinKey {
  bool operator==(const BsonMinKey&) const = default;
};
struct BsonMaxKey {
  bool operator==(const BsonMaxKey&) const = default;
};
struct BsonBinary {
  std::uint8_t subtype = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const BsonBinary&) const = default;
};
struct BsonObjectId {
  std::array<std::uint8_t, 12> bytes{};
  bool operator==(const BsonObjectId&) const = default;
};
struct BsonDateTime {
  std::int64_t millis = 0; // since the Unix epoch, UTC
  bool operator==(const BsonDateTime&) const = default;
};
struct BsonRegex {
  std::string pattern;
  std::string options;
  bool operator==(const BsonRegex&) const = default;
};
struct BsonCode {
  std::string code;
  bool operator==(const BsonCode&) const = default;
};
struct BsonCodeWithScope {
  std::string code;
  std::shared_ptr<const BsonDoc> scope; // never null
  bool operator==(const BsonCodeWithScope& other) const;
};
struct BsonSymbol {
  std::string text;
  bool operator==(const BsonSymbol&) const = default;
};
struct BsonTimestamp {
  std::uint32_t t = 0;
  std::uint32_t i = 0;
  bool operator==(const BsonTimestamp&) const = default;
};
struct BsonDecimal128 {
  bson_decimal128_t value{};
  bool operator==(const BsonDecimal128& other) const;
};
struct BsonDbPointer {
  std::string collection;
  BsonObjectId id;
  bool operator==(const BsonDbPointer&) const = default;
};

using BsonVariant =
    std::variant<BsonNull, BsonUndefined, bool, std::int32_t, std::int64_t, double, std::string,
                 BsonDoc, BsonArray, BsonBinary, BsonObjectId, BsonDateTime, BsonRegex, BsonCode,
                 BsonCodeWithScope, BsonSymbol, BsonTimestamp, BsonDecimal128, BsonDbPointer,
                 BsonMinKey, BsonMaxKey>;

struct BsonValue {
  BsonVariant v;

  BsonValue() = default;
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, BsonValue>) BsonValue(T&& value)
      : v(std::forward<T>(value)) {} // NOLINT: values convert implicitly

  template <typename T> bool is() const { return std::holds_alternative<T>(v); }
  template <typename T> const T* get() const { return std::get_if<T>(&v); }
  bool operator==(const BsonValue&) const = default;
};

// Building values of the exact integer widths
inline BsonValue int32_value(std::int32_t n) {
  return BsonValue(n);
}
inline BsonValue int64_value(std::int64_t n) {
  return BsonValue(n);
}

// Reading values

// "double", "string", "object", "array", "binData", "objectId", "date", "long", "decimal", ...
std::string_view bson_type_name(const BsonValue& value);

// An Int64 as it is, an Int32 widened, a Double without fraction converted with saturation;
// none for anything else.
std::optional<std::int64_t> bson_integer(const BsonValue& value);

// `bson_integer` of a value that may be missing.
std::optional<std::int64_t> bson_integer_at(const BsonValue* value);

// A double without fraction as an integer, saturating at the 64-bit limits; none for a
// fraction, an infinity or NaN.
std::optional<std::int64_t> saturating_i64(double x);

// The document or string a value holds, if it holds one.
const BsonDoc* as_doc(const BsonValue* value);
const std::string* as_string(const BsonValue* value);

// The wire

// An owned libbson document (bson_t is over-aligned, so no smart pointer can name it).
class BsonPtr {
public:
  explicit BsonPtr(bson_t* bson) : bson_(bson) {}
  BsonPtr(BsonPtr&& other) noexcept : bson_(std::exchange(other.bson_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& other) noexcept {
    std::swap(bson_, other.bson_);
    return *this;
  }
  ~BsonPtr() {
    if (bson_ != nullptr) {
      bson_destroy(bson_);
    }
  }
  bson_t* get() const { return bson_; }

private:
  bson_t* bson_;
};

BsonPtr to_bson(const BsonDoc& doc);
BsonDoc from_bson(const bson_t* bson);

// MongoDB stores documents nested at most 100 levels deep; a reply nested deeper is refused
// before it is converted.
inline constexpr int max_bson_depth = 100;

// Whether the documents and arrays of `bson` (and of code scopes in it) nest no deeper than
// `limit`, found without recursion over the nesting.
bool bson_depth_within(const bson_t* bson, int limit = max_bson_depth);

} // namespace lanternix::engines
