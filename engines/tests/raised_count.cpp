#include "engines/tests/raised_count.hpp"

#include <atomic>
#include <dlfcn.h>
#include <unwind.h>

namespace {

std::atomic<std::uint64_t> raised{0};

} // namespace

// The program's own definition comes before the unwinder's (or a sanitizer's), counts, and calls
// that one on.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  raised.fetch_add(1, std::memory_order_relaxed);
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  return next(exception);
}

namespace lanternix::engines::test {

std::uint64_t raised_count() {
  return raised.load(std::memory_order_relaxed);
}

} // namespace lanternix::engines::test
