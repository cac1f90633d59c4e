// The window's cold start under Xvfb: the real `lanternix` program started on a private display
// and session bus with a home folder of its own that it has never run in, timed from the spawn to
// the first frame on the screen that shows the page's content; beside it `bare_page_view`, a web
// view alone showing the same built page from the same origin with the page's own in-page back
// end, timed the same way. Goal: the window within 1.5× the bare view.
//
// "Page content" is read off the screen itself: the screen's distinct colours over a grid of its
// pixels. An empty Xvfb screen has one, a mapped window whose page has not painted one or two,
// and a painted page many (text, borders, the sidebar's shades). Each run ends with its program
// killed and the screen empty again before the next one starts. The sides alternate
// (bench/alternate.hpp) after a warm-up run each, so the system's file cache serves both alike.
//
// At the end one more start of the window prints its log beside the time its first content
// showed: what the start waited for.
#include "app/tests/desktop_session.hpp"
#include "bench/alternate.hpp"
#include "bench/bench_support.hpp"
#include "testing/harness/build_locations.hpp"
#include "testing/harness/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>

namespace lanternix::bench {
namespace {

using Clock = std::chrono::steady_clock;
using app::testing::DesktopSession;
using app::testing::RunningProgram;

constexpr std::size_t content_colours = 8;
constexpr auto start_limit = std::chrono::seconds(60);
constexpr auto poll_every = std::chrono::milliseconds(10);

// The screen of a display, read back through its own X connection.
class ScreenReader {
public:
  explicit ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~ScreenReader() {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  bool open() const { return display_ != nullptr; }

  // The distinct colours of every eighth pixel each way.
  std::size_t colours() const {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
      return 0;
    }
    std::set<unsigned long> seen;
    for (int y = 0; y < attributes.height; y += 8) {
      for (int x = 0; x < attributes.width; x += 8) {
        seen.insert(XGetPixel(image, x, y));
      }
    }
    XDestroyImage(image);
    return seen.size();
  }

  // Polls until `done(colours)` holds; the time it took, or none at the limit.
  template <typename Done>
  std::optional<double> wait_until(Clock::time_point since, Done done) const {
    while (Clock::now() - since < start_limit) {
      if (done(colours())) {
        return seconds_since(since);
      }
      std::this_thread::sleep_for(poll_every);
    }
    return std::nullopt;
  }

private:
  Display* display_;
};

// One cold start of `program`: a fresh home, the spawn, the first content on the screen.
struct Start {
  std::unique_ptr<RunningProgram> program;
  std::optional<double> content_seconds;
  std::string wall_clock; // when it was spawned, as the program's log writes its times
};

std::string wall_clock_now() {
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text) + "." + std::to_string(1000 + millis).substr(1);
}

Start start_once(const DesktopSession& session, const ScreenReader& screen,
                 const std::string& program, const lanternix::testing::TempDir& home) {
  RunningProgram::Options options;
  options.home = home.path();
  options.data_home = home.path() / "data";
  Start start;
  start.wall_clock = wall_clock_now();
  const auto spawned = Clock::now();
  auto running = RunningProgram::start(session, program, options);
  if (!running) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), running.error().c_str());
    return start;
  }
  start.program = std::move(*running);
  start.content_seconds =
      screen.wait_until(spawned, [](std::size_t colours) { return colours >= content_colours; });
  return start;
}

// A side: one cold start timed, then the program killed and the screen left empty.
Side start_side(std::string name, const DesktopSession& session, const ScreenReader& screen,
                std::string program) {
  return Side{std::move(name), [&session, &screen, program] {
                auto home = lanternix::testing::TempDir::create("window-start-");
                if (!home) {
                  return Sample{};
                }
                Start start = start_once(session, screen, program, *home);
                start.program.reset();
                const bool cleared =
                    screen
                        .wait_until(Clock::now(), [](std::size_t colours) { return colours <= 1; })
                        .has_value();
                Sample sample;
                sample.ok = start.content_seconds.has_value() && cleared;
                sample.seconds = start.content_seconds.value_or(0);
                return sample;
              }};
}

} // namespace
} // namespace lanternix::bench

int main(int argc, char** argv) {
  using namespace lanternix;
  using namespace lanternix::bench;
  benchmark::Initialize(&argc, argv);
  const auto window_program = lanternix::testing::built_program("lanternix");
  const auto bare_view_program = lanternix::testing::build_root() / "bench/bare_page_view";

  auto session = app::testing::DesktopSession::start();
  if (!session) {
    exit_with("desktop session", session.error());
  }
  const ScreenReader screen((*session)->display());
  if (!screen.open()) {
    exit_with("Xvfb", "cannot open the display " + (*session)->display());
  }
  const std::string title = "window cold start to first page content";
  register_alternating(title,
                       {start_side("window", **session, screen, window_program),
                        start_side("bare_view", **session, screen, bare_view_program)},
                       20.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();

  auto home = lanternix::testing::TempDir::create("window-start-");
  if (!home) {
    exit_with("home folder", home.error());
  }
  Start start = start_once(**session, screen, window_program, *home);
  if (start.program) {
    std::this_thread::sleep_for(std::chrono::seconds(2)); // what the start logs just after
    std::printf("window spawned at %s, first page content after %.0f ms; its log:\n%s",
                start.wall_clock.c_str(), 1000 * start.content_seconds.value_or(0),
                start.program->log().c_str());
  }
  return 0;
}
