// The request methods of saved connections' live side: closing, live states, tests and
// certificate trust (browsing adds the methods that open and browse a connection).
#pragma once

namespace lanternix::core {

class MethodTable;

// Adds "conn.close", "conn.live", "conn.test" and "conn.trustCert".
void add_conn_methods(MethodTable& table);

} // namespace lanternix::core
