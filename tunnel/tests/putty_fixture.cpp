#include "tunnel/tests/putty_fixture.hpp"

#include "base/base64.hpp"

#include <argon2.h>
#include <array>
#include <cstdint>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <vector>

namespace lanternix::tunnel::testing {

namespace {

using Bytes = std::vector<unsigned char>;

struct Cursor {
  const Bytes& data;
  std::size_t at = 0;

  std::optional<std::uint32_t> u32() {
    if (data.size() - at < 4) {
      return std::nullopt;
    }
    std::uint32_t v = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                      (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    return v;
  }
  std::optional<Bytes> string() {
    auto n = u32();
    if (!n || data.size() - at < *n) {
      return std::nullopt;
    }
    Bytes out(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + *n));
    at += *n;
    return out;
  }
};

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<unsigned char>(v >> shift));
  }
}

void put_string(Bytes& out, const Bytes& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

Bytes sha1(const Bytes& data) {
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(data.data(), data.size(), out.data());
  return out;
}

std::string lines_of(const Bytes& blob, std::string_view name) {
  std::string b64 = base::base64_encode(blob);
  std::string body;
  std::size_t count = 0;
  for (std::size_t at = 0; at < b64.size(); at += 64, ++count) {
    body += b64.substr(at, 64) + "\n";
  }
  return std::string(name) + ": " + std::to_string(count) + "\n" + body;
}

struct OpensshKey {
  std::string type;
  Bytes public_blob;
  Bytes private_blob; // in PuTTY's layout
};

std::optional<OpensshKey> read_openssh(const std::string& text) {
  std::string b64;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(at, end - at);
    if (!line.starts_with("-----")) {
      b64 += line;
    }
    at = end + 1;
  }
  auto blob = base::base64_decode(b64);
  std::string_view magic("openssh-key-v1\0", 15);
  if (!blob || blob->size() < magic.size()) {
    return std::nullopt;
  }
  Cursor in{*blob, magic.size()};
  in.string(); // cipher
  in.string(); // kdf
  in.string(); // kdf options
  in.u32();    // key count
  OpensshKey key;
  auto pub = in.string();
  auto priv = in.string();
  if (!pub || !priv) {
    return std::nullopt;
  }
  key.public_blob = *pub;
  Cursor p{*priv};
  p.u32();
  p.u32();
  auto type = p.string();
  if (!type) {
    return std::nullopt;
  }
  key.type.assign(type->begin(), type->end());
  if (key.type == "ssh-rsa") {
    auto n = p.string(), e = p.string(), d = p.string(), iqmp = p.string(), pp = p.string(),
         q = p.string();
    for (const auto& part : {d, pp, q, iqmp}) {
      put_string(key.private_blob, *part);
    }
  } else if (key.type == "ssh-ed25519") {
    p.string();
    auto secret = p.string();
    put_string(key.private_blob, Bytes(secret->begin(), secret->begin() + 32));
  } else {
    p.string();
    p.string();
    put_string(key.private_blob, *p.string());
  }
  return key;
}

Bytes aes256_cbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0;
  int last = 0;
  EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context, out.data() + n, &last);
  EVP_CIPHER_CTX_free(context);
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

} // namespace

std::string build_ppk(const std::string& openssh_text, const PpkRecipe& recipe) {
  auto key = read_openssh(openssh_text);
  if (!key) {
    return {};
  }
  bool encrypted = recipe.passphrase.has_value();
  std::string encryption = encrypted ? "aes256-cbc" : "none";
  std::string pass = recipe.passphrase.value_or("");
  Bytes plain = key->private_blob;
  while (encrypted && plain.size() % 16 != 0) {
    plain.push_back(0x5A);
  }
  Bytes cipher_key, iv, mac_key;
  std::string kdf_lines;
  if (recipe.version == 2) {
    Bytes first{0, 0, 0, 0}, second{0, 0, 0, 1};
    first.insert(first.end(), pass.begin(), pass.end());
    second.insert(second.end(), pass.begin(), pass.end());
    cipher_key = sha1(first);
    Bytes more = sha1(second);
    cipher_key.insert(cipher_key.end(), more.begin(), more.begin() + 12);
    iv.assign(16, 0);
    mac_key = sha1(bytes("putty-private-key-file-mac-key" + pass));
  } else if (encrypted) {
    std::array<unsigned char, 16> salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) {
      salt[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    Bytes out(80);
    argon2id_hash_raw(3, 256, 1, pass.data(), pass.size(), salt.data(), salt.size(), out.data(),
                      out.size());
    cipher_key.assign(out.begin(), out.begin() + 32);
    iv.assign(out.begin() + 32, out.begin() + 48);
    mac_key.assign(out.begin() + 48, out.end());
    kdf_lines = "Key-Derivation: Argon2id\nArgon2-Memory: 256\nArgon2-Passes: 3\n"
                "Argon2-Parallelism: 1\nArgon2-Salt: " +
                hex(salt.data(), salt.size()) + "\n";
  }
  Bytes mac_data;
  put_string(mac_data, bytes(key->type));
  put_string(mac_data, bytes(encryption));
  put_string(mac_data, bytes(recipe.comment));
  put_string(mac_data, key->public_blob);
  put_string(mac_data, plain);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  static const unsigned char empty = 0;
  HMAC(recipe.version == 2 ? EVP_sha1() : EVP_sha256(), mac_key.empty() ? &empty : mac_key.data(),
       static_cast<int>(mac_key.size()), mac_data.data(), mac_data.size(), mac.data(), &mac_size);
  Bytes stored = encrypted ? aes256_cbc(cipher_key, iv, plain) : plain;
  return "PuTTY-User-Key-File-" + std::to_string(recipe.version) + ": " + key->type +
         "\nEncryption: " + encryption + "\nComment: " + recipe.comment + "\n" +
         lines_of(key->public_blob, "Public-Lines") + kdf_lines +
         lines_of(stored, "Private-Lines") + "Private-MAC: " + hex(mac.data(), mac_size) + "\n";
}

} // namespace lanternix::tunnel::testing
