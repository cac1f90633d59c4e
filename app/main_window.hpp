// The window "main" with the web view that shows the page, and the shell's window-level
// operations: showing it, the application menu's items, quitting, and the window events
// (closing hides the window; gaining the focus pulls the team workspace once the core is ready).
//
// The web view loads only the page's own origin: every navigation elsewhere, in the main frame
// or in a frame, and every new window is refused.
//
// A web process that ends under the page (a crash, a kill, its memory limit) never takes the
// window with it: the page is loaded again in the same window, with the notice that says so, a
// few times in a row at most when each ends soon after its load (view_ends.hpp).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace lanternix::app {

struct Shell;

// Builds the window and its web view and starts loading the page; GUI thread.
std::expected<void, std::string> build_main_window(const std::shared_ptr<Shell>& shell);

// Shows, restores and focuses the window; from any thread (posted to the GUI thread).
void show_main(const std::shared_ptr<Shell>& shell);

// The application-wide menu handler: "check-for-updates" shows the window and sends the page
// "app.menu" {"item": "check-for-updates"}; other ids do nothing.
void on_menu_event(const std::shared_ptr<Shell>& shell, std::string_view id);

// Ends the program with exit code 0.
void quit_shell(const std::shared_ptr<Shell>& shell);

// The focus hook: with a ready core, starts a team pull; otherwise nothing.
void on_window_focus(const std::shared_ptr<Shell>& shell);

} // namespace lanternix::app
