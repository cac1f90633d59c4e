/*
 * Puts counting versions in place of the C allocator's entry points, each passing its request on
 * to glibc and updating two shared counters, the bytes in use and their peak. A reset lowers the
 * peak to the present use, so a later peak minus the reset's answer is what was held on top in
 * between. Under AddressSanitizer the replacements are left out and both counters stay 0.
 */
#include "bench/heap_count.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <malloc.h>
#include <unistd.h>

namespace lanternix::bench {
namespace {

// Constant-initialised, so the counters are ready even for allocations made before other static
// objects are constructed.
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

[[maybe_unused]] void add(std::size_t bytes) {
  const std::size_t now = in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a peak at
  // least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

[[maybe_unused]] void remove(std::size_t bytes) {
  in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

} // namespace

std::size_t reset_heap_peak() {
  const std::size_t now = in_use.load(std::memory_order_relaxed);
  peak.store(now, std::memory_order_relaxed);
  return now;
}

std::size_t heap_peak() {
  return peak.load(std::memory_order_relaxed);
}

} // namespace lanternix::bench

#ifndef __SANITIZE_ADDRESS__

// glibc's own allocator under its exported second names; these definitions in the program take
// the place of the public ones for every library the process loads.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

void* counted(void* block) {
  if (block != nullptr) {
    // Counts the usable size, which can exceed the request, because `free` can ask for that same
    // figure and subtract exactly what was added.
    lanternix::bench::add(malloc_usable_size(block));
  }
  return block;
}

bool valid_alignment(std::size_t alignment) {
  // The bit test passes only powers of two: 24 & 23 is 16, so 24 is refused.
  return alignment % sizeof(void*) == 0 && (alignment & (alignment - 1)) == 0 && alignment != 0;
}

} // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  return counted(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  return counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) noexcept {
  // Read before the call, since the old block may be gone afterwards.
  const std::size_t before = block != nullptr ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  if (moved != nullptr || size == 0) { // a failed realloc keeps the block; a size of 0 frees it
    lanternix::bench::remove(before);
    counted(moved);
  }
  return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}

void free(void* block) noexcept {
  if (block != nullptr) {
    lanternix::bench::remove(malloc_usable_size(block));
  }
  __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (!valid_alignment(alignment)) {
    return EINVAL;
  }
  void* block = counted(__libc_memalign(alignment, size));
  if (block == nullptr) {
    return ENOMEM;
  }
  *out = block;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with pages of 4096, 5000 bytes become 8192. `memalign` does the
  // counting.
  return memalign(page, (size + page - 1) / page * page);
}

} // extern "C"

#endif
