// The one error record every request answers with, and its constructors.
//
// Handlers return `std::expected<boost::json::value, RpcError>`; the dispatcher never wraps a
// handler's error. Messages are already in the user's language where the raising code has both
// texts (choose with `pick_text`, then format).
#pragma once

#include <boost/json/value.hpp>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lanternix::core {

struct RpcError {
  std::string code;                       // snake_case word the front end switches on
  std::string message;                    // the user's text
  std::optional<boost::json::value> data; // detail for the front end, absent unless attached
};

template <typename T> using Rpc = std::expected<T, RpcError>;
using RpcResult = Rpc<boost::json::value>;

RpcError rpc_error(std::string_view code, std::string_view message);
RpcError error_with_data(RpcError error, boost::json::value data);

// A bilingual error: the text is chosen by the language flag now, then each "{}" is filled with
// the next argument.
RpcError bilingual_error(std::string_view code, std::string_view zh, std::string_view en,
                         std::initializer_list<std::string_view> args = {});

// "internal" "local store: {}" with the store's own description (English only).
RpcError store_error(std::string_view description);

// "bad_request" "invalid data: {}" with the decoder's description (English only).
RpcError invalid_data(std::string_view description);

// {"code", "message"} then "data" only when present (a present null stays).
boost::json::object rpc_error_json(const RpcError& error);

} // namespace lanternix::core
