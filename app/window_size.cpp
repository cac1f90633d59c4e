/*
 * Restores and records a GTK window's size through a small JSON file. At start, the stored size or
 * the settings' default is raised to the minimums and then cut to the monitor's work area.
 * Afterwards each configure event updates a heap-held keeper and restarts a timer, whose callback
 * writes the file. Application shutdown flushes a write that is still waiting.
 */
#include "app/window_size.hpp"

#include "app/shell_context.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>

namespace lanternix::app {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

fs::path size_file(const fs::path& data_folder) {
  return data_folder / "window.json";
}

std::optional<WindowSize> kept_size(const fs::path& data_folder) {
  auto text = base::read_file(size_file(data_folder));
  if (!text) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const json::value kept = json::parse(*text, error);
  // A parse error or a non-object root becomes a null pointer here, which the next two lookups
  // pass on, so one test below covers every malformed shape. A fractional number such as 800.5
  // fails is_int64 and rejects both dimensions.
  const auto* object = error ? nullptr : kept.if_object();
  const auto* width = object ? object->if_contains("width") : nullptr;
  const auto* height = object ? object->if_contains("height") : nullptr;
  if (width == nullptr || height == nullptr || !width->is_int64() || !height->is_int64()) {
    return std::nullopt;
  }
  // Clamping happens in 64 bits, before the narrowing to int: 100000 becomes 32768 and -5 becomes
  // 1.
  return WindowSize{static_cast<int>(std::clamp<std::int64_t>(width->as_int64(), 1, 1 << 15)),
                    static_cast<int>(std::clamp<std::int64_t>(height->as_int64(), 1, 1 << 15))};
}

// The work area of the primary monitor (else the first); none without a display.
std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return std::nullopt;
  }
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) {
    return std::nullopt;
  }
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

struct SizeKeeper {
  fs::path data_folder;
  WindowSize size;
  // GLib source id of the waiting write; 0 means none is waiting.
  guint pending = 0;
};

gboolean write_kept_size(gpointer data) {
  auto& keeper = *static_cast<SizeKeeper*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten or the next configure
  // event would try to remove a dead one.
  keeper.pending = 0;
  const json::object kept{{"width", keeper.size.width}, {"height", keeper.size.height}};
  // A folder that cannot be written leaves the next start at the default size.
  (void)base::write_file_atomic(size_file(keeper.data_folder), json::serialize(kept));
  return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& keeper = *static_cast<SizeKeeper*>(data);
  GdkWindow* surface = gtk_widget_get_window(widget);
  const unsigned state =
      surface != nullptr ? static_cast<unsigned>(gdk_window_get_state(surface)) : 0u;
  // Leaving early keeps the last normal size in the keeper, and a write already waiting still
  // stores that one.
  if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) {
    return FALSE;
  }
  gtk_window_get_size(GTK_WINDOW(widget), &keeper.size.width, &keeper.size.height);
  // A drag sends many changes: the size is written once it rests.
  if (keeper.pending != 0) {
    g_source_remove(keeper.pending);
  }
  // Changes at 0, 300 and 600 ms thus give a single write at about 1000 ms.
  keeper.pending = g_timeout_add(400, write_kept_size, &keeper);
  return FALSE;
}

} // namespace

WindowSize starting_window_size(const WindowSettings& settings,
                                const std::optional<fs::path>& data_folder) {
  WindowSize size{settings.width, settings.height};
  if (data_folder) {
    size = kept_size(*data_folder).value_or(size);
  }
  size.width = std::max(size.width, settings.min_width);
  size.height = std::max(size.height, settings.min_height);
  // The work area is applied last, so it wins over the minimum: with a minimum width of 800 and an
  // area 720 wide, the result is 720.
  if (auto area = work_area()) {
    size.width = std::min(size.width, area->width);
    size.height = std::min(size.height, area->height);
  }
  return size;
}

void keep_window_size(GtkWindow* window, const fs::path& data_folder) {
  // The keeper lives as long as the window.
  auto* keeper = new SizeKeeper{data_folder, {}, 0};
  g_object_set_data_full(G_OBJECT(window), "lanternix-size-keeper", keeper,
                         +[](gpointer data) { delete static_cast<SizeKeeper*>(data); });
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), keeper);
  // A change still resting when the program quits is written as it goes.
  if (GtkApplication* application = gtk_window_get_application(window)) {
    g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                       auto& resting = *static_cast<SizeKeeper*>(data);
                       if (resting.pending != 0) {
                         g_source_remove(resting.pending);
                         write_kept_size(&resting);
                       }
                     }),
                     keeper);
  }
}

} // namespace lanternix::app
