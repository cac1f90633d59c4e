/*
 * Checks a raw ES256 signature with OpenSSL. es256_verify tests the input lengths, then public_key
 * builds and validates the key, der_signature re-encodes the signature, and one digest call
 * compares them with the text. The unique_ptr aliases own the OpenSSL objects, so early returns
 * free them.
 */
#include "core/mcp/oauth/es256.hpp"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace lanternix::core {

namespace {

// Bytes in each coordinate and in each of r and s: the point has 1 + 2 * 32 = 65, the signature
// 64.
constexpr std::size_t half = 32;

// The free function is a template argument, so the deleter holds no state and needs no constructor
// argument.
template <auto Free> struct Freer {
  template <typename T> void operator()(T* pointer) const { Free(pointer); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

// The public key, checked to lie on the curve.
PkeyPtr public_key(const base::Bytes& point) {
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
    return nullptr;
  }
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  PkeyPtr key(made);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Building the key and checking it are separate steps; a key that fails this check is freed on
  // return.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return nullptr;
  }
  return key;
}

// The DER form OpenSSL verifies, from r||s.
std::optional<base::Bytes> der_signature(const base::Bytes& raw) {
  SigPtr signature(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  // A successful set0 hands r and s to the signature object. On failure they still belong here,
  // and BN_free accepts null.
  if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // Starting from null makes OpenSSL allocate the buffer, which is copied and then freed here. DER
  // integers are signed: a 32-byte r beginning with 0x80 takes 33 bytes, so the length varies.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) {
    return std::nullopt;
  }
  base::Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

} // namespace

bool es256_verify(const base::Bytes& point, const base::Bytes& signature,
                  std::string_view signed_text) {
  // Must come before der_signature, which reads 64 bytes without looking at the size.
  if (point.size() != 1 + 2 * half || point.front() != 0x04 || signature.size() != 2 * half) {
    return false;
  }
  auto key = public_key(point);
  auto der = der_signature(signature);
  if (!key || !der) {
    return false;
  }
  MdCtxPtr digest(EVP_MD_CTX_new());
  if (!digest ||
      EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // Compared with 1 because a wrong signature gives 0 and other errors may be negative, which
  // would convert to true.
  return EVP_DigestVerify(digest.get(), der->data(), der->size(),
                          reinterpret_cast<const unsigned char*>(signed_text.data()),
                          signed_text.size()) == 1;
}

} // namespace lanternix::core
