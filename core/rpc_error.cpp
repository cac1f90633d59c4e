/*
 * Builds the error records, copying the text views into strings the record owns, so callers may
 * pass temporaries. The code-specific constructors go through rpc_error, which leaves data unset.
 */
#include "core/rpc_error.hpp"

#include "base/text.hpp"
#include "core/language.hpp"

namespace lanternix::core {

RpcError rpc_error(std::string_view code, std::string_view message) {
  return RpcError{std::string(code), std::string(message), std::nullopt};
}

// Works on its own copy of the error; data attached earlier is replaced.
RpcError error_with_data(RpcError error, boost::json::value data) {
  error.data = std::move(data);
  return error;
}

RpcError bilingual_error(std::string_view code, std::string_view zh, std::string_view en,
                         std::initializer_list<std::string_view> args) {
  return rpc_error(code, base::format_placeholders(pick_text(zh, en), args));
}

RpcError store_error(std::string_view description) {
  return rpc_error("internal", "local store: " + std::string(description));
}

RpcError invalid_data(std::string_view description) {
  return rpc_error("bad_request", "invalid data: " + std::string(description));
}

boost::json::object rpc_error_json(const RpcError& error) {
  boost::json::object out;
  out["code"] = error.code;
  out["message"] = error.message;
  // Tests whether data was attached, not its value: an attached null still writes the key.
  if (error.data) {
    out["data"] = *error.data;
  }
  return out;
}

} // namespace lanternix::core
