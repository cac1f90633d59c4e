#include "app/crash_report.hpp"

#include "base/files.hpp"

#include <atomic>
#include <backtrace.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

namespace lanternix::app {

namespace {

constexpr std::string_view crash_file = "crash.log";
constexpr std::string_view told_file = "last-crash.log";

struct FatalSignal {
  int number;
  std::string_view name;
  // Raised by the processor for the instruction it interrupted, which runs again when the
  // handler returns and raises it again.
  bool repeats;
};
constexpr FatalSignal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV, a bad memory access", true},
    {SIGBUS, "SIGBUS, a bus error", true},
    {SIGILL, "SIGILL, an illegal instruction", true},
    {SIGFPE, "SIGFPE, an arithmetic fault", true},
    {SIGABRT, "SIGABRT, an abort", false},
    // GLib's fatal errors (g_error) stop at a breakpoint instruction, past which they would spin.
    {SIGTRAP, "SIGTRAP, a breakpoint trap", false},
};
constexpr std::size_t frame_limit = 64;

// Everything the handler uses, made at install: a signal handler must not allocate.
struct CrashState {
  backtrace_state* trace = nullptr;
  char log_path[4096] = {};
  struct sigaction previous[std::size(fatal_signals)] = {};
  int fds[2] = {STDERR_FILENO, -1};
  std::size_t frames = 0;
  // The report starts at the frame the signal interrupted, past the handler's own and the
  // kernel's return trampoline; 0 when the processor's context does not say.
  std::uintptr_t interrupted = 0;
  bool reached = false;
};
CrashState crash;
std::atomic_flag reporting = ATOMIC_FLAG_INIT;

// One line of the report, built in a fixed buffer and written to every output at once.
class ReportLine {
public:
  ReportLine& text(std::string_view part) {
    const std::size_t room = sizeof buffer_ - 1 - used_;
    const std::size_t count = part.size() < room ? part.size() : room;
    std::memcpy(buffer_ + used_, part.data(), count);
    used_ += count;
    return *this;
  }
  ReportLine& number(std::uintmax_t value, unsigned base = 10) {
    char digits[32];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 && count < sizeof digits);
    if (base == 16) {
      text("0x");
    }
    while (count > 0) {
      text(std::string_view(&digits[--count], 1));
    }
    return *this;
  }
  void write() {
    buffer_[used_++] = '\n';
    for (const int fd : crash.fds) {
      if (fd < 0) {
        continue;
      }
      for (std::size_t done = 0; done < used_;) {
        const ssize_t wrote = ::write(fd, buffer_ + done, used_ - done);
        if (wrote <= 0) {
          break;
        }
        done += static_cast<std::size_t>(wrote);
      }
    }
  }

private:
  char buffer_[2048];
  std::size_t used_ = 0;
};

// A library without line tables still has its symbol table: the frame is named from that.
const char* symbol_at(std::uintptr_t pc) {
  const char* found = nullptr;
  backtrace_syminfo(
      crash.trace, pc,
      [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
        *static_cast<const char**>(data) = symbol;
      },
      [](void*, const char*, int) {}, &found);
  return found;
}

int write_frame(void*, std::uintptr_t pc, const char* file, int line, const char* function) {
  if (pc == 0 || pc == UINTPTR_MAX) {
    return 0;
  }
  if (!crash.reached) {
    if (pc != crash.interrupted) {
      return 0;
    }
    crash.reached = true;
  }
  ReportLine frame;
  frame.text("  #").number(crash.frames).text(" ").number(pc, 16).text(" in ");
  // Names stay as the linker knows them: the demangler allocates, which a handler must not.
  const char* name = function != nullptr ? function : symbol_at(pc);
  frame.text(name != nullptr ? name : "??");
  if (file != nullptr) {
    frame.text(" at ").text(file).text(":").number(static_cast<std::uintmax_t>(line));
  }
  frame.write();
  return ++crash.frames >= frame_limit ? 1 : 0;
}

