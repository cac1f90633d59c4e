// A private Secret Service for tests: a session bus of its own and an unlocked gnome-keyring on
// it, in a temporary folder, so keychain tests never touch the user's real keyring.
//
// The service starts once per test process, at the first call of `shared_secret_service`, and
// points DBUS_SESSION_BUS_ADDRESS of this process at its bus; start it before anything in the
// process talks to the session bus, since GLib keeps its first bus connection. Both daemons are
// stopped and the folder removed when the process exits (or, should the process die, the
// daemons are told to stop by the kernel).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

namespace lanternix::testing {

class SecretServiceSession {
public:
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;
  ~SecretServiceSession();

  const std::string& bus_address() const { return bus_address_; }

private:
  friend std::expected<SecretServiceSession*, std::string> shared_secret_service();
  SecretServiceSession() = default;
  static std::expected<std::unique_ptr<SecretServiceSession>, std::string> start();

  std::filesystem::path folder_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

// The session of this process, started on first use; the error says which step failed (for
// example a missing program), and the next call tries again.
std::expected<SecretServiceSession*, std::string> shared_secret_service();

} // namespace lanternix::testing
