// The environment every child process of the program starts from. A child is given only the
// variables that let a program find its home, its tools and its temporary folder, speak the
// person's language and time zone, find the desktop's folders and go through the network's
// proxy, and the switches of the programs we run; nothing else of ours (database passwords, cloud
// credentials and the other tokens a person's shell may hold). Callers add what their child needs
// on top of it (the account folder of Claude Code, uv's folders).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lanternix::base {

// Which children need more than the common variables.
enum class ChildKind {
  program, // a program run for its output or its work
  window,  // a program that opens a window of its own on the person's desktop
};

// True when a variable of this name reaches a child of that kind:
//   HOME, PATH, USER, LOGNAME, SHELL, TMPDIR, LANG, LANGUAGE, TZ, LC_*, XDG_*;
//   HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY in either case, and the certificate settings a
//   proxy may need (SSL_CERT_FILE, SSL_CERT_DIR, NODE_EXTRA_CA_CERTS);
//   Claude Code's own opt-outs (DISABLE_*) and CLAUDE_CODE_GIT_BASH_PATH;
//   for a window also DISPLAY, WAYLAND_DISPLAY, XAUTHORITY and DBUS_SESSION_BUS_ADDRESS.
bool passed_to_child(std::string_view name, ChildKind kind = ChildKind::program);

// This program's variables that reach such a child, as "NAME=value" entries in their order.
std::vector<std::string> child_environment(ChildKind kind = ChildKind::program);

} // namespace lanternix::base
