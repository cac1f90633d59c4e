// System accounts the servers run as, and the small pieces of ownership and secrecy around them:
// handing a folder to an account, and random passwords so no test server has a built-in one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace lanternix::testing {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Servers that refuse to run as root (PostgreSQL) or drop to their own account (MariaDB) need to
// know which case they are in.
bool running_as_root();

// The account from the system's user database; none when it does not exist.
std::optional<Account> find_account(const std::string& name);

// The account this program runs as.
Account current_account();

// Gives `tree` and everything in it to the account (without following links).
std::expected<void, std::string> give_to(const std::filesystem::path& tree, const Account& account);

// 24 lowercase hex characters from the kernel's random source.
std::string random_secret();

} // namespace lanternix::testing
