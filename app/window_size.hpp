// The main window's size: the one it had when last changed, kept in the data folder, else the
// shell's default; never more than the work area of its monitor, never less than the smallest
// the page is laid out for.
#pragma once

#include <filesystem>
#include <gtk/gtk.h>
#include <optional>

namespace lanternix::app {

struct WindowSettings;

struct WindowSize {
  int width = 0;
  int height = 0;
};

WindowSize starting_window_size(const WindowSettings& settings,
                                const std::optional<std::filesystem::path>& data_folder);

// Writes the window's size into the data folder a moment after each change (a maximized or
// fullscreen window leaves the size it returns to).
void keep_window_size(GtkWindow* window, const std::filesystem::path& data_folder);

} // namespace lanternix::app
