#include "tunnel/legacy_pem.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "tunnel/der.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace lanternix::tunnel {

namespace {

constexpr std::size_t block_size = 16;

TunnelError wrong_passphrase() {
  return TunnelError::auth("cannot decrypt the private key: wrong passphrase?");
}

const EVP_CIPHER* cipher_named(std::string_view name) {
  if (name == "AES-128-CBC") {
    return EVP_aes_128_cbc();
  }
  if (name == "AES-192-CBC") {
    return EVP_aes_192_cbc();
  }
  if (name == "AES-256-CBC") {
    return EVP_aes_256_cbc();
  }
  return nullptr;
}

// OpenSSL's EVP_BytesToKey with MD5 and one round, salted with the first 8 bytes of the IV.
SecretBytes derive_key(std::string_view passphrase, std::span<const unsigned char> salt,
                       std::size_t length) {
  SecretBytes key;
  SecretBytes previous;
  while (key.size() < length) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    EVP_DigestUpdate(context, previous.data(), previous.size());
    EVP_DigestUpdate(context, passphrase.data(), passphrase.size());
    EVP_DigestUpdate(context, salt.data(), salt.size());
    previous.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int written = 0;
    EVP_DigestFinal_ex(context, previous.data(), &written);
    EVP_MD_CTX_free(context);
    previous.resize(written);
    key.insert(key.end(), previous.begin(), previous.end());
  }
  key.resize(length);
  return key;
}

// The plaintext without its PKCS#7 padding, checked by hand so a wrong passphrase is told apart.
std::optional<SecretBytes> cbc_decrypt(const EVP_CIPHER* cipher, const SecretBytes& key,
                                       std::span<const unsigned char> iv, const SecretBytes& body) {
  if (body.empty() || body.size() % block_size != 0) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  SecretBytes plain(body.size() + block_size);
  int written = 0;
  int last = 0;
  bool ok = EVP_DecryptInit_ex(context, cipher, nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
            EVP_DecryptUpdate(context, plain.data(), &written, body.data(),
                              static_cast<int>(body.size())) == 1 &&
            EVP_DecryptFinal_ex(context, plain.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + last));
  unsigned char pad = plain.back();
  if (pad < 1 || pad > block_size ||
      !std::all_of(plain.end() - pad, plain.end(), [pad](unsigned char b) { return b == pad; })) {
    return std::nullopt;
  }
  plain.resize(plain.size() - pad);
  return plain;
}

} // namespace

bool is_legacy_encrypted(const PemBlock& block) {
  const std::string* proc_type = pem_header(block, "Proc-Type");
  return proc_type != nullptr && proc_type->find("ENCRYPTED") != std::string::npos;
}

std::expected<SecretBytes, TunnelError> decrypt_legacy_ec(const PemBlock& block,
                                                          std::string_view passphrase) {
  const std::string* info = pem_header(block, "DEK-Info");
  std::size_t comma = info == nullptr ? std::string::npos : info->find(',');
  if (comma == std::string::npos) {
    return std::unexpected(TunnelError::auth("cannot read the private key: missing DEK-Info"));
  }
  auto iv = hex_decode(base::trim(std::string_view(*info).substr(comma + 1)));
  if (!iv) {
    return std::unexpected(TunnelError::auth("cannot read the private key: bad DEK-Info"));
  }
  std::string name = base::ascii_upper(base::trim(std::string_view(*info).substr(0, comma)));
  const EVP_CIPHER* cipher = cipher_named(name);
  if (cipher == nullptr) {
    return std::unexpected(TunnelError::auth(fmt::format(
        "unsupported private key encryption {} (re-encrypt it with `ssh-keygen -p -f <file>`)",
        name)));
  }
  if (iv->size() != block_size) {
    return std::unexpected(wrong_passphrase());
  }
  auto salt = std::span<const unsigned char>(*iv).first(8);
  SecretBytes key =
      derive_key(passphrase, salt, static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)));
  auto plain = cbc_decrypt(cipher, key, *iv, block.body);
  if (!plain) {
    return std::unexpected(wrong_passphrase());
  }
  auto fixed = fix_sec1_curve(*plain, std::nullopt);
  if (!fixed) {
    return std::unexpected(wrong_passphrase());
  }
  return std::move(*fixed);
}

} // namespace lanternix::tunnel