void no_symbols(void*, const char* message, int) {
  ReportLine line;
  line.text("  (backtrace: ").text(message != nullptr ? message : "no symbols").text(")");
  line.write();
}

std::string_view signal_name(int number) {
  for (const auto& fatal : fatal_signals) {
    if (fatal.number == number) {
      return fatal.name;
    }
  }
  return "a fatal signal";
}

// Hands the signal to what handled it before (the default action, or a sanitizer's handler).
void pass_on(int number, const siginfo_t* info) {
  bool repeats = false;
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    if (fatal_signals[i].number == number) {
      sigaction(number, &crash.previous[i], nullptr);
      repeats = fatal_signals[i].repeats;
    }
  }
  // A fault the processor raised happens again when the handler returns, now for the previous
  // handler, with its own address; a signal that was sent, or does not repeat, is sent again.
  const bool from_processor = info != nullptr && info->si_code > 0;
  if (!(repeats && from_processor)) {
    raise(number);
  }
}

std::uintptr_t interrupted_pc(const void* context) {
  if (context == nullptr) {
    return 0;
  }
  const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine.pc);
#else
  return 0;
#endif
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  if (reporting.test_and_set()) {
    // Another thread is writing its report and ends the process after it.
    for (;;) {
      pause();
    }
  }
  crash.fds[1] = base::open_private_file(crash.log_path, O_WRONLY | O_TRUNC);
  const auto thread = static_cast<std::uintmax_t>(syscall(SYS_gettid));
  ReportLine head;
  head.text("Lanternix stopped unexpectedly: signal ").number(static_cast<unsigned>(number));
  head.text(" (").text(signal_name(number)).text(")");
  if (info != nullptr && (number == SIGSEGV || number == SIGBUS)) {
    head.text(" at address ").number(reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  }
  if (thread == static_cast<std::uintmax_t>(getpid())) {
    head.text(" on the main thread");
  } else {
    head.text(" on thread ").number(thread);
  }
  head.write();
  if (crash.trace != nullptr) {
    crash.interrupted = interrupted_pc(context);
    crash.reached = crash.interrupted == 0;
    backtrace_full(crash.trace, 0, write_frame, no_symbols, nullptr);
    if (!crash.reached) {
      // The unwinder did not pass the interrupted frame: every frame it found, then.
      crash.reached = true;
      backtrace_full(crash.trace, 0, write_frame, no_symbols, nullptr);
    }
  }
  if (crash.fds[1] >= 0) {
    close(crash.fds[1]);
    crash.fds[1] = -1;
  }
  pass_on(number, info);
}

void ignore_state_error(void*, const char*, int) {}

} // namespace

void install_crash_report(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path = (folder / crash_file).string();
  if (path.size() >= sizeof crash.log_path) {
    return;
  }
  std::memcpy(crash.log_path, path.c_str(), path.size() + 1);
  crash.trace = backtrace_create_state(nullptr, 1, ignore_state_error, nullptr);
  // A handler needs a stack of its own for the main thread's stack overflow.
  static constexpr std::size_t alternate_size = 256 * 1024;
  stack_t alternate{};
  alternate.ss_sp = std::malloc(alternate_size);
  alternate.ss_size = alternate_size;
  if (alternate.ss_sp != nullptr) {
    sigaltstack(&alternate, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    sigaction(fatal_signals[i].number, &action, &crash.previous[i]);
  }
}

std::optional<std::filesystem::path> take_previous_crash(const std::filesystem::path& folder) {
  const auto report = folder / crash_file;
  std::error_code error;
  if (!std::filesystem::exists(report, error)) {
    return std::nullopt;
  }
  const auto told = folder / told_file;
  std::filesystem::rename(report, told, error);
  if (error) {
    return std::nullopt;
  }
  return told;
}

} // namespace lanternix::app
