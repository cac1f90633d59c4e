/*
 * Wraps libsodium and OpenSSL behind functions with fixed key sizes. Failures that input can cause
 * come back as false or none, while failures of the libraries checked here end the process through
 * platform_fault. The functions that draw random bytes, multiply on the curve or use the cipher
 * call ensure_sodium first, so their callers need no start-up step.
 */
#include "seal/primitives.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

namespace lanternix::seal::detail {

namespace {

[[noreturn]] void platform_fault(const char* what) {
  std::fprintf(stderr, "lanternix seal: %s\n", what);
  std::abort();
}

// libsodium picks its fastest implementations and opens the random source here; it is safe to
// call from many threads and more than once.
void ensure_sodium() {
  // The local static runs sodium_init once, and other threads wait for its result. The call gives
  // 0 on success, 1 when already initialised and -1 on failure, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    platform_fault("libsodium failed to initialise");
  }
}

// The pointer type picks the overload, so one deleter serves both unique_ptr types below.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

OSSL_PARAM octets(const char* name, ByteView bytes) {
  // OpenSSL only reads these buffers; its parameter type has no const form.
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(bytes.data()),
                                           bytes.size());
}

} // namespace

void random_fill(std::span<unsigned char> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<unsigned char> bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

SecretKey hkdf_sha256(ByteView salt, ByteView input_key, ByteView info) {
  static constexpr std::array<unsigned char, 32> zero_salt{};
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) {
    platform_fault("HKDF is not available");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) {
    platform_fault("HKDF context allocation failed");
  }
  // A writable array, because the OpenSSL constructor takes a non-const char pointer; the length 0
  // makes it measure the string itself.
  char digest[] = "SHA256";
  // These entries hold pointers, not copies, so the digest name, the salt and the caller's bytes
  // must stay alive until the derive call returns. The end entry is what stops OpenSSL reading
  // further.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, input_key),
      octets(OSSL_KDF_PARAM_SALT, salt.empty() ? ByteView(zero_salt) : salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  SecretKey out;
  if (EVP_KDF_derive(ctx.get(), out.data(), key_size, params) != 1) {
    platform_fault("HKDF derivation failed");
  }
  return out;
}

Digest sha256(std::initializer_list<ByteView> parts) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The parts run into one hash with no lengths or separators between them: "ab" then "c" gives
  // the same digest as "a" then "bc". A caller that needs the boundaries to count must put them
  // into the parts.
  for (ByteView part : parts) {
    crypto_hash_sha256_update(&state, part.data(), part.size());
  }
  Digest out{};
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

PublicKey x25519_base(KeyView secret) {
  ensure_sodium();
  PublicKey out{};
  if (crypto_scalarmult_base(out.data(), secret.data()) != 0) {
    platform_fault("X25519 base multiplication failed");
  }
  return out;
}

// The output is written before the verdict is known, so the caller must check the return value
// before using shared.
bool x25519(KeyView secret, const PublicKey& point, SecretKey& shared) {
  ensure_sodium();
  // libsodium refuses low-order points and an all-zero result with -1; the zero check keeps the
  // rule independent of that.
  int rc = crypto_scalarmult(shared.data(), secret.data(), point.data());
  return rc == 0 && sodium_is_zero(shared.data(), key_size) == 0;
}

void aead_encrypt(KeyView key, std::span<const unsigned char, 24> nonce, ByteView aad,
                  ByteView plaintext, unsigned char* out) {
  ensure_sodium();
  // The buffer behind out needs room for plaintext.size() + 16 bytes, as the tag is written
  // straight after the ciphertext.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(), plaintext.size(),
                                             aad.data(), aad.size(), nullptr, nonce.data(),
                                             key.data());
}

std::optional<std::vector<unsigned char>> aead_decrypt(KeyView key,
                                                       std::span<const unsigned char, 24> nonce,
                                                       ByteView aad, ByteView ciphertext) {
  ensure_sodium();
  // Without this check the unsigned subtraction below would wrap: 10 - 16 would ask for an
  // enormous vector. Exactly 16 bytes passes and stands for an empty plaintext.
  if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  std::vector<unsigned char> plain(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

} // namespace lanternix::seal::detail
