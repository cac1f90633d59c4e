/*
 * Runs a whole JSON text through Boost.JSON's basic_parser, whose events a handler turns into a
 * value on a value_stack. Scalars are pushed as they are read, and a closing object or array
 * gathers the n entries pushed before it. Doubles alone are read a second time, from their digits.
 * The finished value is released only when no error is set.
 */
#include "cli/exact_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <string>

namespace lanternix::cli {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Boost.JSON's own value-building handler, but for the doubles.
struct ExactHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack stack;
  std::string number; // the parts of a number split across the parser's input

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  // `s` is only the last piece of the key: the stack joins it to what on_key_part pushed before.
  // Strings work the same way.
  bool on_key(json::string_view s, std::size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // Parts may have been gathered before the number proved to be an integer. Left in place, a "12"
  // would turn a following 0.5 into "120.5".
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    number.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    number.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    const auto read = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range for a double (from_chars refuses it): Boost.JSON's infinity stays.
    stack.push_double(read.ec == std::errc() ? exact : d);
    number.clear();
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

} // namespace

json::value parse_exact(std::string_view text, error_code& error) {
  json::basic_parser<ExactHandler> parser(json::parse_options{});
  // The stack must be reset before anything is pushed on it.
  parser.handler().stack.reset();
  // `false` says no more input follows, so a text cut off midway is an error. The parser stops at
  // the first byte past the value and its trailing blanks: for `{} x` it uses 3 of 4 bytes, which
  // the next check reports as extra data.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (!error && used < text.size()) {
    error = json::error::extra_data;
  }
  if (error) {
    return nullptr;
  }
  return parser.handler().stack.release();
}

} // namespace lanternix::cli
