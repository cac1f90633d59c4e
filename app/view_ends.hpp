// What the window does when its page's web process ends: the page is loaded again on a new web
// process, unless the page's processes keep ending soon after their loads. A web process that
// dies at every load would otherwise be started again without end, so after a few such ends in a
// row the window shows a page of the shell's own, drawn by GTK without a web process: why the
// view stopped and where its log is. The core and everything it serves (the MCP server, lanx,
// running statements) go on meanwhile. GUI thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternix::app {

// Why a web process ended, in both languages.
struct EndReason {
  std::string_view zh;
  std::string_view en;
};

class ViewEnds {
public:
  using Clock = std::chrono::steady_clock;
  // An end this soon after the page's load counts as ending soon after it...
  static constexpr auto soon_after_load = std::chrono::seconds(30);
  // ...and the page is loaded again after so many such ends in a row, not after one more.
  static constexpr int reloads_in_a_row = 3;

  // The page starts loading on a web process.
  void loading(Clock::time_point at);
  // The web process ended, for `reason`: true when the page is to be loaded again.
  bool load_again_after_end(Clock::time_point at, EndReason reason);

  // The ends soon after their loads in a row so far, one line each (oldest first), for the log.
  const std::vector<std::string>& ends_in_a_row() const { return ends_; }
  // The reason of the latest end.
  EndReason last_reason() const { return last_reason_; }

private:
  std::optional<Clock::time_point> loaded_at_;
  std::vector<std::string> ends_;
  EndReason last_reason_{};
};

struct Shell;

// Shows the shell's own page in place of the web view, in the language of the moment: how many
// ends in a row and the last one's reason, and the log of them by its path when it could be
// written.
void show_view_stopped(Shell& shell, const ViewEnds& ends,
                       const std::optional<std::filesystem::path>& log);

// The name the window's own page has among the window's children, for the tests' driver.
inline constexpr const char* view_stopped_name = "view-stopped";

} // namespace lanternix::app
