// How many C++ exceptions this process has raised: for tests that a path which used to raise one
// on every pass (a cancelled wait taken as an exception) now raises none. Counted where the
// unwinder starts, so it sees every `throw`, `throw;` and `std::rethrow_exception`, those inside
// Asio's own machinery too (which carries a failed operation's error as an exception pointer and
// rethrows it into the coroutine that awaited it).
#pragma once

#include <cstdint>

namespace lanternix::engines::test {

std::uint64_t raised_count();

} // namespace lanternix::engines::test
