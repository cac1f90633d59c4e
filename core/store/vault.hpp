// The vault key: 32 random bytes made once per installation that seal every local secret. It
// lives in the system keychain (the Secret Service item of the application identifier with user
// "vault"), else in `vault.key` in the data directory, as unpadded standard Base64 text.
//
// A key found only in the file moves into the keychain when the keychain accepts it. A keychain
// item that does not hold a key stops the boot: making a new key would orphan every secret.
// `LANTERNIX_VAULT=file` keeps the key in the file only.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lanternix::core {

// 32 key bytes, overwritten with zeros when destroyed; moves leave zeros behind.
class VaultKey {
public:
  VaultKey() = default;
  explicit VaultKey(std::span<const unsigned char, 32> bytes);
  VaultKey(VaultKey&& other) noexcept;
  VaultKey& operator=(VaultKey&& other) noexcept;
  VaultKey(const VaultKey&) = delete;
  VaultKey& operator=(const VaultKey&) = delete;
  ~VaultKey();

  std::span<const unsigned char, 32> bytes() const { return bytes_; }

private:
  std::array<unsigned char, 32> bytes_{};
};

inline constexpr std::string_view vault_file_name = "vault.key";

// Written beside the store once the key is known to be in the keychain: from then on a keychain
// that cannot be read stops the boot instead of making a second key.
inline constexpr std::string_view vault_keyring_marker = "vault.keyring";

struct VaultChoice {
  VaultKey key;
  std::string source; // "keyring" or "file"
  // A file key found beside a different keychain key (made while the keychain could not be
  // read): what it sealed is sealed again with `key`, then the file goes (`migrate_vault_key`).
  std::optional<VaultKey> previous;
};

// ---- the keychain ----

class Keychain {
public:
  virtual ~Keychain() = default;
  // The item's secret text; nothing when there is no such item; an error for any other failure.
  virtual std::expected<std::optional<std::string>, std::string> read_secret() = 0;
  virtual std::expected<void, std::string> store_secret(std::string_view text) = 0;
};

// Opens the keychain for the item; fails when the keychain cannot even be reached.
using KeychainOpener = std::function<std::expected<std::unique_ptr<Keychain>, std::string>()>;

// The Secret Service item with attributes service = `service` and username "vault".
std::expected<std::unique_ptr<Keychain>, std::string> secret_service_keychain(std::string service);

// ---- obtaining the key ----

// The key of this installation, made when there is none. Errors: the damaged-item message in the
// current language, or a key file that cannot be written.
std::expected<VaultChoice, std::string> obtain_vault_key(const std::filesystem::path& data_dir,
                                                         bool file_only,
                                                         const KeychainOpener& open_keychain);

// As above, with `LANTERNIX_VAULT` and the Secret Service item of the application identifier.
std::expected<VaultChoice, std::string> obtain_vault_key(const std::filesystem::path& data_dir);

// The key in `vault.key`, when the file holds exactly 32 bytes of Base64; nothing otherwise.
std::optional<VaultKey> read_vault_file(const std::filesystem::path& data_dir);

// Refuses a `vault.key` that is not the user's own private file; a missing file passes.
std::expected<void, std::string> check_vault_file(const std::filesystem::path& data_dir);

} // namespace lanternix::core
