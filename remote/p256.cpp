/*
 * Wraps OpenSSL's P-256 arithmetic for key generation, public key derivation, Diffie-Hellman and
 * ECDSA verification. OpenSSL objects live in Owned pointers; failed allocations go to
 * platform_fault, while unacceptable input comes back as an error value or false. Secret scalars
 * pass scalar_in_range before any multiplication, and a Diffie-Hellman peer passes
 * parse_public_key first. Paths that refuse a point or a signature also empty the thread's OpenSSL
 * error queue.
 */
#include "remote/p256.hpp"

#include "remote/fault.hpp"

#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <vector>

namespace lanternix::remote {

namespace {

// One deleter with an overload per OpenSSL type, so Owned picks the matching free function at
// compile time. A type without an overload does not compile.
struct OpenSslFree {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
  // Scalars may be secret: cleared before they are freed.
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

template <typename T> using Owned = std::unique_ptr<T, OpenSslFree>;

// Takes ownership of a fresh OpenSSL object. Callers use the result without a null check, so a
// null must end here.
template <typename T> Owned<T> owned(T* made, const char* what) {
  if (made == nullptr) {
    platform_fault(what);
  }
  return Owned<T>(made);
}

Owned<EC_GROUP> curve() {
  return owned(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "P-256 is not available");
}

// The scalar when the 32 bytes read as a value in 1..n−1.
Owned<BIGNUM> scalar_in_range(const EC_GROUP& group, const SecretKey& bytes) {
  auto value = owned(BN_secure_new(), "out of memory");
  // The flag asks OpenSSL for constant-time code where it has it, since the value may be a secret.
  BN_set_flags(value.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(bytes.data(), static_cast<int>(seal::key_size), value.get()) == nullptr) {
    platform_fault("out of memory");
  }
  // Both 0·G and n·G are the point at infinity, which has no 65-byte encoding, so zero and n
  // itself are refused.
  if (BN_is_zero(value.get()) || BN_cmp(value.get(), EC_GROUP_get0_order(&group)) >= 0) {
    return nullptr;
  }
  return value;
}

// The point as a verifying key; none when OpenSSL refuses it.
Owned<EVP_PKEY> verifying_key(const PublicKeyBytes& key) {
  auto ctx = owned(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC keys are not available");
  char group_name[] = "prime256v1";
  // The parameters point at group_name and key without copying them, so both must outlive the
  // import below. The length 0 makes OpenSSL measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<unsigned char*>(key.data()), key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(made);
}

// r ‖ s as the DER form OpenSSL verifies; empty when r or s lies outside 1..n−1.
std::vector<unsigned char> der_signature(ByteView signature) {
  // The caller has already checked for 64 bytes. DER length varies with the values: an r that
  // starts with byte 0x80 gets a zero byte in front to stay positive and takes 33 bytes, while
  // leading zero bytes are dropped.
  auto group = curve();
  // The order belongs to the group, so the group has to stay alive as long as the lambda below is
  // used.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  auto in_range = [order](ByteView half) {
    auto value =
        owned(BN_bin2bn(half.data(), static_cast<int>(half.size()), nullptr), "out of memory");
    if (BN_is_zero(value.get()) || BN_cmp(value.get(), order) >= 0) {
      return Owned<BIGNUM>();
    }
    return value;
  };
  auto r = in_range(signature.first(signature_size / 2));
  auto s = in_range(signature.last(signature_size / 2));
  if (!r || !s) {
    return {};
  }
  auto pair = owned(ECDSA_SIG_new(), "out of memory");
  // The pair takes over both numbers, hence the release calls; keeping them in their Owned
  // pointers would free them twice.
  ECDSA_SIG_set0(pair.get(), r.release(), s.release());
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is copied and
  // then given to OPENSSL_free.
  const int length = i2d_ECDSA_SIG(pair.get(), &der);
  if (length <= 0) {
    platform_fault("ECDSA signature encoding failed");
  }
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

} // namespace

P256KeyPair generate_key_pair() {
  auto group = curve();
  while (true) {
    SecretKey drawn = SecretKey::random();
    // A draw out of range is thrown away, not reduced modulo n, which would favour small scalars.
    // As n is about 2^256 − 2^224, a redraw happens roughly once in 2^32 draws.
    if (scalar_in_range(*group, drawn)) {
      P256KeyPair pair{drawn, {}};
      pair.public_key = public_key_of(pair.secret);
      return pair;
    }
  }
}

PublicKeyBytes public_key_of(const SecretKey& secret) {
  auto group = curve();
  auto ctx = owned(BN_CTX_new(), "out of memory");
  auto scalar = scalar_in_range(*group, secret);
  if (!scalar) {
    platform_fault("a secret scalar out of range reached the key derivation");
  }
  auto point = owned(EC_POINT_new(group.get()), "out of memory");
  PublicKeyBytes out{};
  // The scalar sits in the generator's place and the point and its factor are null, so this
  // computes scalar·G. The encoder returns the length it wrote, which must be the full 65.
  if (EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), ctx.get()) != out.size()) {
    platform_fault("P-256 multiplication failed");
  }
  return out;
}

std::expected<SecretKey, std::string> secret_key_from_bytes(ByteView bytes) {
  // The upper bound also guards the offset below: for more than 32 bytes the unsigned subtraction
  // would wrap.
  if (bytes.size() < 24 || bytes.size() > seal::key_size) {
    return std::unexpected(std::string(bad_private_key));
  }
  SecretKey padded;
  // Right-aligned to keep the big-endian value: 24 bytes land at offset 8. The bytes ahead must be
  // zero, so this relies on a default SecretKey being zeroed.
  std::copy(bytes.begin(), bytes.end(), padded.data() + (seal::key_size - bytes.size()));
  if (!scalar_in_range(*curve(), padded)) {
    return std::unexpected(std::string(bad_private_key));
  }
  return padded;
}

std::expected<PublicKeyBytes, std::string> parse_public_key(ByteView bytes) {
  // The length is tested first, so empty input is not indexed. The form byte needs its own test
  // because the hybrid SEC1 forms 0x06 and 0x07 are 65 bytes long too.
  if (bytes.size() != public_key_size || bytes[0] != 0x04) {
    return std::unexpected(std::string(bad_public_key));
  }
  auto group = curve();
  auto ctx = owned(BN_CTX_new(), "out of memory");
  auto point = owned(EC_POINT_new(group.get()), "out of memory");
  // oct2point refuses coordinates outside the field; the curve check is kept explicit.
  if (EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), point.get()) == 1) {
    // A refused point leaves its reason queued on this thread, where a later TLS call would
    // take it for its own.
    ERR_clear_error();
    return std::unexpected(std::string(bad_public_key));
  }
  PublicKeyBytes out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::expected<SecretKey, std::string> ecdh_shared_secret(const SecretKey& secret, ByteView peer) {
  auto checked = parse_public_key(peer);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  auto group = curve();
  auto ctx = owned(BN_CTX_new(), "out of memory");
  auto scalar = scalar_in_range(*group, secret);
  if (!scalar) {
    return std::unexpected(std::string(bad_private_key));
  }
  auto point = owned(EC_POINT_new(group.get()), "out of memory");
  auto product = owned(EC_POINT_new(group.get()), "out of memory");
  auto x = owned(BN_secure_new(), "out of memory");
  // P-256 has cofactor 1, so a checked peer point has order n and a scalar in 1..n−1 cannot take
  // it to infinity; the product therefore has an X to read. Here the generator's factor is null
  // and the scalar multiplies the peer point.
  if (EC_POINT_oct2point(group.get(), point.get(), checked->data(), checked->size(), ctx.get()) !=
          1 ||
      EC_POINT_mul(group.get(), product.get(), nullptr, point.get(), scalar.get(), ctx.get()) !=
          1 ||
      EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, ctx.get()) !=
          1) {
    ERR_clear_error();
    return std::unexpected(std::string(bad_public_key));
  }
  SecretKey shared;
  // Padding keeps leading zeros: an X below 2^248 needs only 31 bytes, and without the zero in
  // front the two sides would derive different keys.
  if (BN_bn2binpad(x.get(), shared.data(), static_cast<int>(seal::key_size)) !=
      static_cast<int>(seal::key_size)) {
    platform_fault("P-256 coordinate does not fit");
  }
  return shared;
}

bool ecdsa_verify(const PublicKeyBytes& key, ByteView message, ByteView signature) {
  if (signature.size() != signature_size) {
    return false;
  }
  const auto der = der_signature(signature);
  // An empty DER means r or s was out of range, so no key is built. The key does not pass
  // parse_public_key here; the import decides whether its point is acceptable.
  auto verifier = der.empty() ? nullptr : verifying_key(key);
  if (!verifier) {
    ERR_clear_error();
    return false;
  }
  auto ctx = owned(EVP_MD_CTX_new(), "out of memory");
  // Compared with 1 because OpenSSL reports a mismatch as 0 and other errors possibly as negative
  // values, which would count as true.
  const bool valid =
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, verifier.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
  // A failed verification leaves its reason queued on this thread, as a refused point does.
  ERR_clear_error();
  return valid;
}

} // namespace lanternix::remote
