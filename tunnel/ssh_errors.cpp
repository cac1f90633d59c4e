/*
 * Translates libssh's error texts into the tunnel's own types and wording. A raw text is sorted
 * into an SshFailure by its leading words, and that failure can then be worded for the user or
 * wrapped in a TunnelError. Further functions read the sign-in methods a server still accepts out
 * of such a text, search the list and print it. The matching depends on libssh's exact wording: a
 * text phrased differently falls to the `other` kind or gives an empty method list.
 */
#include "tunnel/ssh_errors.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <utility>

namespace lanternix::tunnel {

namespace {

using namespace std::string_view_literals;

// Used in both directions, by name when parsing and by value when printing; a method missing here
// is skipped both ways.
constexpr std::array method_names{
    std::pair{AuthMethod::none, "none"sv},
    std::pair{AuthMethod::password, "password"sv},
    std::pair{AuthMethod::publickey, "publickey"sv},
    std::pair{AuthMethod::hostbased, "hostbased"sv},
    std::pair{AuthMethod::keyboard_interactive, "keyboard-interactive"sv},
};

// libssh names the negotiated lists ("kex algos", "encryption client->server", ...); users know
// them by what they are for.
std::string algorithm_kind(std::string_view method) {
  // Prefixes are enough, as libssh has one list for each direction: "encryption client->server"
  // and "encryption server->client" both become "cipher".
  if (method.starts_with("kex")) {
    return "key exchange";
  }
  if (method.starts_with("server host key")) {
    return "host key";
  }
  if (method.starts_with("encryption")) {
    return "cipher";
  }
  if (method.starts_with("mac")) {
    return "MAC";
  }
  if (method.starts_with("compression")) {
    return "compression";
  }
  return std::string(method);
}

} // namespace

// The order matters for socket errors: the two exact texts for a closed connection have to be
// tested before the general "Socket error: " prefix, which would turn them into `io`.
SshFailure classify_ssh_error(std::string_view text) {
  constexpr std::string_view no_match = "kex error : no match for method ";
  constexpr std::string_view socket_error = "Socket error: ";
  constexpr std::string_view write_error =
      "Writing packet: error on socket (or connection closed): ";
  if (text.starts_with(no_match)) {
    std::string_view method = text.substr(no_match.size());
    // From "encryption client->server: server [...]" the part before the colon is kept and becomes
    // "cipher". Without a colon, find gives npos and the whole rest is used.
    return {SshFailure::Kind::no_common_algorithm,
            algorithm_kind(method.substr(0, method.find(':')))};
  }
  if (text.starts_with("Protocol mismatch") ||
      text.starts_with("No version of SSH protocol usable") || text.starts_with("Invalid banner") ||
      text.starts_with("Receiving banner: too large banner")) {
    return {SshFailure::Kind::bad_greeting, std::string(text)};
  }
  if (text.starts_with("Received SSH_MSG_DISCONNECT")) {
    return {SshFailure::Kind::peer_disconnected, std::string(text)};
  }
  // A reset is how a server that drops a connection with our data unread closes it.
  if (text == "Socket error: disconnected" || text == "Socket error: Connection reset by peer") {
    return {SshFailure::Kind::connection_closed, std::string(text)};
  }
  if (text.starts_with(socket_error)) {
    // Keeps only the reason: "Socket error: Broken pipe" becomes "Broken pipe".
    return {SshFailure::Kind::io, std::string(text.substr(socket_error.size()))};
  }
  if (text.starts_with(write_error)) {
    return {SshFailure::Kind::io, std::string(text.substr(write_error.size()))};
  }
  return {SshFailure::Kind::other,
          text.empty() ? std::string("unknown SSH error") : std::string(text)};
}

std::string ssh_error_text(const SshFailure& failure) {
  // There is no default branch, so a compiler can warn when a new kind is left out; the return
  // after the switch covers values outside the enum.
  switch (failure.kind) {
  case SshFailure::Kind::no_common_algorithm:
    return fmt::format("no common {} algorithm with the server", failure.detail);
  case SshFailure::Kind::bad_greeting:
    return "the server did not answer with an SSH greeting (is this an SSH port?)";
  case SshFailure::Kind::peer_disconnected:
  case SshFailure::Kind::connection_closed:
    return "the server closed the connection";
  case SshFailure::Kind::keepalive_timeout:
    return "the server stopped answering keepalives";
  case SshFailure::Kind::io:
  case SshFailure::Kind::other:
    return failure.detail;
  }
  return failure.detail;
}

// A connect error rather than an auth error, because the server gave no verdict on the
// credentials.
TunnelError auth_lost_error(const SshFailure& failure) {
  return TunnelError::connect(
      fmt::format("connection lost during authentication: {}", ssh_error_text(failure)));
}

// Keeps the server's order and leaves out names that are not in the table: a list of
// "publickey,gssapi-with-mic,password" gives publickey and password. Without the marker the result
// is empty.
std::vector<AuthMethod> methods_that_continue(std::string_view text) {
  constexpr std::string_view marker = "Authentication that can continue: ";
  std::vector<AuthMethod> methods;
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) {
    return methods;
  }
  std::string_view list = text.substr(at + marker.size());
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view name = base::trim(list.substr(0, comma));
    for (const auto& [method, known] : method_names) {
      if (name == known) {
        methods.push_back(method);
      }
    }
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the same list
    // and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return methods;
}

bool accepts(const std::vector<AuthMethod>& methods, AuthMethod method) {
  return std::ranges::find(methods, method) != methods.end();
}

// An empty list reads "none", so that the sentence built around it stays complete.
std::string accepted_methods_text(const std::vector<AuthMethod>& methods) {
  std::string text;
  for (AuthMethod method : methods) {
    for (const auto& [known, name] : method_names) {
      if (known == method) {
        text += (text.empty() ? "" : ", ") + std::string(name);
      }
    }
  }
  return text.empty() ? "none" : text;
}

} // namespace lanternix::tunnel
