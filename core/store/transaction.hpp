// Several statements as one write of the store: all of them, or none after a failure or a kill.
#pragma once

#include "core/rpc_error.hpp"
#include "core/store/store.hpp"

#include <functional>

namespace lanternix::core {

// `body` on the locked connection between BEGIN IMMEDIATE and COMMIT: all of its writes or,
// when it or the commit fails, none (rolled back), as `store_error`.
Rpc<void> in_transaction(Store& store,
                         const std::function<sqlite::Result<void>(sqlite::Connection&)>& body);

} // namespace lanternix::core
