// The request methods of saved connections' live side: opening, browsing, closing, live states,
// tests and certificate trust.
#pragma once

namespace lanternix::core {

class MethodTable;

// Adds "conn.open", "conn.objects", "conn.structure", "conn.completions", "conn.close",
// "conn.live", "conn.test" and "conn.trustCert".
void add_conn_methods(MethodTable& table);

} // namespace lanternix::core
