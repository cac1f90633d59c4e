// Initialised data folders made once and copied for every further server of the same kind:
// initdb and mariadb-install-db take seconds, a copy a fraction of that. A run that names a folder
// in LANTERNIX_TEST_TEMPLATES shares its templates there among all its test processes; otherwise
// each process makes its own, in temporary folders removed when the process exits.
#pragma once

#include "testing/harness/accounts.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lanternix::testing {

// Fills `target` (which must not exist) with a copy of the template named `key`, first made by
// `make` into a folder it is given. Both belong to `owner` when one is named.
std::expected<void, std::string> copy_data_template(
    const std::string& key,
    const std::function<std::expected<void, std::string>(const std::filesystem::path& into)>& make,
    const std::filesystem::path& target, const std::optional<Account>& owner);

// The password of the servers a test gave none. Part of a PostgreSQL cluster, so it names its
// template: one for the whole run where the run shares its templates, else one per process.
const std::string& template_password();

} // namespace lanternix::testing
