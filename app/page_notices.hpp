// The one-line notices the shell itself has for the person: the page was loaded again after its
// web process ended, or Lanternix stopped unexpectedly the last time and left a report.
//
// A page that is still loading hears no event, so the notices wait in a script that the next
// page load runs before any of its own: it sets `window.__lanxShellNotices` to the list of
// notices ({"kind": ..., more fields per kind}), which the page shows in its own language. The
// page's first request proves its scripts have run; the notices are then dropped, so a later load
// does not show them again. GUI thread only.
#pragma once

#include <boost/json/object.hpp>

namespace lanternix::app {

struct Shell;

// Keeps the notice for the next page load (and the one starting, when its scripts have not run);
// a notice already kept is not kept twice.
void add_page_notice(Shell& shell, boost::json::object notice);

// Puts the notices kept so far into the view's content, for a view made after they were added.
void install_page_notices(Shell& shell);

// The page has started: the notices it was given are dropped.
void page_notices_read(Shell& shell);

} // namespace lanternix::app
