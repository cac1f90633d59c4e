/*
 * Picks from this process's environment the variables a child may get. The lists below are the
 * whole policy: `passed_to_child` tests a name against them and refuses what none of them lists,
 * and `child_environment` puts each entry's name through that test and copies the entries that
 * pass.
 */
#include "base/child_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>

extern char** environ;

namespace lanternix::base {

namespace {

// These match as whole names and by case; "Path" does not pass.
constexpr std::array<std::string_view, 12> exact_names = {
    "HOME", "PATH",     "USER", "LOGNAME",       "SHELL",        "TMPDIR",
    "LANG", "LANGUAGE", "TZ",   "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
// Any name that starts with one of these passes, whatever follows.
constexpr std::array<std::string_view, 3> prefixes = {"LC_", "XDG_", "DISABLE_"};
// Tools read these in lower case as often as in upper case.
constexpr std::array<std::string_view, 4> proxy_names = {"http_proxy", "https_proxy", "all_proxy",
                                                         "no_proxy"};
constexpr std::array<std::string_view, 4> window_names = {"DISPLAY", "WAYLAND_DISPLAY",
                                                          "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};
// Claude Code's setting on systems whose shell is Git's bash; never a credential.
constexpr std::string_view git_bash_path = "CLAUDE_CODE_GIT_BASH_PATH";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Names of different lengths compare unequal. The casts matter because `tolower` is undefined
  // for a negative `char`.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

} // namespace

bool passed_to_child(std::string_view name, ChildKind kind) {
  const auto is = [&](std::string_view listed) { return name == listed; };
  if (std::ranges::any_of(exact_names, is) || name == git_bash_path) {
    return true;
  }
  if (std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); })) {
    return true;
  }
  if (std::ranges::any_of(proxy_names,
                          [&](std::string_view p) { return equal_ignoring_case(name, p); })) {
    return true;
  }
  // The desktop names count for a window only; for a plain program they end here as refused.
  return kind == ChildKind::window && std::ranges::any_of(window_names, is);
}

std::vector<std::string> child_environment(ChildKind kind) {
  std::vector<std::string> out;
  // `environ` itself may be null, for example after `clearenv`, and the result is then empty.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // "LANG=C" is tested as "LANG"; an entry without '=' is tested whole, since `substr` stops at
    // the end of the text.
    if (passed_to_child(text.substr(0, text.find('=')), kind)) {
      out.emplace_back(text);
    }
  }
  return out;
}

} // namespace lanternix::base
