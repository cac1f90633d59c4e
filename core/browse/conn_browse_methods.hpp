// The request methods that open a saved connection and browse it, added beside the connections'
// own methods.
#pragma once

namespace lanternix::core {

class MethodTable;

// Adds "conn.open", "conn.objects", "conn.structure" and "conn.completions".
void add_conn_browse_methods(MethodTable& table);

} // namespace lanternix::core
