/*
 * Decides after each end of the web process whether the page is loaded again, and builds the GTK
 * page shown when it is not. Every load must be reported through `loading`, because the age of an
 * end is measured from the last reported load. Ends that come soon after it collect in a row, and
 * the stopped page takes its count and last reason from there.
 */
#include "app/view_ends.hpp"

#include "app/shell.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/language.hpp"

#include <fmt/format.h>

namespace lanternix::app {

void ViewEnds::loading(Clock::time_point at) {
  loaded_at_ = at;
}

// With loads that each end after 2 s, the first three ends return true and the fourth returns
// false. An end at exactly 30 s is not soon, and neither is one with no load recorded.
bool ViewEnds::load_again_after_end(Clock::time_point at, EndReason reason) {
  // Kept for every end, even one that breaks the row. `EndReason` holds views, so the text behind
  // them must outlive this object.
  last_reason_ = reason;
  const bool soon = loaded_at_ && at - *loaded_at_ < soon_after_load;
  if (!soon) {
    ends_.clear(); // a page that ran a while breaks the row
    return true;
  }
  ends_.push_back(fmt::format("{} the page's web process ended ({}) {:.1f} s after its load",
                              base::rfc3339_now(), reason.en,
                              std::chrono::duration<double>(at - *loaded_at_).count()));
  // The row is not cleared on false, so further soon ends are refused too, until a page has run
  // long enough.
  return static_cast<int>(ends_.size()) <= reloads_in_a_row;
}

namespace {

GtkWidget* wrapped_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Limits the natural width; without it a long paragraph could ask for a very wide line before
  // wrapping.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE); // the log's path can be copied
  return label;
}

} // namespace

void show_view_stopped(Shell& shell, const ViewEnds& ends,
                       const std::optional<std::filesystem::path>& log) {
  // Relies on the window's single child being a `GtkStack`.
  auto* stack = GTK_STACK(gtk_bin_get_child(GTK_BIN(shell.window)));
  // A page from an earlier call is removed first, since names in a stack should be unique and its
  // count and reason would be out of date.
  if (GtkWidget* shown = gtk_stack_get_child_by_name(stack, view_stopped_name)) {
    gtk_widget_destroy(shown);
  }
  const auto reason = ends.last_reason();
  const std::string count = std::to_string(ends.ends_in_a_row().size());
  // The values go in by position, the count and then the reason, so both texts must name them in
  // that order.
  std::string body = base::format_placeholders(
      core::pick_text("页面的网页进程在载入后不久连续结束了 {} 次（最后一次：{}），Lanternix "
                      "已不再重新载入它。Lanternix 本身仍在运行：MCP 服务、lanx 和正在执行的语句"
                      "照常进行。",
                      "The page's web process ended {} times in a row soon after loading (the "
                      "last time {}), so Lanternix stopped loading it again. Lanternix itself "
                      "keeps running: the MCP server, lanx and statements already running go on."),
      {count, core::pick_text(reason.zh, reason.en)});
  if (log) {
    body += core::pick_text("\n\n这些结束记录在 ", "\n\nThe ends are logged in ");
    body += log->string();
    body += core::pick_text("。", ".");
  }
  body += core::pick_text("\n\n请从托盘菜单退出 Lanternix 并重新启动，以重新打开页面。",
                          "\n\nQuit Lanternix from the tray menu and start it again to open the "
                          "page anew.");

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(page, view_stopped_name);
  gtk_widget_set_halign(page, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(page, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(page), 24);
  GtkWidget* title = gtk_label_new(nullptr);
  // Escapes the title, so a character such as & in a translation cannot break the markup. The
  // returned string is ours to free.
  char* markup = g_markup_printf_escaped(
      "<big><b>%s</b></big>",
      std::string(core::pick_text("窗口的页面停止了", "The window's page stopped")).c_str());
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_box_pack_start(GTK_BOX(page), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), wrapped_label(body), FALSE, FALSE, 0);
  gtk_stack_add_named(stack, page, view_stopped_name);
  // Must come before the switch below: a `GtkStack` only changes to a child that is already
  // visible.
  gtk_widget_show_all(page);
  gtk_stack_set_visible_child(stack, page);
}

} // namespace lanternix::app
