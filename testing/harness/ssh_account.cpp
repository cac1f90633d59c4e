/*
 * Keeps one system account with a known password for tests that sign in through sshd.
 * ensure_ssh_test_account() holds a file lock while it compares two pieces of state, the account
 * in the user database and the password recorded in state_dir, and repairs whichever is missing.
 * The password reaches the system only as a hash, through usermod or useradd.
 */
#include "testing/harness/ssh_account.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "testing/harness/accounts.hpp"
#include "testing/harness/tools.hpp"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

const std::string account_name = "lanxtest";
const fs::path state_dir = "/var/lib/lanternix-testing";
const fs::path password_file = state_dir / "lanxtest.password";

// The password as /etc/shadow keeps it, with the system's preferred method.
std::expected<std::string, std::string> password_hash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null prefix and zero count select the library's default method and cost, and the null
  // random bytes make it draw the salt from the system.
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::unexpected(std::string("crypt_gensalt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  // crypt_r can report failure with a string starting with '*' instead of null; such a string must
  // not be stored as a hash.
  if (hash == nullptr || hash[0] == '*') {
    return std::unexpected(std::string("crypt: ") + std::strerror(errno));
  }
  return std::string(hash);
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
public:
  static std::expected<FileLock, std::string> take(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Waits while another process holds the lock, so a second test binary continues only once the
    // first has finished.
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) {
      return std::unexpected("cannot lock " + path.string() + ": " + std::strerror(errno));
    }
    return FileLock(std::move(fd));
  }

private:
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_; // closing the file releases the lock
};

std::expected<void, std::string> set_password(bool exists, const std::string& password) {
  auto hash = password_hash(password);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  ToolRun run = exists ? ToolRun{.program = "usermod", .args = {"--password", *hash, account_name}}
                       : ToolRun{.program = "useradd",
                                 .args = {"--system", "--user-group", "--no-create-home",
                                          "--home-dir", "/nonexistent", "--shell", "/bin/sh",
                                          "--password", *hash, account_name}};
  if (auto done = run_tool_ok(run); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

} // namespace

std::expected<SshAccount, std::string> ensure_ssh_test_account() {
  if (auto made = base::create_private_dir(state_dir); !made) {
    return std::unexpected(made.error());
  }
  auto lock = FileLock::take(state_dir / "lock");
  if (!lock) {
    return std::unexpected(lock.error());
  }
  auto recorded = base::read_file(password_file);
  std::string password = recorded ? std::string(base::trim(*recorded)) : std::string();
  bool exists = find_account(account_name).has_value();
  // With both present nothing is changed, so tests already using the password are not disturbed. A
  // recorded password without an account is reused for the new account; an account without a
  // record gets a new password.
  if (exists && !password.empty()) {
    return SshAccount{account_name, password};
  }
  if (password.empty()) {
    password = random_secret();
  }
  if (auto set = set_password(exists, password); !set) {
    return std::unexpected(set.error());
  }
  // Recorded only after the system accepted it. If this write fails, a later call finds no record
  // and sets a fresh password.
  if (auto written = base::write_file_atomic(password_file, password + "\n"); !written) {
    return std::unexpected(written.error());
  }
  return SshAccount{account_name, password};
}

} // namespace lanternix::testing
