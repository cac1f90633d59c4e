/*
 * Converts between libbson documents and an owned, ordered C++ value tree, and offers typed reads
 * of that tree. from_bson walks a document with an iterator, and read_doc, read_array and
 * read_value call each other for nested levels; to_bson goes the other way through append_doc,
 * append_array and append_value. Values read are copied out, so the tree does not depend on the
 * source buffer. Reading recurses once per level without a limit of its own, so input of unknown
 * nesting has to pass bson_depth_within before from_bson.
 */
#include "engines/mongo/bson_value.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace lanternix::engines {

// A known key keeps its position and gets the new value: inserting a=3 into {a:1, b:2} gives {a:3,
// b:2}. The search is linear, so filling a large document this way takes quadratic time.
void BsonDoc::insert(std::string key, BsonValue value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Takes the entries as they are, without looking for repeated keys. The caller has to supply
// unique ones, as read_doc does; with duplicates, find would return the first.
BsonDoc BsonDoc::from_entries(std::vector<Entry> entries) {
  BsonDoc doc;
  doc.entries_ = std::move(entries);
  return doc;
}

// The pointer refers into the document's own storage, so an insert that adds or replaces an entry
// can invalidate it or change what it shows.
const BsonValue* BsonDoc::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) {
      return &entry.second;
    }
  }
  return nullptr;
}

// Entries are compared in order, so {a:1, b:2} and {b:2, a:1} are different documents.
bool BsonDoc::operator==(const BsonDoc& other) const {
  return entries_ == other.entries_;
}

// Compares the scopes' contents, not their pointers, so both scopes must be set. read_value sets
// one even when the scope can't be read.
bool BsonCodeWithScope::operator==(const BsonCodeWithScope& other) const {
  return code == other.code && *scope == *other.scope;
}

// Compares the bits, not the numbers: 1.0 and 1.00 are encoded differently and so are unequal.
bool BsonDecimal128::operator==(const BsonDecimal128& other) const {
  return value.high == other.value.high && value.low == other.value.low;
}

