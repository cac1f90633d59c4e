// Handing memory back to the system after large results.
//
// glibc serves a block of 128 KiB or more from a mapping of its own, returned to the system when
// the block is freed, but it raises that threshold to the size of every such block freed (up to
// 32 MiB): after the first large answer, later ones are carved from the heaps instead and stay
// resident after they are freed, and so do the many small blocks a result's rows were made of.
// The core fixes the threshold when it opens; the page's run (once its answer is built) and the
// MCP server (once an answer is written) call `give_back_free_memory` after a large result.
#pragma once

#include <cstddef>

namespace lanternix::base {

// Blocks from this size up are always mapped on their own and unmapped when freed.
inline constexpr std::size_t own_mapping_bytes = 1u << 20;
// An answer from this size up is a large result.
inline constexpr std::size_t large_result_bytes = 8u << 20;

// Fixes glibc's threshold at `own_mapping_bytes`; once, before the first large result.
void keep_large_blocks_mapped();

// Returns the free pages of every heap to the system (malloc_trim): a few milliseconds on a
// large heap, so only after a large result.
void give_back_free_memory();

} // namespace lanternix::base
