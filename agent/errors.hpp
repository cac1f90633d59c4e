// The one error value of the agent code and the user-facing texts of typical failures.
//
// `AgentError` display texts are English only; `classify_cli_failure` turns the texts of a
// missing program or refused credentials into bilingual messages chosen by the language flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lanternix::agent {

struct PortInUse {
  std::uint16_t port;
};
struct ListenFailed {
  std::uint16_t port;
  std::string message;
};
struct CliNotFound {};
struct SpawnFailed {
  std::string message;
};
struct PlainMessage {
  std::string message;
};
struct HttpFailed {
  std::uint16_t status;
  std::string message;
};
struct NetworkFailed {
  std::string message;
};
struct InvalidResponse {
  std::string message;
};
struct TimedOut {};
struct Cancelled {};
struct ApiMessage {
  std::string message;
};

using AgentError =
    std::variant<PortInUse, ListenFailed, CliNotFound, SpawnFailed, PlainMessage, HttpFailed,
                 NetworkFailed, InvalidResponse, TimedOut, Cancelled, ApiMessage>;

std::string agent_error_text(const AgentError& error);

// The replacement message for an error text of a turn, or none when the text is not one of the
// recognised failures. `identity` is the chat's auth identity ("login", "config:…", "url:…",
// "direct:…"), `label` the account's label or the endpoint's name.
std::optional<std::string> classify_cli_failure(std::string_view error, std::string_view identity,
                                                std::string_view label);

} // namespace lanternix::agent
