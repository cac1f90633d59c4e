/*
 * Builds failure values and picks the message a person reads for each kind, in the current
 * language. Most kinds have a fixed text that leaves out the description, since that is English
 * and meant for the log. Only the kind for a signature naming another version puts data into its
 * text, and only the catch-all kind returns the description itself.
 */
#include "app/updates/update_failure.hpp"

#include "core/language.hpp"

#include <fmt/format.h>

namespace lanternix::app::updates {

using core::pick_text;

// Leaves both version fields empty, so whoever raises `signed_other` must fill them in afterwards
// or its message has gaps.
UpdateFailure failure(FailureKind kind, std::string detail) {
  return UpdateFailure{kind, std::move(detail), {}, {}};
}

std::string update_error_text(const UpdateFailure& failure) {
  switch (failure.kind) {
  case FailureKind::no_release:
    return std::string(pick_text("这台电脑的系统还没有更新。",
                                 "There is no update for this computer's system yet."));
  case FailureKind::unreachable:
    return std::string(pick_text(
        "现在连不上 Lanternix 的下载站（downloads.lanternix.dev）：Lanternix 过一会儿会再查。",
        "Lanternix's download site (downloads.lanternix.dev) can't be reached right now: "
        "Lanternix looks again later."));
  case FailureKind::stalled:
    // The two minutes are plain words in both texts, so a change of the stall limit needs a change
    // here too.
    return std::string(pick_text(
        "Lanternix 的下载站（downloads.lanternix.dev）两分钟没有发来任何数据，下载停下了，"
        "什么都没有安装。点“现在检查”再试一次。",
        "Lanternix's download site (downloads.lanternix.dev) sent nothing for two minutes, so "
        "the download stopped and nothing was installed. \"Check now\" tries again."));
  case FailureKind::bad_signature:
    return std::string(
        pick_text("更新被拒绝了：它没有 Lanternix 的签名。什么都没有安装。",
                  "The update was refused: it isn't signed with Lanternix's key. Nothing was "
                  "installed."));
  case FailureKind::wrong_format:
    return std::string(pick_text(
        "这个更新的格式不适合这份安装：请从 lanternix.dev 重新安装 Lanternix。",
        "This update isn't in the format this installation takes: reinstall Lanternix from "
        "lanternix.dev."));
  case FailureKind::signed_other:
    // The language is picked at run time, so the format string needs `fmt::runtime` to pass fmt's
    // compile-time check. Both texts must keep the same placeholder order: signed for 1.2.0 and
    // announced as 1.3.0 reads "signed for 1.2.0, not the 1.3.0 it claims to be".
    return fmt::format(
        fmt::runtime(pick_text("更新被拒绝了：它是为 {} 签名的，不是它声称的 {}。什么都没有安装。",
                               "The update was refused: it was signed for {}, not the {} it claims "
                               "to be. Nothing was installed.")),
        failure.signed_version, failure.announced);
  case FailureKind::unsigned_version:
    return std::string(
        pick_text("更新被拒绝了：它的签名没有写明是哪个版本。什么都没有安装。",
                  "The update was refused: its signature doesn't say which version it is. "
                  "Nothing was installed."));
  case FailureKind::other:
    break;
  }
  return failure.detail;
}

} // namespace lanternix::app::updates
