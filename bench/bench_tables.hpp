// Making the benchmarks' tables on the servers the harness started, each on a client of its own:
// the core's pooled handles only read.
#pragma once

#include "testing/harness/mariadb_server.hpp"
#include "testing/harness/postgres_server.hpp"

#include <boost/asio/thread_pool.hpp>
#include <string>

namespace lanternix::bench {

// Runs the statements; ends the program with the server's message when one fails.
void run_on_postgres(boost::asio::thread_pool& workers, const testing::PostgresServer& server,
                     const std::string& text);
// The same in database "lx", which is made first.
void run_on_mariadb(boost::asio::thread_pool& workers, const testing::MariaDbServer& server,
                    const std::string& text);

} // namespace lanternix::bench
