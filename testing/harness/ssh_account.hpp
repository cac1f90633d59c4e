// The system account tests sign in to the test sshd as with a password. sshd checks passwords
// against the system's own user database, so as root the harness keeps one account, lanxtest,
// created on first use with a random password. The password is kept where only root can read it
// (/var/lib/lanternix-testing), so test binaries running side by side agree on it and none of
// them changes it under another's feet.
#pragma once

#include <expected>
#include <string>

namespace lanternix::testing {

struct SshAccount {
  std::string name;
  std::string password;
};

// Creates the account (or gives it back its recorded password) when needed. Root only.
std::expected<SshAccount, std::string> ensure_ssh_test_account();

} // namespace lanternix::testing
