#include "tunnel/private_key.hpp"

#include "tunnel/der.hpp"
#include "tunnel/key_text.hpp"
#include "tunnel/legacy_pem.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

namespace lanternix::tunnel {

namespace {

constexpr std::string_view ssh2_encrypted_begin = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
constexpr std::string_view dsa_begin = "-----BEGIN DSA PRIVATE KEY-----";

TunnelError cannot_read(std::string_view description) {
  return TunnelError::auth(fmt::format("cannot read the private key: {}", description));
}

TunnelError needs_passphrase() {
  return TunnelError::auth("the private key is encrypted: enter its passphrase");
}

std::expected<PrivateKey, TunnelError> decode_rewritten_ec(const SecretBytes& sec1_der) {
  SecretText pem = pem_encode_ec(sec1_der);
  auto key = decode_key_guarded(std::string_view(pem.data(), pem.size()), std::nullopt);
  if (!key) {
    return std::unexpected(cannot_read(key.error().description));
  }
  return std::move(*key);
}

// The PrivateKeyInfo inside an encrypted PKCS#8 block, when the passphrase opens it.
std::optional<SecretBytes> decrypt_pkcs8(const SecretBytes& der, std::string_view passphrase) {
  const unsigned char* at = der.data();
  X509_SIG* sealed = d2i_X509_SIG(nullptr, &at, static_cast<long>(der.size()));
  if (sealed == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  PKCS8_PRIV_KEY_INFO* info =
      PKCS8_decrypt(sealed, passphrase.data(), static_cast<int>(passphrase.size()));
  X509_SIG_free(sealed);
  if (info == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char* out = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  SecretBytes plain(out, out + length);
  OPENSSL_clear_free(out, static_cast<std::size_t>(length));
  return plain;
}

// Decoding by the key decoder, which tells an encrypted key from an unreadable one.
std::expected<PrivateKey, TunnelError>
decode_by_library(std::string_view text, std::optional<std::string_view> passphrase) {
  bool encrypted_looking = text.find("ENCRYPTED") != std::string_view::npos;
  if (!passphrase || !encrypted_looking) {
    auto key = decode_key_guarded(text, std::nullopt);
    if (key) {
      return std::move(*key);
    }
    if (!encrypted_looking && !key.error().encrypted) {
      return std::unexpected(cannot_read(key.error().description));
    }
    if (!passphrase) {
      return std::unexpected(needs_passphrase());
    }
  }
  auto key = decode_key_guarded(text, passphrase);
  if (!key) {
    spdlog::debug("private key decryption failed: {}", key.error().description);
    return std::unexpected(TunnelError::auth("cannot decrypt the private key: wrong passphrase?"));
  }
  return std::move(*key);
}

} // namespace

std::expected<PrivateKey, TunnelError>
load_private_key(std::string_view key_text, const std::optional<std::string>& passphrase) {
  std::optional<std::string_view> secret;
  if (passphrase && !passphrase->empty()) {
    secret = *passphrase;
  }
  SecretText repaired = normalize_key_text(key_text);
  std::string_view text(repaired.data(), repaired.size());
  bool ssh2 = text.find(ssh2_encrypted_begin) != std::string_view::npos;
  if (!ssh2 && text.find(pem_begin) == std::string_view::npos && !is_putty_text(text)) {
    return std::unexpected(
        TunnelError::auth("the private key is not in a PEM / OpenSSH / PuTTY format"));
  }
  if (ssh2 || text.find(dsa_begin) != std::string_view::npos) {
    return std::unexpected(TunnelError::auth(
        "unsupported private key type (convert it with `ssh-keygen -p -f <file>`)"));
  }
  if (auto block = read_pem_block(text)) {
    if (block->label == "PRIVATE KEY") {
      if (auto fixed = fix_pkcs8_ec_curve(block->body)) {
        return decode_rewritten_ec(*fixed);
      }
    } else if (block->label == "EC PRIVATE KEY" && is_legacy_encrypted(*block)) {
      if (!secret) {
        return std::unexpected(needs_passphrase());
      }
      auto plain = decrypt_legacy_ec(*block, *secret);
      if (!plain) {
        return std::unexpected(plain.error());
      }
      return decode_rewritten_ec(*plain);
    } else if (block->label == "ENCRYPTED PRIVATE KEY" && secret) {
      if (auto plain = decrypt_pkcs8(block->body, *secret)) {
        if (auto fixed = fix_pkcs8_ec_curve(*plain)) {
          return decode_rewritten_ec(*fixed);
        }
      }
    }
  }
  return decode_by_library(text, secret);
}

} // namespace lanternix::tunnel
