/*
 * Asks the accounts for the model choice through their hook and falls back to the model in the
 * given settings.
 */
#include "core/accounts/account_hooks.hpp"

#include "core/core.hpp"

namespace lanternix::core {

boost::json::value effective_model_choice(Core& core, const RequestScope& scope,
                                          const Prefs& prefs) {
  if (const auto* effective = core.account_hooks.effective_model.get()) {
    return (*effective)(core, scope, prefs);
  }
  return prefs.model;
}

} // namespace lanternix::core
