// What went wrong inside an SSH session, in the words the user sees. libssh reports a failure
// as one text; this module sorts it into the kinds the texts below need (no common algorithm,
// no SSH greeting, the server closing, keepalives unanswered, an I/O error) and words each. It
// also names the sign-in methods a server still accepts.
#pragma once

#include "tunnel/tunnel_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::tunnel {

struct SshFailure {
  enum class Kind {
    no_common_algorithm, // detail: the kind of algorithm
    bad_greeting,        // the peer did not speak SSH
    peer_disconnected,   // the server sent a disconnect message
    connection_closed,   // the server closed the connection
    keepalive_timeout,   // more than three keepalive intervals passed unanswered
    io,                  // detail: the operating system's description
    other,               // detail: libssh's own description
  };

  Kind kind = Kind::other;
  std::string detail;
};

// Sorts one of libssh's error texts.
SshFailure classify_ssh_error(std::string_view library_text);

// "no common {} algorithm with the server", "the server did not answer with an SSH greeting
// (is this an SSH port?)", "the server closed the connection", "the server stopped answering
// keepalives", or the failure's own description.
std::string ssh_error_text(const SshFailure& failure);

// Connect "connection lost during authentication: {}".
TunnelError auth_lost_error(const SshFailure& failure);

enum class AuthMethod { none, password, publickey, hostbased, keyboard_interactive };

// The methods a refusal says can continue, in the server's order (libssh's text "...
// Authentication that can continue: a,b,c"); names it does not know are left out.
std::vector<AuthMethod> methods_that_continue(std::string_view library_text);

bool accepts(const std::vector<AuthMethod>& methods, AuthMethod method);

// The method names joined with ", ", or "none" for an empty list.
std::string accepted_methods_text(const std::vector<AuthMethod>& methods);

} // namespace lanternix::tunnel
