#include "tunnel/putty_key.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "tunnel/der.hpp"
#include "tunnel/key_text.hpp"
#include "tunnel/ssh_wire.hpp"

#include <argon2.h>
#include <charconv>
#include <fmt/format.h>
#include <map>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace lanternix::tunnel {

namespace {

using Bytes = std::vector<unsigned char>;

struct PpkFile {
  int version = 0;
  std::string algorithm;
  std::string encryption;
  std::string comment;
  Bytes public_blob;
  SecretBytes private_blob;
  std::map<std::string, std::string> kdf; // Key-Derivation and the Argon2 parameters
  std::string mac;                        // hexadecimal
};

// What decrypts the private blob and checks the MAC.
struct PpkKeys {
  SecretBytes cipher_key; // empty when the file is not encrypted
  SecretBytes iv;
  SecretBytes mac_key;
};

constexpr std::uint32_t max_argon2_memory_kib = 1024 * 1024;
constexpr std::uint32_t max_argon2_passes = 10000;
constexpr std::uint32_t max_argon2_lanes = 64;

DecodeError damaged(std::string_view what) {
  return {.encrypted = false, .description = fmt::format("damaged PuTTY key file ({})", what)};
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits "Name: value"; the value may be empty, and then its space was trimmed away.
std::optional<std::pair<std::string_view, std::string_view>> header(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  if (value.starts_with(' ')) {
    value.remove_prefix(1);
  }
  return std::pair{line.substr(0, colon), value};
}

std::expected<PpkFile, DecodeError> parse_ppk(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  PpkFile file;
  auto first = lines.empty() ? std::nullopt : header(lines[0]);
  if (!first || !first->first.starts_with(putty_header)) {
    return std::unexpected(damaged("no header line"));
  }
  std::string_view version = first->first.substr(putty_header.size());
  if (version != "2" && version != "3") {
    return std::unexpected(
        DecodeError{.description = fmt::format("unsupported PuTTY key file version {}", version)});
  }
  file.version = version == "2" ? 2 : 3;
  file.algorithm = std::string(first->second);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto field = header(lines[i]);
    if (!field) {
      return std::unexpected(damaged("a line that is not a header"));
    }
    auto [name, value] = *field;
    if (name == "Public-Lines" || name == "Private-Lines") {
      auto count = number(value);
      if (!count || *count > lines.size() - i - 1) {
        return std::unexpected(damaged(name));
      }
      SecretText joined;
      for (std::uint32_t k = 0; k < *count; ++k) {
        std::string_view line = base::trim(lines[++i]);
        joined.append(line.data(), line.size());
      }
      auto decoded = base::base64_decode(std::string_view(joined.data(), joined.size()));
      if (!decoded) {
        return std::unexpected(damaged(name));
      }
      if (name == "Public-Lines") {
        file.public_blob = std::move(*decoded);
      } else {
        file.private_blob.assign(decoded->begin(), decoded->end());
        wipe_memory(decoded->data(), decoded->size());
      }
    } else if (name == "Encryption") {
      file.encryption = std::string(value);
    } else if (name == "Comment") {
      file.comment = std::string(value);
    } else if (name == "Private-MAC") {
      file.mac = std::string(value);
    } else if (name == "Key-Derivation" || name.starts_with("Argon2-")) {
      file.kdf[std::string(name)] = std::string(value);
    }
  }
  if (file.public_blob.empty() || file.private_blob.empty() || file.mac.empty()) {
    return std::unexpected(damaged("a missing section"));
  }
  if (file.encryption != "none" && file.encryption != "aes256-cbc") {
    return std::unexpected(DecodeError{
        .description = fmt::format("unsupported PuTTY key encryption {}", file.encryption)});
  }
  return file;
}

SecretBytes sha1_of(std::initializer_list<std::span<const unsigned char>> parts) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  for (auto part : parts) {
    EVP_DigestUpdate(context, part.data(), part.size());
  }
  SecretBytes digest(SHA_DIGEST_LENGTH);
  EVP_DigestFinal_ex(context, digest.data(), nullptr);
  EVP_MD_CTX_free(context);
  return digest;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

PpkKeys version2_keys(const PpkFile& file, std::string_view passphrase) {
  PpkKeys keys;
  std::string_view mac_label = "putty-private-key-file-mac-key";
  keys.mac_key = sha1_of({bytes_of(mac_label), bytes_of(passphrase)});
  if (file.encryption == "none") {
    return keys;
  }
  constexpr std::array<unsigned char, 4> first{0, 0, 0, 0};
  constexpr std::array<unsigned char, 4> second{0, 0, 0, 1};
  keys.cipher_key = sha1_of({first, bytes_of(passphrase)});
  SecretBytes more = sha1_of({second, bytes_of(passphrase)});
  keys.cipher_key.insert(keys.cipher_key.end(), more.begin(), more.begin() + 12);
  keys.iv.assign(16, 0);
  return keys;
}

std::expected<PpkKeys, DecodeError> version3_keys(const PpkFile& file,
                                                  std::string_view passphrase) {
  PpkKeys keys;
  if (file.encryption == "none") {
    return keys;
  }
  auto field = [&](const char* name) -> std::string_view {
    auto found = file.kdf.find(name);
    return found == file.kdf.end() ? std::string_view() : std::string_view(found->second);
  };
  std::string_view flavour = field("Key-Derivation");
  argon2_type type = Argon2_id;
  if (flavour == "Argon2i") {
    type = Argon2_i;
  } else if (flavour == "Argon2d") {
    type = Argon2_d;
  } else if (flavour != "Argon2id") {
    return std::unexpected(
        DecodeError{.description = fmt::format("unsupported PuTTY key derivation {}", flavour)});
  }
  auto memory = number(field("Argon2-Memory"));
  auto passes = number(field("Argon2-Passes"));
  auto lanes = number(field("Argon2-Parallelism"));
  auto salt = hex_decode(field("Argon2-Salt"));
  if (!memory || !passes || !lanes || !salt || *memory > max_argon2_memory_kib ||
      *passes > max_argon2_passes || *lanes == 0 || *lanes > max_argon2_lanes) {
    return std::unexpected(damaged("Argon2 parameters"));
  }
  SecretBytes output(80);
  int rc =
      argon2_hash(*passes, *memory, *lanes, passphrase.data(), passphrase.size(), salt->data(),
                  salt->size(), output.data(), output.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    return std::unexpected(damaged(argon2_error_message(rc)));
  }
  keys.cipher_key.assign(output.begin(), output.begin() + 32);
  keys.iv.assign(output.begin() + 32, output.begin() + 48);
  keys.mac_key.assign(output.begin() + 48, output.end());
  return keys;
}

std::optional<SecretBytes> aes256_cbc_decrypt(const SecretBytes& key, const SecretBytes& iv,
                                              const SecretBytes& data) {
  if (data.empty() || data.size() % 16 != 0) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  SecretBytes plain(data.size() + 16);
  int written = 0;
  int last = 0;
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
            EVP_DecryptUpdate(context, plain.data(), &written, data.data(),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(context, plain.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

bool mac_matches(const PpkFile& file, const PpkKeys& keys, const SecretBytes& private_plain) {
  SecretBytes data;
  put_string(data, file.algorithm);
  put_string(data, file.encryption);
  put_string(data, file.comment);
  put_string(data, file.public_blob);
  put_string(data, private_plain);
  const EVP_MD* digest = file.version == 2 ? EVP_sha1() : EVP_sha256();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  static constexpr unsigned char no_key = 0;
  const unsigned char* key = keys.mac_key.empty() ? &no_key : keys.mac_key.data();
  if (HMAC(digest, key, static_cast<int>(keys.mac_key.size()), data.data(), data.size(), mac.data(),
           &length) == nullptr) {
    return false;
  }
  auto stored = hex_decode(file.mac);
  return stored && stored->size() == length &&
         CRYPTO_memcmp(stored->data(), mac.data(), length) == 0;
}

// The private section of an OpenSSH key for this key type, without check words and comment.
std::expected<SecretBytes, DecodeError> openssh_private_fields(const PpkFile& file,
                                                               const SecretBytes& private_plain) {
  WireReader pub(file.public_blob);
  WireReader priv(private_plain);
  auto type = pub.string();
  if (!type || as_text(*type) != file.algorithm) {
    return std::unexpected(damaged("public key type"));
  }
  SecretBytes out;
  put_string(out, file.algorithm);
  if (file.algorithm == "ssh-rsa") {
    auto e = pub.string();
    auto n = pub.string();
    auto d = priv.string();
    auto p = priv.string();
    auto q = priv.string();
    auto iqmp = priv.string();
    if (!e || !n || !d || !p || !q || !iqmp) {
      return std::unexpected(damaged("RSA key"));
    }
    for (auto part : {*n, *e, *d, *iqmp, *p, *q}) {
      put_string(out, part);
    }
    return out;
  }
  if (file.algorithm.starts_with("ecdsa-sha2-nistp")) {
    auto curve = pub.string();
    auto point = pub.string();
    auto d = priv.string();
    if (!curve || !point || !d) {
      return std::unexpected(damaged("ECDSA key"));
    }
    for (auto part : {*curve, *point, *d}) {
      put_string(out, part);
    }
    return out;
  }
  if (file.algorithm == "ssh-ed25519") {
    auto point = pub.string();
    auto scalar = priv.string();
    if (!point || point->size() != 32 || !scalar || scalar->size() > 32) {
      return std::unexpected(damaged("Ed25519 key"));
    }
    // PuTTY keeps the 32-byte seed as a little-endian number, so its high zero bytes may be
    // missing; OpenSSH keeps the seed followed by the public point.
    SecretBytes seed_and_point(scalar->begin(), scalar->end());
    seed_and_point.resize(32, 0);
    seed_and_point.insert(seed_and_point.end(), point->begin(), point->end());
    put_string(out, *point);
    put_string(out, seed_and_point);
    return out;
  }
  return std::unexpected(
      DecodeError{.description = fmt::format("unsupported PuTTY key type {}", file.algorithm)});
}

SecretText openssh_text(const PpkFile& file, const SecretBytes& fields) {
  SecretBytes section;
  std::array<unsigned char, 4> check{};
  RAND_bytes(check.data(), static_cast<int>(check.size()));
  section.insert(section.end(), check.begin(), check.end());
  section.insert(section.end(), check.begin(), check.end());
  section.insert(section.end(), fields.begin(), fields.end());
  put_string(section, file.comment);
  for (unsigned char pad = 1; section.size() % 8 != 0; ++pad) {
    section.push_back(pad);
  }
  std::string_view magic("openssh-key-v1\0", 15);
  SecretBytes blob(magic.begin(), magic.end());
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, file.public_blob);
  put_string(blob, section);
  std::string base64 = base::base64_encode(blob.data(), blob.size());
  SecretText out("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  for (std::size_t at = 0; at < base64.size(); at += 70) {
    out.append(base64.data() + at, std::min<std::size_t>(70, base64.size() - at));
    out += '\n';
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  wipe_memory(base64.data(), base64.size());
  return out;
}

} // namespace

std::expected<SecretText, DecodeError>
putty_to_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
  auto file = parse_ppk(text);
  if (!file) {
    return std::unexpected(file.error());
  }
  bool encrypted = file->encryption != "none";
  if (encrypted && !passphrase) {
    return std::unexpected(DecodeError{.encrypted = true, .description = "the key is encrypted"});
  }
  std::string_view secret = encrypted ? *passphrase : std::string_view();
  using Keys = std::expected<PpkKeys, DecodeError>;
  Keys keys =
      file->version == 2 ? Keys(version2_keys(*file, secret)) : version3_keys(*file, secret);
  if (!keys) {
    return std::unexpected(keys.error());
  }
  SecretBytes plain = file->private_blob;
  if (encrypted) {
    auto decrypted = aes256_cbc_decrypt(keys->cipher_key, keys->iv, file->private_blob);
    if (!decrypted) {
      return std::unexpected(damaged("the encrypted part"));
    }
    plain = std::move(*decrypted);
  }
  if (!mac_matches(*file, *keys, plain)) {
    return std::unexpected(DecodeError{
        .description = encrypted ? "wrong passphrase"
                                 : "the PuTTY key file does not match its MAC (it was altered)"});
  }
  auto fields = openssh_private_fields(*file, plain);
  if (!fields) {
    return std::unexpected(fields.error());
  }
  return openssh_text(*file, *fields);
}

} // namespace lanternix::tunnel
