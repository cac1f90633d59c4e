/*
 * Runs a caller's statements as one transaction, holding the store's lock from before BEGIN until
 * the commit or rollback is done.
 */
#include "core/store/transaction.hpp"

namespace lanternix::core {

Rpc<void> in_transaction(Store& store,
                         const std::function<sqlite::Result<void>(sqlite::Connection&)>& body) {
  auto locked = store.lock();
  if (auto begun = locked->execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(store_error(begun.error().message));
  }
  auto done = body(*locked);
  if (done) {
    // A failed commit replaces the body's success, so both kinds of failure leave through the one
    // rollback below.
    if (auto committed = locked->execute("COMMIT"); !committed) {
      done = std::unexpected(committed.error());
    }
  }
  if (!done) {
    (void)locked->execute("ROLLBACK");
    return std::unexpected(store_error(done.error().message));
  }
  return {};
}

} // namespace lanternix::core
