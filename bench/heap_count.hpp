// Heap bytes the process holds, counted at the C allocator, which everything in it calls: our
// code and the standard library through operator new, Boost, libpq, the MariaDB connector. What
// is in use now, and the most that was in use since the last reset.
//
// Memory that the allocator keeps for reuse after a free is not counted, so a run's peak is its
// own even after earlier runs grew the heap (the resident size shows none of that: the allocator
// hands little of it back). Linking this file into a benchmark replaces the allocator's entry
// points with counting ones; sanitizer builds keep their own allocator and read 0 here.
#pragma once

#include <cstddef>

namespace lanternix::bench {

// Starts a new peak at what is in use now; answers that.
std::size_t reset_heap_peak();
std::size_t heap_peak();

} // namespace lanternix::bench
