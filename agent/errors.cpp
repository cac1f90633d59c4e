/*
 * Turns failures into text in two independent steps. One maps each alternative of the error
 * variant to a fixed English sentence. The other works on plain text alone: it lowers the letters,
 * looks for known phrases, and picks a replacement by the identity's prefix and the current
 * language. Because it matches phrases, rewording an error elsewhere can change which message the
 * user sees.
 */
#include "agent/errors.hpp"

#include "agent/lang.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace lanternix::agent {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };

// Changes only A to Z, so the bytes of UTF-8 characters pass through unharmed. The phrases
// searched for are written in lower case and would miss "ENOENT" without this.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.contains(w); });
}

} // namespace

// The visitor has no catch-all, so a new alternative in `AgentError` does not compile until it
// gets a text here.
std::string agent_error_text(const AgentError& error) {
  return std::visit(
      Overloaded{
          [](const PortInUse& e) { return fmt::format("port {} is already in use", e.port); },
          [](const ListenFailed& e) {
            return fmt::format("cannot listen on 127.0.0.1:{}: {}", e.port, e.message);
          },
          [](const CliNotFound&) { return std::string("Claude Code CLI not found"); },
          [](const SpawnFailed& e) { return "cannot start claude: " + e.message; },
          [](const PlainMessage& e) { return e.message; },
          [](const HttpFailed& e) { return fmt::format("HTTP {}: {}", e.status, e.message); },
          [](const NetworkFailed& e) { return "network error: " + e.message; },
          [](const InvalidResponse& e) { return "invalid response: " + e.message; },
          [](const TimedOut&) { return std::string("timed out"); },
          [](const Cancelled&) { return std::string("cancelled"); },
          [](const ApiMessage& e) { return e.message; },
      },
      error);
}

std::optional<std::string> classify_cli_failure(std::string_view error, std::string_view identity,
                                                std::string_view label) {
  const std::string text = lower_ascii(error);
  // The missing program is tested before the credentials, so a text that matches both lists gets
  // the install message.
  if (contains_any(text, {"enoent", "no such file or directory", "cannot find the file"})) {
    return pick("这台电脑上没有找到 Claude Code。请安装它，或者在 设置 → 模型 里指定它的路径。",
                "Claude Code wasn't found on this computer. Install it, or set its path in "
                "Settings → Models.");
  }
  if (!contains_any(text, {"401", "403", "authentication", "invalid api key", "invalid bearer",
                           "oauth", "please run /login", "not logged in", "unauthorized",
                           "token has expired", "revoked"})) {
    // No phrase matched: the caller gets no replacement and still holds the original text.
    return std::nullopt;
  }
  // The label fills the placeholder. With identity "config:x" and label "Work", the English text
  // begins "Work's Claude account isn't signed in".
  if (identity.starts_with("config:")) {
    return base::format_placeholders(
        pick("Claude 账号「{}」还没登录：在模型菜单或 设置 → 模型 里点「登录」",
             "{}'s Claude account isn't signed in — Sign in from the model menu or Settings → "
             "Models"),
        {label});
  }
  if (identity.starts_with("url:") || identity.starts_with("direct:")) {
    return base::format_placeholders(pick("{} 拒绝了这个 key：到 设置 → 模型 里检查一下",
                                          "{} refused the key — check it in Settings → Models"),
                                     {label});
  }
  // Reached by every identity without one of the three prefixes, "login" among them; the label is
  // not used here.
  return pick("Claude Code 还没登录。在终端运行 `claude`，输入 /login 登录，或者换一个模型。",
              "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick "
              "another model.");
}

} // namespace lanternix::agent
