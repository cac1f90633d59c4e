// Deep links of the scheme `lanternix`: "lanternix://approvals" and
// "lanternix://approval/{id}" bring the window forward and reach the page as the event "link"
// {"url"}; any other link is logged as ignored. A link never opens anything by itself.
//
// Links arrive three ways: the one the program was started with (handed on 2 s after setup, so
// the page has subscribed), a second start of the program (its arguments come to the running
// copy), and the desktop's registration of the scheme, which starts the program with the link.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::app {

struct Shell;
struct ShellContext;

// The link text as handed on: trimmed, the scheme in lower case; none for text that is no URL.
std::optional<std::string> normalise_link(std::string_view text);

// The part after "lanternix://" up to "?" or "#", trailing "/" removed; none for other links.
std::optional<std::string> link_route(std::string_view link);

// What the log says of a refused link: its route only, never its query or fragment, with
// characters outside printable ASCII shown as "?" and at most 80 of them.
std::string ignored_link_log_text(std::string_view link);

// "approvals", or "approval/" and an id of 1 to 64 ASCII letters, digits, "-" and "_".
bool route_accepted(std::string_view route);

// The deep link among a start's arguments (program path first): only when exactly one argument
// follows, it is a URL, and its scheme is one of `schemes`.
std::optional<std::string> link_in_arguments(std::span<const std::string> arguments,
                                             std::span<const std::string> schemes);

// Shows the window and sends "link" for an accepted link; logs "link ignored: {}" otherwise.
void handle_link(const std::shared_ptr<Shell>& shell, std::string_view link);

// A second start: its link (when there is one) is handled, then the window is shown.
void on_second_instance(const std::shared_ptr<Shell>& shell,
                        std::span<const std::string> arguments);

// Spawned by setup for the links of the program's own start: waits 2 s, then handles each.
void start_links_task(const std::shared_ptr<Shell>& shell, std::vector<std::string> links);

// The desktop entry that starts `program` for links of every configured scheme.
std::string desktop_entry(const ShellContext& context, std::string_view program);

// Registers the program as the desktop's handler of every configured scheme; failures are
// ignored.
void register_link_schemes(const Shell& shell);

} // namespace lanternix::app
