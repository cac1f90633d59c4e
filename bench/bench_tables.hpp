// Making the benchmarks' tables on the servers the harness started, each on a client of its own:
// the core's pooled handles only read.
#pragma once

#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"

#include <string>

namespace lanternix::bench {

// Runs the statements on `runner` (an io_context or a pool of workers); ends the program with
// the server's message when one fails.
template <typename Runner>
void run_on_postgres(Runner& runner, const testing::PostgresServer& server,
                     const std::string& text);
// The same in database "lx", which is made first.
template <typename Runner>
void run_on_mariadb(Runner& runner, const testing::MariaDbServer& server, const std::string& text);

} // namespace lanternix::bench
