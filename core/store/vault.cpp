/*
 * Finds or makes the 32-byte key that seals local secrets, and keeps it in the Secret Service or
 * in a file. obtain_vault_key checks the key file first, then asks the keychain, and from there
 * uses the stored key, moves the file's key in, stores a new one or falls back to the file. A
 * marker file remembers that the keychain has held the key, and the fallback looks at it before
 * making another. Keys travel as move-only VaultKey objects and become Base64 text only for
 * storage.
 */
#include "core/store/vault.hpp"

#include "base/app_id.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "core/language.hpp"

#include <algorithm>
#include <cstdlib>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

namespace lanternix::core {

namespace fs = std::filesystem;

namespace {

// Texts that held key material are overwritten before they are freed.
void wipe(std::string& text) {
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to be freed. It must run before clear(), which sets the size to zero.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Gives nothing for text that is not Base64 or does not decode to exactly 32 bytes; a trailing
// newline is trimmed first. The decoded buffer is wiped on both paths, since even bytes of the
// wrong length may be part of a key.
std::optional<VaultKey> key_from_text(std::string_view text) {
  auto bytes = base::base64_decode(base::trim(text));
  if (!bytes || bytes->size() != 32) {
    if (bytes) {
      OPENSSL_cleanse(bytes->data(), bytes->size());
    }
    return std::nullopt;
  }
  VaultKey key(std::span<const unsigned char, 32>(bytes->data(), 32));
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

// 32 bytes are 256 bits, at 6 bits a character, so the unpadded text is 43 characters long. The
// caller has to wipe the returned string.
std::string key_text(const VaultKey& key) {
  return base::base64_encode(key.bytes().data(), key.bytes().size(), base::Padding::without);
}

std::expected<VaultKey, std::string> new_key() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes returns 1 only on success; any other result means the buffer must not be used as a
  // key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected("no secure random source");
  }
  VaultKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// A new key written to `vault.key`. The file is private from its first byte, and a key that
// cannot be kept is refused: secrets sealed with it would not open after the next start.
std::expected<VaultChoice, std::string> create_key_file(const fs::path& data_dir) {
  auto key = new_key();
  if (!key) {
    return std::unexpected(key.error());
  }
  // The directory has to exist before the atomic write can put a file into it, as on a first
  // start.
  if (auto made = base::create_private_dir(data_dir); !made) {
    return std::unexpected(made.error());
  }
  std::string text = key_text(*key);
  auto written = base::write_file_atomic(data_dir / vault_file_name, text, 0600);
  wipe(text);
  if (!written) {
    return std::unexpected(written.error());
  }
  return VaultChoice{std::move(*key), "file"};
}

bool keyring_marked(const fs::path& data_dir) {
  std::error_code ignored;
  // The error_code overload does not throw; a marker that cannot be looked up counts as absent.
  return fs::exists(data_dir / vault_keyring_marker, ignored);
}

void mark_keyring(const fs::path& data_dir) {
  if (keyring_marked(data_dir)) {
    return;
  }
  if (auto written = base::write_file_atomic(data_dir / vault_keyring_marker,
                                             "the vault key is in the system keychain\n", 0600);
      !written) {
    // Only logged, because the key itself is already in the keychain. The next start that reads it
    // there finds no marker and tries again.
    spdlog::warn("{}", written.error());
  }
}

std::string keychain_unreadable_message(const std::string& reason) {
  return std::string(pick_text("系统钥匙串里保存着 Lanternix 的密钥，但现在打不开（" + reason +
                                   "）。请解锁钥匙串后重新打开 Lanternix。",
                               "The system keychain holds the Lanternix key but cannot be read "
                               "now (" +
                                   reason + "). Unlock the keychain and start Lanternix again."));
}

// Used whenever the keychain cannot be opened, read or written. The order matters: an existing
// file key wins, then the marker forbids a new key, and only an installation with neither gets a
// fresh one.
std::expected<VaultChoice, std::string> fall_back_to_file(const fs::path& data_dir,
                                                          const std::string& reason) {
  if (auto key = read_vault_file(data_dir)) {
    return VaultChoice{std::move(*key), "file", std::nullopt};
  }
  // The keychain held the key before: a new one would orphan what it sealed.
  if (keyring_marked(data_dir)) {
    return std::unexpected(keychain_unreadable_message(reason));
  }
  spdlog::warn("no secret service ({}); keeping the vault key in a file", reason);
  return create_key_file(data_dir);
}

std::string damaged_item_message() {
  std::string zh =
      "系统钥匙串里的 Lanternix 密钥（" + std::string(base::app_identifier) + "）已损坏。";
  std::string en = "The Lanternix key in the system keychain (" +
                   std::string(base::app_identifier) + ") is damaged.";
  return std::string(pick_text(zh, en));
}

// ---- the Secret Service through libsecret ----

const SecretSchema* vault_schema() {
  // Static, so the returned pointer stays valid for the whole run. DONT_MATCH_NAME makes lookups
  // compare the attributes alone and not the schema name, and the entry with a null name ends the
  // list.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Takes ownership of the error: the message is copied before the error is freed, and the caller's
// pointer must not be used afterwards. A null error gives the general message.
std::string take_error(GError* error) {
  std::string message = error && error->message ? error->message : "unknown Secret Service failure";
  g_clear_error(&error);
  return message;
}

// Owns one reference to the service, given up in the destructor. Copying is deleted because two
// objects would release the same reference twice.
class SecretServiceKeychain final : public Keychain {
public:
  SecretServiceKeychain(SecretService* service, std::string name)
      : service_(service), name_(std::move(name)) {}
  ~SecretServiceKeychain() override { g_object_unref(service_); }
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  std::expected<std::optional<std::string>, std::string> read_secret() override {
    GHashTable* attributes = item_attributes();
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(service_, vault_schema(), attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    // The error is checked before the value, since a null value without an error just means that
    // there is no such item.
    if (error) {
      return std::unexpected(take_error(error));
    }
    if (!value) {
      return std::optional<std::string>();
    }
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // Copied with its explicit size before the unref, which may free the memory that `bytes`
    // points to.
    std::string text(bytes, size);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(text));
  }

  std::expected<void, std::string> store_secret(std::string_view text) override {
    GHashTable* attributes = item_attributes();
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    std::string label = "Lanternix vault key (" + name_ + ")";
    gboolean stored =
        secret_service_store_sync(service_, vault_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (!stored || error) {
      return std::unexpected(take_error(error));
    }
    return {};
  }

private:
  // Reading and storing both build their attributes here, so a stored key is found again under the
  // same service and username. The caller releases the table.
  GHashTable* item_attributes() const {
    return secret_attributes_build(vault_schema(), "service", name_.c_str(), "username", "vault",
                                   nullptr);
  }

  SecretService* service_;
  std::string name_;
};

} // namespace

VaultKey::VaultKey(std::span<const unsigned char, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

VaultKey::~VaultKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::expected<std::unique_ptr<Keychain>, std::string> secret_service_keychain(std::string service) {
  GError* error = nullptr;
  SecretService* handle = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!handle) {
    return std::unexpected(take_error(error));
  }
  g_clear_error(&error);
  // The new object takes over the reference held by `handle`.
  return std::make_unique<SecretServiceKeychain>(handle, std::move(service));
}

std::optional<VaultKey> read_vault_file(const fs::path& data_dir) {
  auto text = base::read_file(data_dir / vault_file_name);
  if (!text) {
    return std::nullopt;
  }
  auto key = key_from_text(*text);
  wipe(*text);
  return key;
}

std::expected<void, std::string> check_vault_file(const fs::path& data_dir) {
  const fs::path path = data_dir / vault_file_name;
  // A missing file is reported as not_found with the error code set, and is no fault here.
  std::error_code ec;
  // symlink_status does not follow links, so a link pointing nowhere still counts as present and
  // goes on to the check.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    return {};
  }
  return base::check_private_file(path);
}

// Three keychain results are kept apart: a failure goes to the fallback, an item is used or
// reported as damaged, and a missing item is filled from the file or with a new key.
std::expected<VaultChoice, std::string> obtain_vault_key(const fs::path& data_dir, bool file_only,
                                                         const KeychainOpener& open_keychain) {
  // A key file others can read or write is no secret any more, and one they could have put
  // there is not ours: refuse it rather than use or replace it.
  if (auto checked = check_vault_file(data_dir); !checked) {
    return std::unexpected(checked.error());
  }
  if (file_only) {
    if (auto key = read_vault_file(data_dir)) {
      return VaultChoice{std::move(*key), "file", std::nullopt};
    }
    return create_key_file(data_dir);
  }
  auto keychain = open_keychain();
  if (!keychain) {
    return fall_back_to_file(data_dir, keychain.error());
  }
  auto stored = (*keychain)->read_secret();
  if (!stored) {
    return fall_back_to_file(data_dir, stored.error());
  }
  if (*stored) {
    auto key = key_from_text(**stored);
    wipe(**stored);
    if (!key) {
      return std::unexpected(damaged_item_message());
    }
    mark_keyring(data_dir);
    VaultChoice choice{std::move(*key), "keyring", std::nullopt};
    // A file key beside it was made while the keychain could not be read; keep it until what
    // it sealed has been sealed again with the keychain key.
    if (auto from_file = read_vault_file(data_dir)) {
      // Equal keys mean the file is a spare copy, as when an earlier move stored the key but could
      // not remove the file. It can go at once, as nothing needs sealing again.
      if (std::equal(from_file->bytes().begin(), from_file->bytes().end(),
                     choice.key.bytes().begin())) {
        std::error_code ignored;
        fs::remove(data_dir / vault_file_name, ignored);
      } else {
        choice.previous = std::move(*from_file);
      }
    }
    return choice;
  }
  auto from_file = read_vault_file(data_dir);
  bool came_from_file = from_file.has_value();
  VaultKey key;
  if (came_from_file) {
    key = std::move(*from_file);
  } else {
    auto made = new_key();
    if (!made) {
      return std::unexpected(made.error());
    }
    key = std::move(*made);
  }
  std::string text = key_text(key);
  auto kept = (*keychain)->store_secret(text);
  wipe(text);
  // The file is removed only after the keychain has accepted the key, so a failed store never
  // loses the sole copy.
  if (kept) {
    mark_keyring(data_dir);
    if (came_from_file) {
      std::error_code ignored;
      fs::remove(data_dir / vault_file_name, ignored);
    }
    return VaultChoice{std::move(key), "keyring", std::nullopt};
  }
  if (came_from_file) {
    return VaultChoice{std::move(key), "file", std::nullopt};
  }
  // The new key was not kept anywhere and has sealed nothing, so it is dropped. The fallback
  // either makes another one in the file or, when the marker is there, returns an error.
  return fall_back_to_file(data_dir, kept.error());
}

std::expected<VaultChoice, std::string> obtain_vault_key(const fs::path& data_dir) {
  const char* mode = std::getenv("LANTERNIX_VAULT");
  // Only the exact value "file" turns the keychain off; unset or any other value leaves it in use.
  bool file_only = mode != nullptr && std::string_view(mode) == "file";
  // Passed as a function so that the Secret Service is not contacted in file-only mode or when the
  // key file is refused.
  return obtain_vault_key(data_dir, file_only, [] {
    return secret_service_keychain(std::string(base::app_identifier));
  });
}

} // namespace lanternix::core
