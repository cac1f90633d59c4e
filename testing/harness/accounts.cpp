/*
 * Looks up accounts in the system's user database, hands file trees over to them and makes random
 * hex secrets. Both lookups pass a local buffer to the reentrant getpw calls and let one helper
 * turn the result into an Account that owns its name. Handing over changes the root first, then
 * walks below it when it is a real directory, and stops at the first failure, leaving earlier
 * changes in place.
 */
#include "testing/harness/accounts.hpp"

#include <array>
#include <cstring>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace lanternix::testing {

namespace fs = std::filesystem;

namespace {

// The entry's strings point into the caller's buffer, so the name is copied into the Account
// before that buffer goes.
std::optional<Account> account_from(const passwd* entry) {
  if (entry == nullptr) {
    return std::nullopt;
  }
  return Account{entry->pw_name, entry->pw_uid, entry->pw_gid};
}

std::expected<void, std::string> change_owner(const fs::path& path, const Account& account) {
  // lchown changes a symbolic link itself, so a link inside a tree cannot pass ownership on to its
  // target.
  if (::lchown(path.c_str(), account.uid, account.gid) != 0) {
    return std::unexpected("cannot give " + path.string() + " to " + account.name + ": " +
                           std::strerror(errno));
  }
  return {};
}

} // namespace

bool running_as_root() {
  return ::geteuid() == 0;
}

std::optional<Account> find_account(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name is no error here: the call returns 0 and leaves `found` null, which
  // account_from turns into none.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) {
    return std::nullopt;
  }
  return account_from(found);
}

Account current_account() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // A user id without a database entry, as in some containers, still gets an Account, named by its
  // number.
  return account_from(found).value_or(
      Account{std::to_string(::geteuid()), ::geteuid(), ::getegid()});
}

std::expected<void, std::string> give_to(const fs::path& tree, const Account& account) {
  if (auto changed = change_owner(tree, account); !changed) {
    return changed;
  }
  std::error_code ec;
  // symlink_status keeps a link to a directory from counting as a directory, so such a root is not
  // walked.
  if (!fs::is_directory(fs::symlink_status(tree, ec))) {
    return {};
  }
  // A failed increment sets `ec` and ends the loop, so the check after it tells a broken walk from
  // a finished one.
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto changed = change_owner(it->path(), account); !changed) {
      return changed;
    }
  }
  if (ec) {
    return std::unexpected("cannot walk " + tree.string() + ": " + ec.message());
  }
  return {};
}

std::string random_secret() {
  std::array<unsigned char, 12> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round requests only the rest.
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    // High half first: byte 0x3f becomes "3f", and 12 bytes become 24 characters.
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

} // namespace lanternix::testing
