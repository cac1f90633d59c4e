/*
 * Derives small values that the engine connects share from the connection parameters, treating a
 * zero time-out or an empty optional string like an absent one.
 */
#include "engines/engine_params.hpp"

namespace lanternix::engines {

std::optional<TlsMode> tls_mode_from_text(std::string_view text) {
  if (text == "require") {
    return TlsMode::Require;
  }
  if (text == "disable") {
    return TlsMode::Disable;
  }
  if (text == "prefer") {
    return TlsMode::Prefer;
  }
  return std::nullopt;
}

std::chrono::milliseconds connect_timeout(const ConnParams& params) {
  return std::chrono::milliseconds(params.timeout_ms == 0 ? default_connect_timeout_ms
                                                          : params.timeout_ms);
}

// The reference points into `params` and lives no longer than it does; a temporary argument would
// leave it dangling.
const std::string& server_name(const ConnParams& params) {
  if (params.tls_name && !params.tls_name->empty()) {
    return *params.tls_name;
  }
  return params.host;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) {
    return text;
  }
  return std::nullopt;
}

} // namespace lanternix::engines
