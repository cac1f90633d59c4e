// Initialised data folders made once per test process and copied for every further server of the
// same kind: initdb and mariadb-install-db take seconds, a copy a fraction of that. The
// templates live in temporary folders removed when the process exits.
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

} // namespace lanternix::testing
