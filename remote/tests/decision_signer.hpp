// The tablet's half of a signed decision, for tests on this side: a P-256 signing key and the
// token it makes of a payload, signed the way the tablet's page signs (remote/decision.hpp).
// The payload is taken as text, so a test can also sign what no honest tablet would send.
#pragma once

#include "base/json_text.hpp"
#include "remote/b64url.hpp"
#include "remote/labels.hpp"
#include "remote/p256.hpp"

#include <boost/json/object.hpp>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <stdexcept>
#include <string>

namespace lanternix::remote::testing {

struct DecisionSigner {
  P256KeyPair key = generate_key_pair();

  // The pinned key text a screen registers: base64url of the uncompressed point.
  std::string public_text() const { return b64url(key.public_key); }

  // r ‖ s over SHA-256 of the bytes.
  Bytes sign(std::string_view message) const {
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(BN_bin2bn(key.secret.data(), 32, nullptr),
                                                        BN_clear_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.public_key.data(),
                                     key.public_key.size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
      throw std::runtime_error("signing key refused");
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(made, EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &length, bytes, message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    Bytes der(length);
    if (EVP_DigestSign(md.get(), der.data(), &length, bytes, message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    const unsigned char* read = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> pair(
        d2i_ECDSA_SIG(nullptr, &read, static_cast<long>(length)), ECDSA_SIG_free);
    Bytes out(signature_size);
    BN_bn2binpad(ECDSA_SIG_get0_r(pair.get()), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(pair.get()), out.data() + 32, 32);
    return out;
  }

  // The token of a payload text exactly as given.
  std::string token_of_text(std::string_view payload) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    const std::string signed_part =
        std::string(decision_prefix) + b64url(seal::ByteView(bytes, payload.size()));
    return signed_part + "." + b64url(sign(signed_part));
  }

  std::string token(const boost::json::object& payload) const {
    return token_of_text(base::to_json_text(payload));
  }
};

} // namespace lanternix::remote::testing