// Code with and without a scope share the name "javascript", so the name alone does not tell which
// of the two a value holds.
std::string_view bson_type_name(const BsonValue& value) {
  struct Name {
    std::string_view operator()(const BsonNull&) const { return "null"; }
    std::string_view operator()(const BsonUndefined&) const { return "undefined"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(std::int32_t) const { return "int"; }
    std::string_view operator()(std::int64_t) const { return "long"; }
    std::string_view operator()(double) const { return "double"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(const BsonDoc&) const { return "object"; }
    std::string_view operator()(const BsonArray&) const { return "array"; }
    std::string_view operator()(const BsonBinary&) const { return "binData"; }
    std::string_view operator()(const BsonObjectId&) const { return "objectId"; }
    std::string_view operator()(const BsonDateTime&) const { return "date"; }
    std::string_view operator()(const BsonRegex&) const { return "regex"; }
    std::string_view operator()(const BsonCode&) const { return "javascript"; }
    std::string_view operator()(const BsonCodeWithScope&) const { return "javascript"; }
    std::string_view operator()(const BsonSymbol&) const { return "symbol"; }
    std::string_view operator()(const BsonTimestamp&) const { return "timestamp"; }
    std::string_view operator()(const BsonDecimal128&) const { return "decimal"; }
    std::string_view operator()(const BsonDbPointer&) const { return "dbPointer"; }
    std::string_view operator()(const BsonMinKey&) const { return "minKey"; }
    std::string_view operator()(const BsonMaxKey&) const { return "maxKey"; }
  };
  return std::visit(Name{}, value.v);
}

// Only whole numbers convert: 2.5, NaN and the infinities give none, while a finite 1e19 becomes
// the largest 64-bit value.
std::optional<std::int64_t> saturating_i64(double x) {
  if (std::isnan(x) || std::isinf(x) || std::trunc(x) != x) {
    return std::nullopt;
  }
  // As a double this literal rounds up to 2^63, one past the largest result. Equality must
  // therefore be caught here too, since casting 2^63 would be undefined behaviour.
  if (x >= 9223372036854775807.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (x <= -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(x);
}

// Accepts the three plain number types; a bool, a decimal or a numeric string gives none. The
// null-tolerant form below takes the result of BsonDoc::find directly.
std::optional<std::int64_t> bson_integer(const BsonValue& value) {
  if (const auto* n = value.get<std::int64_t>()) {
    return *n;
  }
  if (const auto* n = value.get<std::int32_t>()) {
    return *n;
  }
  if (const auto* x = value.get<double>()) {
    return saturating_i64(*x);
  }
  return std::nullopt;
}

std::optional<std::int64_t> bson_integer_at(const BsonValue* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  return bson_integer(*value);
}

// Null covers both a missing value and one of another type, so lookups can be chained:
// as_doc(doc.find("a")) needs no check in between.
const BsonDoc* as_doc(const BsonValue* value) {
  return value == nullptr ? nullptr : value->get<BsonDoc>();
}

const std::string* as_string(const BsonValue* value) {
  return value == nullptr ? nullptr : value->get<std::string>();
}

namespace {

void append_doc(bson_t* out, const BsonDoc& doc);
void append_array(bson_t* out, const BsonArray& array);

// The copy is sized by id.bytes, which must match the 12 bytes of bson_oid_t.
bson_oid_t to_oid(const BsonObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.bytes.data(), id.bytes.size());
  return oid;
}

BsonObjectId from_oid(const bson_oid_t* oid) {
  BsonObjectId id;
  std::memcpy(id.bytes.data(), oid->bytes, id.bytes.size());
  return id;
}

// libbson takes key lengths as int, and a negative one would make it measure the key up to a NUL
// instead. Key sizes must therefore fit an int.
int key_length(std::string_view key) {
  return static_cast<int>(key.size());
}

// Visits the value with one overload per BSON type, so what was read as an int32 is written as an
// int32 and not widened. The key goes in with its length, so the view needs no terminating NUL.
void append_value(bson_t* out, std::string_view key, const BsonValue& value) {
  const char* k = key.data();
  const int kl = key_length(key);
  struct Append {
    bson_t* out;
    const char* k;
    int kl;
    void operator()(const BsonNull&) const { bson_append_null(out, k, kl); }
    void operator()(const BsonUndefined&) const { bson_append_undefined(out, k, kl); }
    void operator()(bool b) const { bson_append_bool(out, k, kl, b); }
    void operator()(std::int32_t n) const { bson_append_int32(out, k, kl, n); }
    void operator()(std::int64_t n) const { bson_append_int64(out, k, kl, n); }
    void operator()(double x) const { bson_append_double(out, k, kl, x); }
    void operator()(const std::string& s) const {
      bson_append_utf8(out, k, kl, s.data(), static_cast<int>(s.size()));
    }
    void operator()(const BsonDoc& doc) const {
      bson_t child;
      // Until the matching end call, the child writes into the parent's buffer. Nothing may be
      // appended to out in between, and the end call is what completes the parent's length.
      bson_append_document_begin(out, k, kl, &child);
      append_doc(&child, doc);
      bson_append_document_end(out, &child);
    }
    void operator()(const BsonArray& array) const {
      bson_t child;
      bson_append_array_begin(out, k, kl, &child);
      append_array(&child, array);
      bson_append_array_end(out, &child);
    }
    void operator()(const BsonBinary& bin) const {
      bson_append_binary(out, k, kl, static_cast<bson_subtype_t>(bin.subtype), bin.bytes.data(),
                         static_cast<std::uint32_t>(bin.bytes.size()));
    }
    void operator()(const BsonObjectId& id) const {
      const auto oid = to_oid(id);
      bson_append_oid(out, k, kl, &oid);
    }
    void operator()(const BsonDateTime& date) const {
      bson_append_date_time(out, k, kl, date.millis);
    }
    void operator()(const BsonRegex& regex) const {
      bson_append_regex_w_len(out, k, kl, regex.pattern.c_str(),
                              static_cast<int>(regex.pattern.size()), regex.options.c_str());
    }
    void operator()(const BsonCode& code) const { bson_append_code(out, k, kl, code.code.c_str()); }
    void operator()(const BsonCodeWithScope& code) const {
      // The scope is built as a document of its own and must live until the append has copied it.
      auto scope = to_bson(*code.scope);
      bson_append_code_with_scope(out, k, kl, code.code.c_str(), scope.get());
    }
    void operator()(const BsonSymbol& symbol) const {
      bson_append_symbol(out, k, kl, symbol.text.data(), static_cast<int>(symbol.text.size()));
    }
    void operator()(const BsonTimestamp& ts) const {
      bson_append_timestamp(out, k, kl, ts.t, ts.i);
    }
    void operator()(const BsonDecimal128& dec) const {
      bson_append_decimal128(out, k, kl, &dec.value);
    }
    void operator()(const BsonDbPointer& pointer) const {
      const auto oid = to_oid(pointer.id);
      bson_append_dbpointer(out, k, kl, pointer.collection.c_str(), &oid);
    }
    void operator()(const BsonMinKey&) const { bson_append_minkey(out, k, kl); }
    void operator()(const BsonMaxKey&) const { bson_append_maxkey(out, k, kl); }
  };
  std::visit(Append{out, k, kl}, value.v);
}

void append_doc(bson_t* out, const BsonDoc& doc) {
  for (const auto& [key, value] : doc.entries()) {
    append_value(out, key, value);
  }
}

void append_array(bson_t* out, const BsonArray& array) {
  for (std::size_t i = 0; i < array.size(); ++i) {
    // BSON stores an array as a document keyed "0", "1", "2" and so on. The temporary key text
    // lives until append_value returns, which is long enough because libbson copies it.
    append_value(out, std::to_string(i), array[i]);
  }
}

BsonValue read_value(const bson_iter_t* iter);

// In one pass: a repeated key (which a hostile server may send) keeps its first place and takes
// the later value, as `insert` does, without searching the entries for every key.
BsonDoc read_doc(bson_iter_t* iter) {
  std::vector<BsonDoc::Entry> entries;
  // The views point into the BSON buffer, which stays put during the pass. Views of the strings in
  // entries could dangle when the vector grows and moves them.
  std::unordered_map<std::string_view, std::size_t> places;
  while (bson_iter_next(iter)) {
    const std::string_view key(bson_iter_key(iter), bson_iter_key_len(iter));
    // The index recorded is the one the new entry is about to get. For {a:1, b:2, a:3} the second
    // a finds place 0, giving {a:3, b:2}.
    const auto [found, added] = places.try_emplace(key, entries.size());
    if (added) {
      entries.emplace_back(std::string(key), read_value(iter));
    } else {
      entries[found->second].second = read_value(iter);
    }
  }
  return BsonDoc::from_entries(std::move(entries));
}

// Element keys are ignored and stream order decides the index, so keys "0" and "5" still give a
// two-element array.
BsonArray read_array(bson_iter_t* iter) {
  BsonArray array;
  while (bson_iter_next(iter)) {
    array.push_back(read_value(iter));
  }
  return array;
}

// Nested levels get an iterator of their own, so the caller's stays on the current element and its
// next step moves past the whole subtree.
BsonValue read_value(const bson_iter_t* iter) {
  switch (bson_iter_type(iter)) {
  case BSON_TYPE_DOUBLE:
    return bson_iter_double(iter);
  case BSON_TYPE_UTF8: {
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(iter, &length);
    // The explicit length keeps NUL characters inside the text, which a plain C-string copy would
    // cut off.
    return std::string(text, length);
  }
  case BSON_TYPE_DOCUMENT: {
    bson_iter_t child;
    bson_iter_recurse(iter, &child);
    return read_doc(&child);
  }
  case BSON_TYPE_ARRAY: {
    bson_iter_t child;
    bson_iter_recurse(iter, &child);
    return read_array(&child);
  }
  case BSON_TYPE_BINARY: {
    bson_subtype_t subtype;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    bson_iter_binary(iter, &subtype, &length, &bytes);
    return BsonBinary{static_cast<std::uint8_t>(subtype),
                      std::vector<std::uint8_t>(bytes, bytes + length)};
  }
  case BSON_TYPE_UNDEFINED:
    return BsonUndefined{};
  case BSON_TYPE_OID:
    return from_oid(bson_iter_oid(iter));
  case BSON_TYPE_BOOL:
    return bson_iter_bool(iter);
  case BSON_TYPE_DATE_TIME:
    return BsonDateTime{bson_iter_date_time(iter)};
  case BSON_TYPE_REGEX: {
    const char* options = nullptr;
    const char* pattern = bson_iter_regex(iter, &options);
    return BsonRegex{pattern, options == nullptr ? "" : options};
  }
  case BSON_TYPE_DBPOINTER: {
    std::uint32_t length = 0;
    const char* collection = nullptr;
    const bson_oid_t* oid = nullptr;
    bson_iter_dbpointer(iter, &length, &collection, &oid);
    return BsonDbPointer{std::string(collection, length), from_oid(oid)};
  }
  case BSON_TYPE_CODE: {
    std::uint32_t length = 0;
    const char* code = bson_iter_code(iter, &length);
    return BsonCode{std::string(code, length)};
  }
  case BSON_TYPE_SYMBOL: {
    std::uint32_t length = 0;
    const char* text = bson_iter_symbol(iter, &length);
    return BsonSymbol{std::string(text, length)};
  }
  case BSON_TYPE_CODEWSCOPE: {
    std::uint32_t length = 0;
    std::uint32_t scope_length = 0;
    const std::uint8_t* scope_bytes = nullptr;
    const char* code = bson_iter_codewscope(iter, &length, &scope_length, &scope_bytes);
    bson_t scope;
    BsonDoc doc;
    // The static document only borrows the scope's bytes, and from_bson copies what it needs
    // before they go. If the bytes are not a valid document, the scope stays empty.
    if (bson_init_static(&scope, scope_bytes, scope_length)) {
      doc = from_bson(&scope);
    }
    return BsonCodeWithScope{std::string(code, length),
                             std::make_shared<const BsonDoc>(std::move(doc))};
  }
  case BSON_TYPE_INT32:
    return bson_iter_int32(iter);
  case BSON_TYPE_TIMESTAMP: {
    std::uint32_t t = 0;
    std::uint32_t i = 0;
    bson_iter_timestamp(iter, &t, &i);
    return BsonTimestamp{t, i};
  }
  case BSON_TYPE_INT64:
    return bson_iter_int64(iter);
  case BSON_TYPE_DECIMAL128: {
    BsonDecimal128 dec;
    bson_iter_decimal128(iter, &dec.value);
    return dec;
  }
  case BSON_TYPE_MAXKEY:
    return BsonMaxKey{};
  case BSON_TYPE_MINKEY:
    return BsonMinKey{};
  // A type without a case above becomes null, so its key still appears in the document.
  default:
    return BsonNull{};
  }
}

} // namespace

BsonPtr to_bson(const BsonDoc& doc) {
  BsonPtr out(bson_new());
  append_doc(out.get(), doc);
  return out;
}

// Counts the document itself as level 1. With limit 2, {a:{b:1}} passes and {a:{b:{}}} fails. A
// null or unreadable document passes any positive limit, and from_bson turns it into an empty one.
bool bson_depth_within(const bson_t* bson, int limit) {
  if (limit <= 0) {
    return false;
  }
  // The library declares its iterator over-aligned on a typedef, which a container's allocator
  // does not see; a struct of our own carries the alignment to it.
  struct alignas(alignof(bson_iter_t)) OpenLevel {
    bson_iter_t iter;
  };
  // Open levels are kept in a vector instead of on the call stack, so deeply nested documents and
  // arrays don't deepen the recursion of the check itself.
  std::vector<OpenLevel> open(1);
  if (bson == nullptr || !bson_iter_init(&open.back().iter, bson)) {
    return true;
  }
  while (!open.empty()) {
    // The iterator reports false at the end and also on a malformed element; either way the level
    // is closed and its parent resumes after it.
    if (!bson_iter_next(&open.back().iter)) {
      open.pop_back();
      continue;
    }
    const auto type = bson_iter_type(&open.back().iter);
    // The number of open levels is the depth of the document holding this element, so a child
    // would sit at depth + 1.
    const int depth = static_cast<int>(open.size());
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      if (depth >= limit) {
        return false;
      }
      // Filled before the push because the vector may move its elements when it grows, while the
      // recurse call still needs the parent's iterator.
      OpenLevel child;
      if (bson_iter_recurse(&open.back().iter, &child.iter)) {
        open.push_back(child);
      }
    } else if (type == BSON_TYPE_CODEWSCOPE) {
      std::uint32_t length = 0;
      std::uint32_t scope_length = 0;
      const std::uint8_t* scope_bytes = nullptr;
      bson_iter_codewscope(&open.back().iter, &length, &scope_length, &scope_bytes);
      bson_t scope;
      if (bson_init_static(&scope, scope_bytes, scope_length) &&
          !bson_depth_within(&scope, limit - depth)) {
        return false;
      }
    }
  }
  return true;
}

// Null and a document whose header can't be read both give an empty document, so the caller can't
// tell them from a truly empty one.
BsonDoc from_bson(const bson_t* bson) {
  bson_iter_t iter;
  if (bson == nullptr || !bson_iter_init(&iter, bson)) {
    return {};
  }
  return read_doc(&iter);
}

} // namespace lanternix::engines
