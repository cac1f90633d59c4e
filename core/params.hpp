// Reading the parameters of a request.
//
// Every lookup follows one rule: when the parameters are a JSON object holding the name, the
// value under it is read; in every other case (the name missing, the parameters null, a list, a
// text, a number) the lookup sees JSON null. Only a required text and a decoded record can fail;
// the other kinds fall back to none or to their default on a value of the wrong type.
#pragma once

#include "core/rpc_error.hpp"

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lanternix::core {

// The value under `name`, or JSON null.
const boost::json::value& param(const boost::json::value& params, std::string_view name);

// A JSON string, the empty one included; anything else is "bad_request" "missing {name}".
Rpc<std::string> param_text(const boost::json::value& params, std::string_view name);

// A JSON string, else none.
std::optional<std::string> param_text_opt(const boost::json::value& params, std::string_view name);

// A JSON string that is not empty, else none.
std::optional<std::string> param_non_empty(const boost::json::value& params, std::string_view name);

// A JSON boolean, else the fallback (the text "true" and the number 1 included).
bool param_bool(const boost::json::value& params, std::string_view name, bool fallback);

// A JSON number held as a non-negative integer, else the fallback (negatives, 20.0 and "20").
std::uint64_t param_count(const boost::json::value& params, std::string_view name,
                          std::uint64_t fallback);

// The value as it stands, JSON null when missing.
boost::json::value param_json(const boost::json::value& params, std::string_view name);

// Every request's parameters pass this before a handler sees them: "bad_request" when any text
// in them (a value or a member name, at any depth) holds U+0000. The database drivers and the
// system below take C strings and would cut the text there, so "postgres\u0000junk" would run as
// "postgres". Nothing legitimate needs one: binary values travel as Base64.
Rpc<void> refuse_nul_texts(const boost::json::value& params);

// A record decoded from a JSON value (a parameter, or the whole parameters) by a decoder that
// answers the record or the decoder's failure text; a failure becomes `invalid_data`.
template <typename Decode>
auto decoded_record(const boost::json::value& value, Decode&& decode)
    -> Rpc<typename std::invoke_result_t<Decode, const boost::json::value&>::value_type> {
  auto decoded = std::invoke(std::forward<Decode>(decode), value);
  if (!decoded) {
    return std::unexpected(invalid_data(decoded.error()));
  }
  return std::move(*decoded);
}

template <typename Decode>
auto param_record(const boost::json::value& params, std::string_view name, Decode&& decode) {
  return decoded_record(param(params, name), std::forward<Decode>(decode));
}

} // namespace lanternix::core
