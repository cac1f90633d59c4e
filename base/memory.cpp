/*
 * Two calls into glibc's allocator; setting the threshold explicitly also ends its dynamic
 * adjustment.
 */
#include "base/memory.hpp"

#include <malloc.h>

namespace lanternix::base {

void keep_large_blocks_mapped() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_mapping_bytes));
}

void give_back_free_memory() {
  malloc_trim(0);
}

} // namespace lanternix::base
