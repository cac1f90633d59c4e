// What a crash of the program leaves behind, and what the next start says of it.
//
// Once installed, a fatal signal in any thread (a bad memory access, a bus error, an illegal
// instruction, an arithmetic fault, an abort, a trap) writes one line naming the signal and the
// thread, then the backtrace with each frame symbolised from the line tables the build keeps, to
// standard error and to crash.log in the data folder; then the signal ends the process as it
// would have (a sanitizer's own handler, installed before, still gets it). The handler does only
// what a signal handler may: the backtrace state and the alternate stack are made at install,
// libbacktrace reads the line tables through mmap, the report is built in fixed buffers and
// written with write(2), and function names are left mangled.
//
// The next start on the same folder moves that report to last-crash.log, so it is told once.
#pragma once

#include <filesystem>
#include <optional>

namespace lanternix::app {

// From now on, a fatal signal leaves its report in the folder's crash.log (the folder is made
// when missing). Call once, early, on the main thread.
void install_crash_report(const std::filesystem::path& folder);

// The report an earlier run left in the folder, moved to last-crash.log: that path, or none when
// there was no report.
std::optional<std::filesystem::path> take_previous_crash(const std::filesystem::path& folder);

} // namespace lanternix::app
