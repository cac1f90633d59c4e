// JSON text as the front end would write it.
//
// Boost.JSON's own serializer prints doubles in exponent form ("1E0"); the pages and tests
// compare against JavaScript's JSON.stringify, so every JSON text we produce goes through here.
// Parsing stays with Boost.JSON.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lanternix::base {

// Compact JSON text; numbers as JavaScript prints them (shortest round trip, "1e+21", "1e-7").
std::string to_json_text(const boost::json::value& value);

// About the length of that text, cheaply: strings without their escapes, integers with their
// digits, every other number as long as most doubles print. Large texts are then written into
// one block instead of one that doubles again and again.
std::size_t expected_json_length(const boost::json::value& value);

// The exact length of `text` written as a JSON string by the writer below, quotes and escapes
// included.
std::size_t json_string_length(std::string_view text);

// Whether `text` is ASCII that a JSON string holds as it is, with no escape: checked where a
// text is kept, it is then written by a copy.
bool plain_json_ascii(std::string_view text);

// The same text written piece by piece, for records too large to be built as one JSON value
// first: the caller writes the punctuation, the writer the strings and numbers.
class JsonTextWriter {
public:
  // `expected` bytes are allocated at once; the text grows beyond them by doubling.
  explicit JsonTextWriter(std::size_t expected = 0) { grow(expected); }

  void value(const boost::json::value& value);
  // A JSON string, escaped as Boost.JSON escapes it.
  void string(std::string_view text);
  // The same without its quotes. The escapes go byte by byte, so a text written in pieces this
  // way is the text written whole.
  void string_chars(std::string_view text);
  void integer(std::int64_t number);
  void integer(std::uint64_t number);
  // As JavaScript prints it; NaN and infinities as null.
  void number(double number);
  // Bytes written as they are: punctuation, "null", "true", "false".
  void literal(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  void put(char byte) {
    *room(1) = byte;
    ++used_;
  }
  std::size_t size() const { return used_; }

  // `count` items as an array, `write_item(i)` writing the i-th.
  template <typename WriteItem> void array(std::size_t count, WriteItem&& write_item) {
    put('[');
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) {
        put(',');
      }
      write_item(i);
    }
    put(']');
  }

  // An object's members in their order: each value `write_own(key)` writes itself (answering
  // true), else the value as it stands. Records whose large fields are written from their own
  // form keep one list of their fields this way.
  template <typename WriteOwn>
  void object(const boost::json::object& members, WriteOwn&& write_own) {
    put('{');
    write_members(members, 0, members.size(), write_own);
    put('}');
  }

  // An object in two parts around the value of its member `key`, which the caller writes in
  // pieces between them: the brace, the members before it and the key; then the members after
  // it, each value as `object` writes it, and the closing brace.
  void object_head(const boost::json::object& members, std::string_view key) {
    put('{');
    const std::size_t at = member_index(members, key);
    auto as_they_stand = [](std::string_view) { return false; };
    write_members(members, 0, at, as_they_stand);
    if (at > 0) {
      put(',');
    }
    string(key);
    put(':');
  }
  template <typename WriteOwn>
  void object_tail(const boost::json::object& members, std::string_view key,
                   WriteOwn&& write_own) {
    write_members(members, member_index(members, key) + 1, members.size(), write_own);
    put('}');
  }

  std::string finish() &&;

private:
  static std::size_t member_index(const boost::json::object& members, std::string_view key) {
    std::size_t at = 0;
    for (const auto& member : members) {
      if (member.key() == key) {
        return at;
      }
      ++at;
    }
    return at;
  }
  // The members [from, to), each after a comma but the object's first.
  template <typename WriteOwn>
  void write_members(const boost::json::object& members, std::size_t from, std::size_t to,
                     WriteOwn& write_own) {
    auto member = members.begin() + static_cast<std::ptrdiff_t>(from);
    for (std::size_t at = from; at < to; ++at, ++member) {
      if (at > 0) {
        put(',');
      }
      string(member->key());
      put(':');
      if (!write_own(std::string_view(member->key()))) {
        value(member->value());
      }
    }
  }

  // `text_` is kept at its full allocated length so that bytes can be written through a
  // pointer; only the first `used_` of them are written yet. `room` answers where `count` more
  // bytes go, `advance` counts them as written.
  char* room(std::size_t count) {
    if (text_.size() - used_ < count) {
      grow(count);
    }
    return text_.data() + used_;
  }
  void advance(std::size_t count) { used_ += count; }
  void append(const char* bytes, std::size_t count) {
    std::memcpy(room(count), bytes, count);
    used_ += count;
  }
  void grow(std::size_t count);

  std::string text_;
  std::size_t used_ = 0;
};

// A double as JavaScript's Number.prototype.toString prints it; NaN and infinities give "null"
// as JSON.stringify does.
std::string js_number_text(double number);
// The same text into `out`, which has room for 32 bytes; answers its length.
std::size_t format_js_number(char* out, double number);

} // namespace lanternix::base
