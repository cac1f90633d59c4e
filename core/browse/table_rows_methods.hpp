// The request methods that read data for the data grid, the charts, plans and exports:
// "table.rows", "widget.data", "explain" and "export".
#pragma once

namespace lanternix::core {

class MethodTable;

// Adds the four methods. "export" writes to a path the request names only when the person chose
// it in the save dialog, so this also makes the table's "app.saveDialog" remember its choices:
// add it after the app methods.
void add_table_data_methods(MethodTable& table);

} // namespace lanternix::core
